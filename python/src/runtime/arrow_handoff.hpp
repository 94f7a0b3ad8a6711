#pragma once
// Arrow record batches into pyarrow, and pyarrow tables into pandas and
// polars frames. Every batch that leaves the module for Python (tick lists,
// string lists, flat-file rows) goes through record_batch_to_pyarrow_table:
// pyarrow imports it through the Arrow C stream interface and takes over the
// column buffers without a copy.
//
// Everything here is called with the interpreter lock held and raises
// nb::python_error with the interpreter's exception pending; nothing maps an
// error into the package's own exception classes. pyarrow, pandas and polars
// are optional packages: each is imported when it is first needed.

#include <nanobind/nanobind.h>

#include <cstddef>
#include <functional>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "arrow/batch.hpp"
#include "arrow/c_data.hpp"
#include "arrow/tick_batch.hpp"
#include "columns.hpp"

namespace vantrel_py::arrow_handoff {

namespace nb = nanobind;

// Consumes the batch (freed on every path) and returns the pyarrow.Table
// holding it as its one chunk. An import error of pyarrow and any error of
// its import calls are raised unchanged.
nb::object record_batch_to_pyarrow_table(vantrel::arrow::RecordBatch batch);

// pyarrow, imported now; raises ImportError when it is missing.
nb::object import_pyarrow();

// pyarrow's import of a C stream by its address: the RecordBatchReader
// class (a caller that keeps a reader can tell by it that pyarrow was
// replaced) and its _import_from_c, looked up now on the `pyarrow` module
// import_pyarrow() gave: no import runs, so a call made in a forked child
// never waits for an import lock that a thread of the parent held at the
// fork. Raises when pyarrow lacks them. A caller that must not lose a batch
// looks it up before it takes one.
struct StreamImporter {
  nb::object reader_class;
  nb::object import_stream;
};
StreamImporter stream_importer_of(nb::handle pyarrow);

// The pyarrow RecordBatchReader over the stream `export_into` writes at the
// address it is given, imported through `importer`. Whatever pyarrow leaves
// in place (all of it when the export or the import fails) is released
// before this returns; an allocation failure raises MemoryError.
nb::object import_exported_stream(const std::function<void(ArrowArrayStream*)>& export_into,
                                  const StreamImporter& importer);

// A one-batch stream of `batch` (its buffers shared, not copied), imported
// as above. The batch is released on every path.
nb::object import_record_batch_stream(vantrel::arrow::RecordBatch batch, const StreamImporter& importer);

// table.to_pandas() with pyarrow's defaults. An ImportError raised inside
// (pandas missing) becomes ImportError "pandas is required for
// .to_pandas(). Install with: " and the command that installs the pandas
// extra (vantrel._extras); any other error passes unchanged.
nb::object pyarrow_table_to_pandas(nb::object table);

// polars.from_arrow(table). Any failure to import polars becomes ImportError
// "polars is not installed. Install it with: " and the command that
// installs the polars extra; an error of from_arrow passes unchanged.
nb::object pyarrow_table_to_polars(nb::object table);

// One non-nullable Utf8 column named `column_name`, one row per value in
// order; built with the lock held. An assembly refusal (text past 32-bit
// offsets) raises RuntimeError with the refusal's text alone.
nb::object string_list_slice_to_arrow_table(std::span<const std::string> values, std::string_view column_name);

// The projected batch of the described tick type over the rows of `runs`
// in order, built with the interpreter lock released (it is taken back on
// every way out), then handed to record_batch_to_pyarrow_table. A refused
// batch raises RuntimeError with the refusal's text before pyarrow is
// touched; an allocation failure raises MemoryError.
nb::object tick_rows_to_arrow_table(const vantrel::arrow::slice_arrow::TickDesc& desc,
                                    std::span<const vantrel::arrow::slice_arrow::RowRun> runs,
                                    const vantrel::columns::ColumnPresence& presence);

// The entry of every typed tick list: the rows and presence are only read,
// in place, and the caller keeps them alive for the call.
template <class T>
nb::object tick_rows_to_arrow_table_projected(const vantrel::columns::RowSegments<T>& rows,
                                              const vantrel::columns::ColumnPresence& presence) {
  return tick_rows_to_arrow_table(vantrel::arrow::slice_arrow::tick_desc<T>(),
                                  vantrel::arrow::slice_arrow::row_runs(rows), presence);
}

// Every trade column, no symbol column, whatever the rows' presence: the
// streaming delivery benchmark's tables. Lock handling and errors as above.
nb::object trade_tick_slice_to_arrow_table(std::span<const vantrel::zelko::types::tick::TradeTick> rows);

}  // namespace vantrel_py::arrow_handoff
