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

[[gnu::cold, gnu::noinline]] void warn_field_count(std::uint8_t code, std::int32_t id, std::size_t got, std::size_t expected) {
  if (!observability::log::enabled(observability::log::Level::Warn, kDeltaTarget)) return;
  const auto type = zelko::types::enums::stream_msg_type_from_code(code);
  std::string name = type ? std::string(zelko::types::enums::to_string(*type)) : std::to_string(code);
  namespace log = observability::log;
  log::emit(log::Level::Warn, kDeltaTarget, "unexpected field count; marking unparseable", log::field("msg_code", name),
            log::field("contract_id", id), log::field("got", got), log::field("expected", expected));
}

// Adds a row's changes (scratch entries 1 to ROW_LEN, those past the row's
// fields 0: read_row clears them and got <= expected <= ROW_LEN) to its
// baseline `row` and copies the result to `out`, so the fields the row
// carries move and the others keep their last value, wrapping as the
// server's 32-bit sums do. Four lanes at a time, the changes loaded where
// the reader stored them (entries 0, 4 and 8) and shifted by one lane in
// registers: a load across two of those stores would wait for both to
// reach the cache. The last four lanes overlap the middle four by one
// entry, which both compute alike.
using Lanes = std::uint32_t __attribute__((vector_size(16)));
static_assert(ROW_LEN == 11 && SCRATCH_LEN == 12, "three groups of four lanes cover the row");

[[gnu::always_inline]] inline Lanes load_lanes(const std::int32_t* at) noexcept {
  Lanes v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store_lanes(std::int32_t* at, Lanes v) noexcept { std::memcpy(at, &v, sizeof v); }

void add_changes(Row& row, const std::array<std::int32_t, SCRATCH_LEN>& scratch, Row& out) noexcept {
  const Lanes changes_0 = load_lanes(scratch.data());
  const Lanes changes_4 = load_lanes(scratch.data() + 4);
  const Lanes changes_8 = load_lanes(scratch.data() + 8);
  const Lanes low = load_lanes(row.data()) + __builtin_shufflevector(changes_0, changes_4, 1, 2, 3, 4);
  const Lanes middle = load_lanes(row.data() + 4) + __builtin_shufflevector(changes_4, changes_8, 1, 2, 3, 4);
  const Lanes high = load_lanes(row.data() + 7) + changes_8;
  store_lanes(row.data(), low);
  store_lanes(row.data() + 4, middle);
  store_lanes(row.data() + 7, high);
  store_lanes(out.data(), low);
  store_lanes(out.data() + 4, middle);
  store_lanes(out.data() + 7, high);
}

}  // namespace

std::size_t DeltaState::read_row(std::span<const std::uint8_t> payload, std::size_t readable_after) noexcept {
  skip_row = false;
  if (payload.empty()) return NO_ROW;
  scratch.fill(0);
  zelko::codec::fit::FitReader reader(payload, readable_after, decoder_);
  const std::size_t count = reader.read_changes(scratch);
  if (!reader.row_valid()) return NO_ROW;
  if (reader.row_skipped()) {
    skip_row = true;
    return NO_ROW;
  }
  if (count == 0) return NO_ROW;
  return count - 1;
}

DecodedId DeltaState::apply(Baseline family, std::uint8_t code, std::int32_t id, std::size_t got, std::size_t expected,
                            Row& out) {
  expected = std::min(expected, ROW_LEN);
  if (got > expected) {
    warn_field_count(code, id, got, expected);
    return {};
  }
  Row* const base = find_baseline(family, id);
  if (base == nullptr && got != expected) {
    warn_field_count(code, id, got, expected);
    return {};
  }
  if (base != nullptr) {
    add_changes(*base, scratch, out);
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

DecodedId DeltaState::decode_tick(Baseline family, std::uint8_t code, std::span<const std::uint8_t> payload,
                                  std::size_t expected, Row& out, std::size_t readable_after) {
  const std::size_t got = read_row(payload, readable_after);
  if (got == NO_ROW) return {};
  return apply(family, code, scratch[0], got, expected, out);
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
