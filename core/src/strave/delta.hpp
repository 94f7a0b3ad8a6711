#pragma once
// Delta decoding of tick rows. A tick frame carries one FIT row: the contract
// id, then the fields of the row. The first row of a (family, contract) pair
// must carry every field; later rows carry differences from the last row and
// may stop early, the fields left out repeating their last value. Every field
// after the id is delta-coded, price type, time and date included.
//
// One state per streaming session, owned and used by the I/O thread alone.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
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

using Row = std::array<std::int32_t, ROW_LEN>;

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

  // Decodes one row against the baseline of (family, contract id) into
  // `out`, stores the result as the new baseline and returns the contract id.
  // Nothing on failure: an empty payload, an incomplete or over-long row, a
  // skip row (then skip_row is set), no id, more than `expected` fields, or a
  // short row with no baseline (the last two logged). `code` names the frame
  // in logs. `readable_after` bytes past the payload may be loaded, never
  // decoded (see fit::FitReader).
  DecodedId decode_tick(Baseline family, std::uint8_t code, std::span<const std::uint8_t> payload, std::size_t expected,
                        Row& out, std::size_t readable_after = 0);

  // The same, with the family and field count chosen from the row's contract
  // id by `shape_of` (callable as RowShape(std::int32_t)).
  template <class ShapeOf>
  DecodedId decode_tick_with(std::uint8_t code, std::span<const std::uint8_t> payload, ShapeOf&& shape_of, Row& out,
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
  std::size_t read_row(std::span<const std::uint8_t> payload, std::size_t readable_after) noexcept;
  DecodedId apply(Baseline family, std::uint8_t code, std::int32_t id, std::size_t got, std::size_t expected,
                  Row& out);

  // Baselines of ids below DENSE_IDS by index, per family (the server
  // numbers its contracts from 0 up); any other id's by hash.
  static constexpr std::int32_t DENSE_IDS = 1 << 16;
  struct DenseBaseline {
    Row row{};
    bool present = false;
  };
  Row* find_baseline(Baseline family, std::int32_t id) noexcept;
  const Row* find_baseline(Baseline family, std::int32_t id) const noexcept;
  void store_baseline(Baseline family, std::int32_t id, const Row& row);

  std::array<std::vector<DenseBaseline>, 4> dense_;
  std::unordered_map<std::uint64_t, Row> baselines_;
  // Chosen once: a row's reader is made per frame.
  zelko::codec::fit::Decoder decoder_ = zelko::codec::fit::best_decoder();
};

}  // namespace vantrel::strave::delta
