#include "strave/delta.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "observability/log.hpp"
#include "zelko/codec/fit.hpp"
#include "zelko/types/enums.hpp"

namespace vantrel::strave::delta {

namespace {

constexpr std::string_view kDeltaTarget = "vantrel::strave::delta";

}  // namespace

namespace detail {

void warn_field_count(std::uint8_t code, std::int32_t id, std::size_t got, std::size_t expected) {
  if (!observability::log::enabled(observability::log::Level::Warn, kDeltaTarget)) return;
  const auto type = zelko::types::enums::stream_msg_type_from_code(code);
  std::string name = type ? std::string(zelko::types::enums::to_string(*type)) : std::to_string(code);
  namespace log = observability::log;
  log::emit(log::Level::Warn, kDeltaTarget, "unexpected field count; marking unparseable", log::field("msg_code", name),
            log::field("contract_id", id), log::field("got", got), log::field("expected", expected));
}

}  // namespace detail

DecodedId DeltaState::apply_first(Baseline family, std::uint8_t code, std::int32_t id, std::size_t got,
                                  std::size_t expected, const Row*& out) {
  if (got != expected) {
    detail::warn_field_count(code, id, got, expected);
    return {};
  }
  // A first row carries exactly `expected` fields; the rest read 0.
  Row first{};
  for (std::size_t i = 0; i < ROW_LEN; ++i) first[i] = scratch[i + 1];
  out = &store_baseline(family, id, first);
  return id;
}

const Row* DeltaState::find_sparse_baseline(Baseline family, std::int32_t id) const noexcept {
  const auto it = baselines_.find(key(family, id));
  return it == baselines_.end() ? nullptr : &it->second;
}

const Row& DeltaState::store_baseline(Baseline family, std::int32_t id, const Row& row) {
  if (id >= 0 && id < DENSE_IDS) {
    auto& rows = dense_[static_cast<std::size_t>(family)];
    const auto at = static_cast<std::size_t>(id);
    if (at >= rows.size()) rows.resize(at + 1);
    rows[at] = DenseBaseline{row, true};
    return rows[at].row;
  }
  return baselines_.insert_or_assign(key(family, id), row).first->second;
}

void DeltaState::reset() noexcept {
  for (auto& rows : dense_) rows.clear();
  baselines_.clear();
  skip_row = false;
}

bool DeltaState::has_baseline(Baseline family, std::int32_t id) const noexcept {
  return find_baseline(family, id) != nullptr;
}

}  // namespace vantrel::strave::delta
