#include "strave/delta.hpp"

#include <algorithm>
#include <string>

#include "observability/log.hpp"
#include "zelko/codec/fit.hpp"
#include "zelko/types/enums.hpp"

namespace vantrel::strave::delta {

namespace {

constexpr std::string_view kDeltaTarget = "vantrel::strave::delta";

void warn_field_count(std::uint8_t code, std::int32_t id, std::size_t got, std::size_t expected) {
  if (!observability::log::enabled(observability::log::Level::Warn, kDeltaTarget)) return;
  const auto type = zelko::types::enums::stream_msg_type_from_code(code);
  std::string name = type ? std::string(zelko::types::enums::to_string(*type)) : std::to_string(code);
  namespace log = observability::log;
  log::emit(log::Level::Warn, kDeltaTarget, "unexpected field count; marking unparseable", log::field("msg_code", name),
            log::field("contract_id", id), log::field("got", got), log::field("expected", expected));
}

}  // namespace

std::optional<std::size_t> DeltaState::read_row(std::span<const std::uint8_t> payload) noexcept {
  skip_row = false;
  if (payload.empty()) return std::nullopt;
  scratch.fill(0);
  zelko::codec::fit::FitReader reader(payload);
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
  const auto it = baselines_.find(key(family, id));
  const bool has_base = it != baselines_.end();
  if (!has_base && got != expected) {
    warn_field_count(code, id, got, expected);
    return std::nullopt;
  }
  out.fill(0);
  for (std::size_t i = 0; i < expected; ++i) out[i] = scratch[i + 1];
  if (has_base) {
    const Row& base = it->second;
    for (std::size_t i = 0; i < got; ++i) {
      out[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(out[i]) + static_cast<std::uint32_t>(base[i]));
    }
    for (std::size_t i = got; i < expected; ++i) out[i] = base[i];
    it->second = out;
  } else {
    baselines_.emplace(key(family, id), out);
  }
  return id;
}

std::optional<std::int32_t> DeltaState::decode_tick(Baseline family, std::uint8_t code,
                                                    std::span<const std::uint8_t> payload, std::size_t expected,
                                                    Row& out) {
  const auto got = read_row(payload);
  if (!got) return std::nullopt;
  return apply(family, code, scratch[0], *got, expected, out);
}

void DeltaState::reset() noexcept {
  baselines_.clear();
  skip_row = false;
}

bool DeltaState::has_baseline(Baseline family, std::int32_t id) const noexcept {
  return baselines_.contains(key(family, id));
}

}  // namespace vantrel::strave::delta
