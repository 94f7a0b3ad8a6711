// The hand-off of native record batches to pyarrow, and of pyarrow tables to
// pandas and polars.
//
// pyarrow imports the batch through the Arrow C stream interface: with the
// PyCapsule protocol ("arrow_array_stream") when its RecordBatchReader offers
// it, else through the raw address of the stream structure (older pyarrow).
// Until pyarrow moves the stream out, this side owns it and releases it on
// every way out, so a failed import frees the batch and a successful one
// leaves its buffers to pyarrow.

#include "runtime/arrow_handoff.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow/c_export.hpp"
#include "runtime/interpreter.hpp"

namespace vantrel_py::arrow_handoff {

namespace arrow = vantrel::arrow;

namespace {

constexpr const char* kStreamCapsuleName = "arrow_array_stream";
constexpr const char* kPandasNeeds = "pandas is required for .to_pandas(). Install with";
constexpr const char* kPolarsNeeds = "polars is not installed. Install it with";

[[noreturn]] void raise_message(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw nb::python_error();
}

// The ImportError of a missing extra: `needs`, then the command that installs
// `extra` where this vantrel came from, which vantrel._extras makes for every
// part that needs an extra.
[[noreturn]] void raise_missing_extra(const char* needs, const char* extra) {
  const nb::object error = nb::module_::import_("vantrel._extras").attr("missing")(needs, extra);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw nb::python_error();
}

[[noreturn]] void raise_no_memory() {
  PyErr_NoMemory();
  throw nb::python_error();
}

// An exported stream at a fixed address. Whoever imports it moves it out and
// leaves `release` null; whatever is still here when the cell goes is
// released then (which frees the batch when nobody took it).
struct StreamCell {
  ArrowArrayStream stream{};

  StreamCell() = default;
  StreamCell(const StreamCell&) = delete;
  StreamCell& operator=(const StreamCell&) = delete;
  ~StreamCell() {
    if (stream.release != nullptr) stream.release(&stream);
  }
};

// The stream capsule's destructor: the cell goes with the capsule.
void delete_stream_capsule(PyObject* capsule) noexcept {
  // Our own capsule under our own name: the lookup cannot fail, so it
  // leaves any exception on its way untouched.
  delete static_cast<StreamCell*>(PyCapsule_GetPointer(capsule, kStreamCapsuleName));
}

// The attribute, or nothing when the object lacks it; any other failure of
// the lookup is raised.
std::optional<nb::object> optional_attr(nb::handle o, const char* name) {
  PyObject* attr = PyObject_GetAttrString(o.ptr(), name);
  if (attr != nullptr) return nb::steal(attr);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return std::nullopt;
}

// A stream written by `export_into` into a cell of its own.
std::unique_ptr<StreamCell> exported(const std::function<void(ArrowArrayStream*)>& export_into) {
  std::unique_ptr<StreamCell> cell;
  try {
    cell = std::make_unique<StreamCell>();
    export_into(&cell->stream);
  } catch (const std::bad_alloc&) {
    raise_no_memory();
  }
  return cell;
}

// The export of a one-batch stream of `batch`, which it consumes.
std::function<void(ArrowArrayStream*)> one_batch(arrow::RecordBatch& batch) {
  return [&batch](ArrowArrayStream* out) { arrow::export_stream(std::move(batch), out); };
}

// The attribute; raises when the object lacks it.
nb::object attr_of(nb::handle o, const char* name) {
  PyObject* attr = or_park_at_exit([&] { return PyObject_GetAttrString(o.ptr(), name); });
  if (attr == nullptr) throw nb::python_error();
  return nb::steal(attr);
}

}  // namespace

// pyarrow's first import runs for a while, and may be made on a daemon
// thread as the program ends: a thread that the interpreter's end stops in
// any of these steps parks there.
nb::object import_pyarrow() {
  PyObject* pyarrow = or_park_at_exit([] { return PyImport_ImportModule("pyarrow"); });
  if (pyarrow == nullptr) throw nb::python_error();
  return nb::steal(pyarrow);
}

StreamImporter stream_importer_of(nb::handle pyarrow) {
  nb::object reader_class = attr_of(pyarrow, "RecordBatchReader");
  nb::object import_stream = attr_of(reader_class, "_import_from_c");
  return {std::move(reader_class), std::move(import_stream)};
}

nb::object import_exported_stream(const std::function<void(ArrowArrayStream*)>& export_into,
                                  const StreamImporter& importer) {
  std::unique_ptr<StreamCell> cell = exported(export_into);
  // The structure stays at this address until the call returns; `cell`
  // releases it afterwards if pyarrow left it in place.
  nb::object address = nb::steal(PyLong_FromUnsignedLongLong(
      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&cell->stream))));
  if (!address.is_valid()) throw nb::python_error();
  PyObject* import_stream = importer.import_stream.ptr();
  PyObject* reader =
      or_park_at_exit([&] { return PyObject_CallFunctionObjArgs(import_stream, address.ptr(), nullptr); });
  if (reader == nullptr) throw nb::python_error();
  return nb::steal(reader);
}

