#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/response.hpp"

namespace vantrel::korvi::shard {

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
  std::vector<T> rows;
  RootColumn root;
};

}  // namespace vantrel::korvi::shard
