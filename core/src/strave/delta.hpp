#pragma once
// Delta decoding of tick rows. A tick frame carries one FIT row: the contract
// id, then the fields of the row. The first row of a (family, contract) pair
// must carry every field; later rows carry differences from the last row and
// may stop early, the fields left out repeating their last value. Every field
// after the id is delta-coded, price type, time and date included.
//
// One state per streaming session, owned and used by the I/O thread alone.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelko/codec/fit.hpp"

namespace vantrel::strave::delta {

// The family a baseline belongs to. MARKET_VALUE rows have none of their own:
// they continue the quote chain (ordinary contracts) or the trade chain
// (index contracts) of their contract.
enum class Baseline : std::uint8_t { Quote = 0, Trade = 1, OpenInterest = 2, Ohlcvc = 3 };

inline constexpr std::size_t SCRATCH_LEN = 12;  // the id and 11 fields
inline constexpr std::size_t ROW_LEN = 11;      // the most fields a tick row has

// A row's fields, with one entry past the last that always reads 0: twelve
// entries are three whole groups of four lanes, so a row is written and read
// back in stores and loads that match one to one (see add_changes).
using Row = std::array<std::int32_t, ROW_LEN + 1>;

// The contract id a row was decoded for, or none (`!id`). One word: an
// optional's flag byte was stored on its own and then read back with the
// id as one word, a load that waits for the store, on every frame.
class DecodedId {
 public:
  constexpr DecodedId() noexcept = default;
  constexpr DecodedId(std::int32_t id) noexcept : value_(id) {}  // NOLINT: as an optional takes its value
  constexpr explicit operator bool() const noexcept { return value_ != NONE; }
  constexpr std::int32_t operator*() const noexcept { return static_cast<std::int32_t>(value_); }

 private:
  static constexpr std::int64_t NONE = std::numeric_limits<std::int64_t>::min();
  std::int64_t value_ = NONE;
};

// The family and field count a row's contract id calls for.
struct RowShape {
  Baseline family;
  std::size_t expected;  // at most ROW_LEN
};

class DeltaState {
 public:
  DeltaState() noexcept = default;

  // Decodes one row against the baseline of (family, contract id), stores
  // the result as the new baseline, points `out` at it (valid until the next
  // call that changes this state) and returns the contract id.
  // Nothing on failure: an empty payload, an incomplete or over-long row, a
  // skip row (then skip_row is set), no id, more than `expected` fields, or a
  // short row with no baseline (the last two logged). `code` names the frame
  // in logs. `readable_after` bytes past the payload may be loaded, never
  // decoded (see fit::FitReader).
  [[gnu::always_inline]] DecodedId decode_tick(Baseline family, std::uint8_t code,
                                               std::span<const std::uint8_t> payload, std::size_t expected,
                                               const Row*& out, std::size_t readable_after = 0) {
    const std::size_t got = read_row(payload, readable_after);
    if (got == NO_ROW) return {};
    return apply(family, code, scratch[0], got, expected, out);
  }

  // The same, with the family and field count chosen from the row's contract
  // id by `shape_of` (callable as RowShape(std::int32_t)).
  template <class ShapeOf>
  [[gnu::always_inline]] DecodedId decode_tick_with(std::uint8_t code, std::span<const std::uint8_t> payload,
                                                    ShapeOf&& shape_of, const Row*& out,
                                                    std::size_t readable_after = 0) {
    const std::size_t got = read_row(payload, readable_after);
    if (got == NO_ROW) return {};
    const std::int32_t id = scratch[0];
    const RowShape shape = shape_of(id);
    return apply(shape.family, code, id, got, shape.expected, out);
  }

  // Forgets every baseline and the skip flag; the next row of each contract
  // must again carry every field.
  void reset() noexcept;

  // Whether a baseline exists for (family, id).
  bool has_baseline(Baseline family, std::int32_t id) const noexcept;

  // Row buffer, zeroed before each row is read.
  std::array<std::int32_t, SCRATCH_LEN> scratch{};
  // When the last STOP frame arrived (monotonic); never cleared.
  std::optional<std::chrono::steady_clock::time_point> market_close_at;
  // The last row read was a complete row the server marked as skipped.
  bool skip_row = false;

 private:
  static constexpr std::uint64_t key(Baseline family, std::int32_t id) noexcept {
    return (std::uint64_t{static_cast<std::uint8_t>(family)} << 32) | static_cast<std::uint32_t>(id);
  }

  // Reads the row into scratch; the number of fields after the id, NO_ROW
  // when there is no row to apply (a plain word, as DecodedId is).
  static constexpr std::size_t NO_ROW = ~std::size_t{0};
  // Both run once per frame and are defined below, where the decoder of
  // every tick kind inlines them: out of line they were two calls a frame.
  std::size_t read_row(std::span<const std::uint8_t> payload, std::size_t readable_after) noexcept;
  DecodedId apply(Baseline family, std::uint8_t code, std::int32_t id, std::size_t got, std::size_t expected,
                  const Row*& out);
  // A first row: copied to `out` and stored as the baseline. Out of line:
  // once per contract and family.
  DecodedId apply_first(Baseline family, std::uint8_t code, std::int32_t id, std::size_t got, std::size_t expected,
                        const Row*& out);