nb::object import_record_batch_stream(arrow::RecordBatch batch, const StreamImporter& importer) {
  return import_exported_stream(one_batch(batch), importer);
}

nb::object record_batch_to_pyarrow_table(arrow::RecordBatch batch) {
  nb::object reader_class = nb::module_::import_("pyarrow").attr("RecordBatchReader");
  std::optional<nb::object> from_capsule = optional_attr(reader_class, "_import_from_c_capsule");
  if (!from_capsule) {
    nb::object import_stream = reader_class.attr("_import_from_c");
    return import_record_batch_stream(std::move(batch), {std::move(reader_class), std::move(import_stream)})
        .attr("read_all")();
  }
  std::unique_ptr<StreamCell> cell = exported(one_batch(batch));
  PyObject* capsule = PyCapsule_New(cell.get(), kStreamCapsuleName, &delete_stream_capsule);
  if (capsule == nullptr) throw nb::python_error();
  // From here the capsule owns the cell: its destructor releases the
  // stream only if pyarrow did not take it.
  cell.release();
  nb::object owned_capsule = nb::steal(capsule);
  return (*from_capsule)(owned_capsule).attr("read_all")();
}

nb::object pyarrow_table_to_pandas(nb::object table) {
  const nb::object held = std::move(table);
  // pyarrow caches its own view of pandas, and a pandas that fails to import
  // can reach that cache as None: ask first, so the hint never depends on
  // what pyarrow saw earlier.
  try {
    nb::module_::import_("pandas");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    raise_missing_extra(kPandasNeeds, "pandas");
  }
  try {
    return held.attr("to_pandas")();
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  raise_missing_extra(kPandasNeeds, "pandas");
}

nb::object pyarrow_table_to_polars(nb::object table) {
  nb::object polars;
  try {
    polars = nb::module_::import_("polars");
  } catch (nb::python_error&) {
    table.reset();
    raise_missing_extra(kPolarsNeeds, "polars");
  }
  return polars.attr("from_arrow")(std::move(table));
}

nb::object string_list_slice_to_arrow_table(std::span<const std::string> values, std::string_view column_name) {
  std::optional<arrow::RecordBatch> batch;
  try {
    std::uint64_t text_bytes = 0;
    for (const std::string& v : values) text_bytes += v.size();
    if (std::optional<std::string> refused = arrow::utf8_capacity_error(column_name, text_bytes)) {
      raise_message(PyExc_RuntimeError, refused->c_str());
    }
    arrow::Utf8Builder column(values.size(), static_cast<std::size_t>(text_bytes));
    for (const std::string& v : values) column.append(v);
    std::vector<arrow::Field> fields{arrow::Field{std::string(column_name), arrow::Type::Utf8, false}};
    std::vector<arrow::Array> arrays;
    arrays.push_back(std::move(column).finish());
    auto made = arrow::make_record_batch(std::move(fields), std::move(arrays));
    if (!made) raise_message(PyExc_RuntimeError, made.error().c_str());
    batch.emplace(std::move(*made));
  } catch (const std::bad_alloc&) {
    raise_no_memory();
  }
  return record_batch_to_pyarrow_table(std::move(*batch));
}

namespace {

// Builds the batch with the interpreter lock released (the builder makes no
// Python object, so other threads run meanwhile; the lock comes back on every
// way out), then hands it to pyarrow. A refusal raises RuntimeError with its
// text before pyarrow is touched.
template <class Build>
nb::object build_unlocked(Build&& build) {
  std::optional<arrow::slice_arrow::BatchResult> built;
  try {
    ReleasedLock unlocked;
    built.emplace(build());
  } catch (const std::bad_alloc&) {
    raise_no_memory();
  }
  if (!*built) raise_message(PyExc_RuntimeError, built->error().c_str());
  return record_batch_to_pyarrow_table(std::move(**built));
}

}  // namespace

nb::object tick_rows_to_arrow_table(const arrow::slice_arrow::TickDesc& desc,
                                    std::span<const arrow::slice_arrow::RowRun> runs,
                                    const vantrel::columns::ColumnPresence& presence) {
  return build_unlocked([&] { return arrow::slice_arrow::read_arrow_batch_projected(desc, runs, presence); });
}

nb::object trade_tick_slice_to_arrow_table(std::span<const vantrel::zelko::types::tick::TradeTick> rows) {
  return build_unlocked([&] { return arrow::slice_arrow::read_arrow_batch_from_trade_tick_slice(rows); });
}

}  // namespace vantrel_py::arrow_handoff
