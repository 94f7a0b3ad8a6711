#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "observability/log.hpp"
#include "row_segments.hpp"
#include "proto/response.hpp"

namespace vantrel::korvi::shard {

// The log target of the split-request machinery: planning, streaming and
// joining the bands.
inline constexpr std::string_view kShardTarget = "vantrel::korvi::shard";

// One band of a split request; both ends inclusive. `right` is "call" or
// "put" for the bands of a side split and absent otherwise.
struct ShardBand {
  struct Date {
    std::string start_date;  // YYYYMMDD
    std::string end_date;
    std::optional<std::string> right;
  };
  struct Time {
    std::string start_time;  // HH:MM:SS.mmm
    std::string end_time;
    std::optional<std::string> right;
  };
  std::variant<Date, Time> value;

  std::string_view start_text() const noexcept;
  std::string_view end_text() const noexcept;
  const std::optional<std::string>& right() const noexcept;
  std::string debug() const;
};

// The log context of one band's work, "shard_band" under
// "vantrel::korvi::shard": the band's window as the fields band_start,
// band_end and band_right (Some("call"), Some("put") or None). Opening it
// logs the window once at DEBUG; the band's own events carry the same
// fields, so the lines of concurrent bands can be told apart. Nothing is
// built when DEBUG is off for the target.
struct BandSpan {
  std::vector<observability::log::Field> fields;

  // `fields` after the span's own.
  std::vector<observability::log::Field> with(std::vector<observability::log::Field> fields) const;
};
BandSpan band_span(const ShardBand& band);

// Why a date text or a date range was refused.
struct ChunkError {
  struct MalformedDate {
    std::string input;
    std::string reason;
    friend bool operator==(const MalformedDate&, const MalformedDate&) = default;
  };
  struct EndBeforeStart {
    std::string start;
    std::string end;
    friend bool operator==(const EndBeforeStart&, const EndBeforeStart&) = default;
  };
  std::variant<MalformedDate, EndBeforeStart> value;

  std::string to_string() const;
  friend bool operator==(const ChunkError&, const ChunkError&) = default;
};

// A calendar date of the years the service knows (1900 to 2100).
struct Ymd {
  std::int32_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;

  // Exactly eight ASCII digits forming a valid Gregorian date.
  static std::expected<Ymd, ChunkError> from_yyyymmdd(std::string_view text);
  // The inverse of to_ord, for any day number.
  static Ymd from_ord(std::int64_t ord) noexcept;
  // Days since 1970-01-01, proleptic Gregorian.
  std::int64_t to_ord() const noexcept;
  // Eight digits, the year zero-padded to four.
  std::string to_yyyymmdd() const;

  friend bool operator==(const Ymd&, const Ymd&) = default;
};

// A millisecond of the day as HH:MM:SS.mmm.
std::string ms_of_day_text(std::int64_t ms);

// Cuts the inclusive window [first, last] into n bands that tile it in
// ascending order, their sizes differing by at most one; each band carries
// its own copy of `right`. Requires 1 <= n <= last - first + 1.
std::vector<ShardBand> date_bands(std::int64_t first_day, std::int64_t last_day, std::int64_t n,
                                  const std::optional<std::string>& right);
std::vector<ShardBand> time_bands(std::int64_t first_ms, std::int64_t last_ms, std::int64_t n,
                                  const std::optional<std::string>& right);

// The longest range the service accepts in one request.
inline constexpr std::int64_t MAX_RANGE_DAYS = 365;

// Cuts an inclusive YYYYMMDD range into consecutive chunks of at most
// MAX_RANGE_DAYS days. A range that fits comes back as the two texts given.
std::expected<std::vector<std::pair<std::string, std::string>>, ChunkError> split_date_range(std::string_view start,
                                                                                             std::string_view end);

// What the root column held over every row one band collected, kept in the
// cheapest form that still describes all of them: tick records carry no
// symbol, so the merge of the bands reads it back from here.
//
// States only move forward (Unseen -> Uniform -> PerRow, or Unseen ->
// PerRow). Values compare byte for byte; an empty text and an absent value
// differ. Every text is an owned copy, so the chunk can go after each fold.
// Owned by one band task; no lock.
class RootColumn {
 public:
  struct Unseen {
    friend bool operator==(const Unseen&, const Unseen&) = default;
  };
  struct Uniform {
    std::optional<std::string> value;
    friend bool operator==(const Uniform&, const Uniform&) = default;
  };
  struct PerRow {
    std::vector<std::optional<std::string>> values;  // entry i is typed row i
    friend bool operator==(const PerRow&, const PerRow&) = default;
  };
  using State = std::variant<Unseen, Uniform, PerRow>;

  RootColumn() = default;

  // Brings the record up to date with one chunk, whose rows are read at
  // `root_index`: a text cell there is the row's value, anything else
  // (number, price, timestamp, null, unset, or a row too short) is absent.
  // `rows_before` is the count of typed rows collected before this chunk;
  // it is consulted only when leaving Unseen or Uniform. A chunk without
  // rows changes nothing. Never fails.
  void observe_chunk(std::size_t rows_before, const proto::DataTable& chunk, std::size_t root_index);

  const State& state() const noexcept { return state_; }
  bool is_unseen() const noexcept { return std::holds_alternative<Unseen>(state_); }
  bool is_per_row() const noexcept { return std::holds_alternative<PerRow>(state_); }

  // The band's one value: Uniform's (maybe absent), absent when Unseen;
  // PerRow has none, which the outer optional tells apart.
  std::optional<std::optional<std::string_view>> single_value() const noexcept;
  // The value of typed row `row`: Uniform's, entry `row` of PerRow (absent
  // past its end), absent when Unseen.
  std::optional<std::string_view> value_at(std::size_t row) const noexcept;

  friend bool operator==(const RootColumn&, const RootColumn&) = default;

 private:
  State state_ = Unseen{};
};

// One band's collected response: the header list of its first chunk that
// carried one, its rows in arrival order, and its root-column record.
template <class T>
struct TypedBand {
  std::vector<std::string> headers;
  columns::RowSegments<T> rows;
  RootColumn root;
};

}  // namespace vantrel::korvi::shard