  // Baselines of ids below DENSE_IDS by index, per family (the server
  // numbers its contracts from 0 up); any other id's by hash.
  static constexpr std::int32_t DENSE_IDS = 1 << 16;
  // A line each: a baseline is read and written whole once per row.
  struct alignas(64) DenseBaseline {
    Row row{};
    bool present = false;
  };
  Row* find_baseline(Baseline family, std::int32_t id) noexcept;
  const Row* find_baseline(Baseline family, std::int32_t id) const noexcept;
  const Row* find_sparse_baseline(Baseline family, std::int32_t id) const noexcept;
  const Row& store_baseline(Baseline family, std::int32_t id, const Row& row);

  std::array<std::vector<DenseBaseline>, 4> dense_;
  std::unordered_map<std::uint64_t, Row> baselines_;
  // Chosen once: a row's reader is made per frame.
  zelko::codec::fit::Decoder decoder_ = zelko::codec::fit::best_decoder();
};

namespace detail {

// Logs a row whose field count its family does not allow.
[[gnu::cold, gnu::noinline]] void warn_field_count(std::uint8_t code, std::int32_t id, std::size_t got,
                                                   std::size_t expected);

// Adds a row's changes (scratch entries 1 to ROW_LEN, those past the row's
// fields 0: read_row clears them and got <= expected <= ROW_LEN) to its
// baseline `row`, so the fields the row carries move and the others keep
// their last value, wrapping as the server's 32-bit sums do. Four lanes at a time, the changes loaded where
// the reader stored them (entries 0, 4 and 8) and shifted by one lane in
// registers: a load across two of those stores would wait for both to
// reach the cache. The baseline is stored in the same three groups the
// next row of its contract loads it in, so a contract's rows back to back
// read their baseline straight from the stores before them; the twelfth
// entry gets a change of 0 and stays 0.
using Lanes = std::uint32_t __attribute__((vector_size(16)));
static_assert(std::tuple_size_v<Row> == 12 && SCRATCH_LEN == 12, "three groups of four lanes cover the row");

[[gnu::always_inline]] inline Lanes load_lanes(const std::int32_t* at) noexcept {
  Lanes v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store_lanes(std::int32_t* at, Lanes v) noexcept { std::memcpy(at, &v, sizeof v); }

[[gnu::always_inline]] inline void add_changes(Row& row,
                                               const std::array<std::int32_t, SCRATCH_LEN>& scratch) noexcept {
  const Lanes changes_0 = load_lanes(scratch.data());
  const Lanes changes_4 = load_lanes(scratch.data() + 4);
  const Lanes changes_8 = load_lanes(scratch.data() + 8);
  const Lanes none{0, 0, 0, 0};
  const Lanes low = load_lanes(row.data()) + __builtin_shufflevector(changes_0, changes_4, 1, 2, 3, 4);
  const Lanes middle = load_lanes(row.data() + 4) + __builtin_shufflevector(changes_4, changes_8, 1, 2, 3, 4);
  const Lanes high = load_lanes(row.data() + 8) + __builtin_shufflevector(changes_8, none, 1, 2, 3, 4);
  store_lanes(row.data(), low);
  store_lanes(row.data() + 4, middle);
  store_lanes(row.data() + 8, high);
}

}  // namespace detail

[[gnu::always_inline]] inline std::size_t DeltaState::read_row(std::span<const std::uint8_t> payload,
                                                               std::size_t readable_after) noexcept {
  skip_row = false;
  if (payload.empty()) return NO_ROW;
  scratch.fill(0);
  zelko::codec::fit::FitReader reader(payload, readable_after, decoder_);
  const std::size_t count = reader.read_changes(scratch);
  if (!reader.row_valid()) [[unlikely]] return NO_ROW;
  if (reader.row_skipped()) [[unlikely]] {
    skip_row = true;
    return NO_ROW;
  }
  if (count == 0) [[unlikely]] return NO_ROW;
  return count - 1;
}

[[gnu::always_inline]] inline DecodedId DeltaState::apply(Baseline family, std::uint8_t code, std::int32_t id,
                                                          std::size_t got, std::size_t expected,
                                                          const Row*& out) {
  expected = std::min(expected, ROW_LEN);
  if (got > expected) [[unlikely]] {
    detail::warn_field_count(code, id, got, expected);
    return {};
  }
  Row* const base = find_baseline(family, id);
  if (base == nullptr) [[unlikely]] return apply_first(family, code, id, got, expected, out);
  detail::add_changes(*base, scratch);
  out = base;
  return id;
}

[[gnu::always_inline]] inline Row* DeltaState::find_baseline(Baseline family, std::int32_t id) noexcept {
  return const_cast<Row*>(std::as_const(*this).find_baseline(family, id));
}

[[gnu::always_inline]] inline const Row* DeltaState::find_baseline(Baseline family, std::int32_t id) const noexcept {
  if (static_cast<std::uint32_t>(id) < static_cast<std::uint32_t>(DENSE_IDS)) [[likely]] {
    const auto& rows = dense_[static_cast<std::size_t>(family)];
    const auto at = static_cast<std::size_t>(id);
    return at < rows.size() && rows[at].present ? &rows[at].row : nullptr;
  }
  return find_sparse_baseline(family, id);
}

}  // namespace vantrel::strave::delta
