#include "strave/delta.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "observability/log.hpp"
#include "zelko/codec/fit.hpp"
#include "zelko/types/enums.hpp"

namespace vantrel::strave::delta {

namespace {

constexpr std::string_view kDeltaTarget = "vantrel::strave::delta";

[[gnu::cold, gnu::noinline]] void warn_field_count(std::uint8_t code, std::int32_t id, std::size_t got, std::size_t expected) {
  if (!observability::log::enabled(observability::log::Level::Warn, kDeltaTarget)) return;
  const auto type = zelko::types::enums::stream_msg_type_from_code(code);
  std::string name = type ? std::string(zelko::types::enums::to_string(*type)) : std::to_string(code);
  namespace log = observability::log;
  log::emit(log::Level::Warn, kDeltaTarget, "unexpected field count; marking unparseable", log::field("msg_code", name),
            log::field("contract_id", id), log::field("got", got), log::field("expected", expected));
}

}  // namespace

std::optional<std::size_t> DeltaState::read_row(std::span<const std::uint8_t> payload,
                                                std::size_t readable_after) noexcept {
  skip_row = false;
  if (payload.empty()) return std::nullopt;
  scratch.fill(0);
  zelko::codec::fit::FitReader reader(payload, readable_after);
  const std::size_t count = reader.read_changes(scratch);
  if (!reader.row_valid()) return std::nullopt;
  if (reader.row_skipped()) {
    skip_row = true;
    return std::nullopt;
  }
  if (count == 0) return std::nullopt;
  return count - 1;
}

std::optional<std::int32_t> DeltaState::apply(Baseline family, std::uint8_t code, std::int32_t id, std::size_t got,
                                              std::size_t expected, Row& out) {
  expected = std::min(expected, ROW_LEN);
  if (got > expected) {
    warn_field_count(code, id, got, expected);
    return std::nullopt;
  }
  Row* const base = find_baseline(family, id);
  if (base == nullptr && got != expected) {
    warn_field_count(code, id, got, expected);
    return std::nullopt;
  }
  // The scratch entries past the row's fields read 0 (read_row clears them
  // and got <= expected <= ROW_LEN), so a whole-row add updates the fields
  // the row carries and leaves the others at their last value: one pass of
  // fixed length, in place, then one copy out.
  if (base != nullptr) {
    Row& row = *base;
#pragma GCC unroll 11
    for (std::size_t i = 0; i < ROW_LEN; ++i) {
      row[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(row[i]) + static_cast<std::uint32_t>(scratch[i + 1]));
    }
    out = row;
  } else {
    // A first row carries exactly `expected` fields; the rest read 0.
    for (std::size_t i = 0; i < ROW_LEN; ++i) out[i] = scratch[i + 1];
    store_baseline(family, id, out);
  }
  return id;
}

Row* DeltaState::find_baseline(Baseline family, std::int32_t id) noexcept {
  return const_cast<Row*>(std::as_const(*this).find_baseline(family, id));
}

[[gnu::always_inline]] inline const Row* DeltaState::find_baseline(Baseline family, std::int32_t id) const noexcept {
  if (id >= 0 && id < DENSE_IDS) {
    const auto& rows = dense_[static_cast<std::size_t>(family)];
    const auto at = static_cast<std::size_t>(id);
    return at < rows.size() && rows[at].present ? &rows[at].row : nullptr;
  }
  const auto it = baselines_.find(key(family, id));
  return it == baselines_.end() ? nullptr : &it->second;
}

void DeltaState::store_baseline(Baseline family, std::int32_t id, const Row& row) {
  if (id >= 0 && id < DENSE_IDS) {
    auto& rows = dense_[static_cast<std::size_t>(family)];
    const auto at = static_cast<std::size_t>(id);
    if (at >= rows.size()) rows.resize(at + 1);
    rows[at] = DenseBaseline{row, true};
    return;
  }
  baselines_.insert_or_assign(key(family, id), row);
}

std::optional<std::int32_t> DeltaState::decode_tick(Baseline family, std::uint8_t code,
                                                    std::span<const std::uint8_t> payload, std::size_t expected,
                                                    Row& out, std::size_t readable_after) {
  const auto got = read_row(payload, readable_after);
  if (!got) return std::nullopt;
  return apply(family, code, scratch[0], *got, expected, out);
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
