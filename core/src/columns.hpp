#pragma once
// Results of the typed endpoints: the rows of one tick type plus the set of
// record columns the response actually carried, so that a column absent on
// the wire (holding its zero default) can be told apart from a real zero and
// exports show only what the response had.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "row_segments.hpp"
#include "zelko/types/tick.hpp"

namespace vantrel::columns {

struct ColumnPresence {
  // Column names the response carried, in the record's column order.
  std::vector<std::string> columns;
  // One symbol per row, when the rows name differing symbols.
  std::optional<std::vector<std::string>> symbols;
  // The one symbol of every row, when all rows share it.
  std::optional<std::string> common_symbol;

  // Exact, case-sensitive; a linear scan (sets hold at most 43 names).
  bool contains(std::string_view name) const noexcept;
  // Replaces `symbols`; `columns` and `common_symbol` are kept.
  ColumnPresence with_symbols(std::vector<std::string> symbols) &&;

  friend bool operator==(const ColumnPresence&, const ColumnPresence&) = default;
};

template <class T>
struct Ticks {
  RowSegments<T> rows;  // in response order
  ColumnPresence presence;
};

// The presence set of a record with this header map, resolved against a
// response's headers. Each header feeds at most one column, except that the
// `date` column may share one (a single "timestamp" header feeds both
// `ms_of_day` and `date`). With contract_tail, `expiration`, `strike` and
// `right` are appended when a header of exactly that name exists.
ColumnPresence present_columns_from(std::span<const std::string_view> headers,
                                    std::span<const zelko::types::tick::HeaderMapEntry> map, bool contract_tail);

// The presence set of a calendar day, which names its columns by a rule of
// its own ("open" or "open_time", "type" or "status").
ColumnPresence present_calendar_day_columns(std::span<const std::string_view> headers);

// What every record type offers: its full column list, and its presence set
// from a response's header names.
template <zelko::types::tick::TickRecord T>
struct WireColumns {
  using Traits = zelko::types::tick::TickTraits<T>;

  static ColumnPresence all_columns() {
    ColumnPresence p;
    p.columns.assign(Traits::columns.begin(), Traits::columns.end());
    return p;
  }

  static ColumnPresence present_columns(std::span<const std::string_view> headers) {
    if constexpr (Traits::has_header_map) {
      return present_columns_from(headers, Traits::header_map, Traits::contract_tail);
    } else {
      return present_calendar_day_columns(headers);
    }
  }
};

}  // namespace vantrel::columns
