#pragma once
// Tick rows to Arrow record batches: one generic projected builder driven by
// the per-type column descriptors generated from codegen/tick_table.py, and
// the schema lookup by class name. Nothing here touches Python.
//
// A projected batch has a leading "symbol" column (Utf8, non-null) when the
// presence record carries per-row symbols (which win) or a shared symbol,
// then the type's present columns in the type's own order. The only refusals
// are a per-row symbol list whose length differs from the rows ("Invalid
// argument error: all columns in a record batch must have the specified row
// count") and a text column past 32-bit offsets (utf8_capacity_error).

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/batch.hpp"
#include "columns.hpp"
#include "zelko/types/tick.hpp"

namespace vantrel::arrow::slice_arrow {

using BatchResult = std::expected<RecordBatch, std::string>;

// How one column's record value becomes its Arrow value.
enum class Rule : std::uint8_t {
  I32,             // Int32, non-null
  OptI32,          // Int32, null when absent (a held 0 stays 0)
  I64,             // Int64, non-null
  F64,             // Float64, non-null (NaN and infinities stay values)
  TailExpiration,  // Int32, null when 0
  TailStrike,      // Float64, null whenever the row's expiration is 0
  TailRight,       // Utf8, null at character code 0, else that one character
  RawExpiration,   // Int32, non-null (a record that holds its own contract)
  RawStrike,       // Float64, non-null
  RightText,       // Utf8, non-null: "" at code 0, else that one character
  Text,            // Utf8, non-null: a std::string member
  CalendarStatus,  // Utf8, non-null: "open", "early_close", "full_close", "weekend"
};

// One Arrow column of a tick type, in the type's column order.
struct ColumnDesc {
  std::string_view name;
  Type type;
  bool nullable;
  Rule rule;
  std::size_t offset;             // of the member in the record
  std::size_t expiration_offset;  // TailStrike: the row's expiration member
};

// The Arrow side of one tick type.
struct TickDesc {
  std::string_view qualname;  // "TradeTick"
  std::size_t stride;         // sizeof the record
  bool own_symbol;            // the record holds its symbol: no symbol column
  std::span<const ColumnDesc> columns;
};

// The generated descriptor of T (specialised for the 23 records).
template <class T>
const TickDesc& tick_desc() noexcept;

// The descriptors of the 23 records, in the tick table's order.
std::span<const TickDesc* const> all_tick_descs() noexcept;

}  // namespace vantrel::arrow::slice_arrow

#include "arrow/tick_desc_generated.hpp"

namespace vantrel::arrow::slice_arrow {

// From this many rows on, a batch's columns are filled by a few threads at
// once (groups of neighbouring columns, each on one thread, the caller's
// among them); below it, on the calling thread alone, where a thread's
// start would cost more than it saves. The result is the same either way.
inline constexpr std::size_t PARALLEL_BUILD_ROWS = 65'536;

// `n` contiguous records of a descriptor's stride at `rows`.
struct RowRun {
  const void* rows;
  std::size_t n;
};

// The projected builder over raw rows: the table's rows are the runs' in
// order, read where they are.
BatchResult read_arrow_batch_projected(const TickDesc& desc, std::span<const RowRun> runs,
                                       const columns::ColumnPresence& presence);

// The runs of a result's rows, for the builder above.
template <class T>
std::vector<RowRun> row_runs(const columns::RowSegments<T>& rows) {
  std::vector<RowRun> runs;
  runs.reserve(rows.run_count());
  for (std::size_t k = 0; k < rows.run_count(); ++k) runs.push_back(RowRun{rows.run(k).data(), rows.run(k).size()});
  return runs;
}

template <class T>
BatchResult read_arrow_batch_projected(std::span<const T> rows, const columns::ColumnPresence& presence) {
  const RowRun run{rows.data(), rows.size()};
  return read_arrow_batch_projected(tick_desc<T>(), std::span<const RowRun>(&run, 1), presence);
}

template <class T>
BatchResult read_arrow_batch_projected(const columns::RowSegments<T>& rows, const columns::ColumnPresence& presence) {
  return read_arrow_batch_projected(tick_desc<T>(), row_runs(rows), presence);
}

// Every column of the trade record, no symbol column: the streaming delivery
// benchmark's batches.
BatchResult read_arrow_batch_from_trade_tick_slice(std::span<const zelko::types::tick::TradeTick> rows);

// The full schema (every column, no symbol field) of a tick class by its
// exact Python name; nullptr for any other text.
const std::vector<Field>* arrow_schema_for_qualname(std::string_view qualname) noexcept;

}  // namespace vantrel::arrow::slice_arrow
