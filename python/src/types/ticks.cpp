// The record-independent half of the tick classes and lists: constructor
// argument parsing, attribute values, reprs, derived timestamps and what a
// list's display renders (vantrel._display draws it); and the registration
// of all 71 classes in their module order (the tick classes with their
// lists and iterators, then StringList's two).

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module.hpp"
#include "python/ticks_order_generated.hpp"
#include "testing/testing.hpp"
#include "types/coerce.hpp"
#include "types/string_list.hpp"
#include "types/text.hpp"
#include "types/ticks.hpp"
#include "types/ticks_impl.hpp"
#include "util/decimal.hpp"
#include "util/quote.hpp"
#include "zelko/time.hpp"

namespace vantrel_py::ticks {

const char* const kToListDoc =
    "to_list($self)\n--\n\n"
    "Return the rows as a plain Python `list` of typed tick objects: an escape\n"
    "hatch for callers that want a mutable list or must pass the data to an API\n"
    "that only accepts `list`.";

const char* const kToArrowDoc =
    "to_arrow($self)\n--\n\n"
    "Return a `pyarrow.Table` backed by the decoder-owned rows: zero-copy at the\n"
    "pyarrow boundary through the Arrow C Data Interface, carrying only the\n"
    "columns the response's wire sent.";

const char* const kToPandasDoc =
    "to_pandas($self)\n--\n\n"
    "Return a `pandas.DataFrame` via `pyarrow.Table.to_pandas()`.\n"
    "Requires pandas + pyarrow: `pip install vantrel-py[pandas]`.";

const char* const kToPolarsDoc =
    "to_polars($self)\n--\n\n"
    "Return a `polars.DataFrame` via `polars.from_arrow`.\n"
    "Requires polars + pyarrow: `pip install vantrel-py[polars]`.";

const char* const kCancelledDoc = "True when the trade carries a cancelled-trade condition (codes 40-44).";

namespace {

// ---- Errors.

// The pending exception, with the note naming the parameter.
[[noreturn]] void fail_with_note(const char* param) {
  nb::python_error pending;
  coerce::add_param_note(pending, param);
  throw pending;
}


// ---- Constructor conversions. Each leaves the interpreter's error pending
// and returns false.

bool to_i32(PyObject* o, std::int64_t& out) {
  if (!heap_type::to_i64(o, out)) return false;
  if (out > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
    return false;
  }
  if (out < std::numeric_limits<std::int32_t>::min()) {
    PyErr_SetString(PyExc_OverflowError, "number too small to fit in target type");
    return false;
  }
  return true;
}

bool to_f64(PyObject* o, double& out) {
  out = PyFloat_AsDouble(o);
  return !(out == -1.0 && PyErr_Occurred());
}

bool to_text(PyObject* o, CompactText& out) {
  if (!PyUnicode_Check(o)) {
    if (o == Py_None) {
      PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'str'");
    } else {
      const std::string message = "'" + coerce::builtin_type_name(o) + "' object is not an instance of 'str'";
      PyErr_SetString(PyExc_TypeError, message.c_str());
    }
    return false;
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (s == nullptr) return false;
  out.assign(std::string_view(s, static_cast<std::size_t>(len)));
  return true;
}

bool is_optional(PyKind k) { return k == PyKind::OptI32 || k == PyKind::OptF64 || k == PyKind::OptText; }

bool convert_field(const PyField& f, std::size_t i, PyObject* o, ValueRef out, std::uint64_t& none) {
  if (is_optional(f.kind) && o == Py_None) {
    none |= bit(i);
    return true;
  }
  std::byte* p = out.data + out.at[i];
  switch (f.kind) {
    case PyKind::I32:
    case PyKind::OptI32:
    case PyKind::I64: {
      std::int64_t v = 0;
      if (!(f.kind == PyKind::I64 ? heap_type::to_i64(o, v) : to_i32(o, v))) return false;
      set_int_field(f, p, v);
      return true;
    }
    case PyKind::F64:
    case PyKind::OptF64: {
      double v = 0;
      if (!to_f64(o, v)) return false;
      std::memcpy(p, &v, sizeof v);
      return true;
    }
    case PyKind::OptText:
    case PyKind::Text: return to_text(o, text_field(p));
  }
  return true;
}


}  // namespace

std::uint64_t parse_tick_arguments(const TickDesc& d, PyObject* args, PyObject* kwds, ValueRef out) {
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (nargs > 0) {
    raise(PyExc_TypeError, std::string(d.new_name) + " takes 0 positional arguments but " +
                               std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
  }
  std::vector<PyObject*> given(d.fields.size(), nullptr);  // borrowed from kwds
  if (kwds != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
      const std::string name = PyUnicode_Check(key) ? coerce::utf8_of(key) : std::string();
      std::size_t i = 0;
      while (i < d.fields.size() && name != d.fields[i].name) ++i;
      if (i == d.fields.size()) {
        raise(PyExc_TypeError, std::string(d.new_name) + " got an unexpected keyword argument '" + name + "'");
      }
      given[i] = value;
    }
  }
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    if (d.fields[i].required && given[i] == nullptr) missing.push_back(d.fields[i].name);
  }
  if (!missing.empty()) {
    std::string names;
    for (std::size_t k = 0; k < missing.size(); ++k) {
      if (k > 0) names += missing.size() == 2 ? " and " : (k + 1 == missing.size() ? ", and " : ", ");
      names += "'" + std::string(missing[k]) + "'";
    }
    raise(PyExc_TypeError, std::string(d.new_name) + " missing " + std::to_string(missing.size()) +
                               " required keyword " + (missing.size() == 1 ? "argument" : "arguments") + ": " +
                               names);
  }
  std::uint64_t none = 0;
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const PyField& f = d.fields[i];
    if (given[i] == nullptr) {
      // Defaults: 0, 0.0 and the empty text are the zeroed storage.
      if (is_optional(f.kind)) none |= bit(i);
      continue;
    }
    if (!convert_field(f, i, given[i], out, none)) fail_with_note(f.name);
  }
  return none;
}

PyObject* field_to_python(const TickDesc& d, std::size_t i, ConstValueRef v) {
  const PyField& f = d.fields[i];
  if (v.none & bit(i)) Py_RETURN_NONE;
  const std::byte* p = v.data + v.at[i];
  switch (f.kind) {
    case PyKind::I32:
    case PyKind::I64:
    case PyKind::OptI32: return PyLong_FromLongLong(int_field(f, p));
    case PyKind::F64:
    case PyKind::OptF64: return PyFloat_FromDouble(f64_field(p));
    case PyKind::OptText:
    case PyKind::Text: return text_to_python(text_field(p).view());
  }
  Py_RETURN_NONE;
}

PyObject* tick_repr(const TickDesc& d, ConstValueRef v) {
  try {
    std::string out = d.name;
    out += '(';
    bool first = true;
    for (const std::uint8_t i : d.repr) {
      const PyField& f = d.fields[i];
      if (!first) out += ", ";
      first = false;
      out += f.name;
      out += '=';
      if (v.none & bit(i)) {
        out += "None";
        continue;
      }
      const std::byte* p = v.data + v.at[i];
      switch (f.kind) {
        case PyKind::I32:
        case PyKind::I64:
        case PyKind::OptI32: out += std::to_string(int_field(f, p)); break;
        case PyKind::F64:
        case PyKind::OptF64: out += vantrel::util::shortest_decimal(f64_field(p)); break;
        case PyKind::OptText:
        case PyKind::Text: append_quoted(out, text_field(p).view()); break;
      }
    }
    out += ')';
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

PyObject* stamp_to_python(const TickDesc& d, std::size_t stamp, ConstValueRef v) {
  const auto di = static_cast<std::size_t>(d.date);
  const std::size_t ti = d.stamps[stamp].time;
  const auto date = static_cast<std::int32_t>(int_field(d.fields[di], v.data + v.at[di]));
  const auto time = static_cast<std::int32_t>(int_field(d.fields[ti], v.data + v.at[ti]));
  const auto ms = vantrel::zelko::time::date_ms_to_epoch_ms(date, time);
  if (!ms) Py_RETURN_NONE;
  return PyLong_FromLongLong(*ms);
}

PyObject* cancelled_to_python(const TickDesc& d, ConstValueRef v) {
  const auto i = static_cast<std::size_t>(d.cancel);
  const std::int64_t x = int_field(d.fields[i], v.data + v.at[i]);
  const bool yes = !(v.none & bit(i)) && x >= d.cancel_lo && x <= d.cancel_hi;
  return PyBool_FromLong(yes ? 1 : 0);
}

char32_t right_code(bool is_none, std::string_view text) {
  if (is_none || text.empty()) return 0;
  if (text == "C") return U'C';
  if (text == "P") return U'P';
  std::string message = "right must be \"C\" or \"P\", got ";
  append_quoted(message, text);
  raise(PyExc_ValueError, message);
}

tk::CalendarStatus calendar_status(std::string_view text) {
  for (auto s : {tk::CalendarStatus::Open, tk::CalendarStatus::EarlyClose, tk::CalendarStatus::FullClose,
                 tk::CalendarStatus::Weekend}) {
    if (tk::calendar_status_text(s) == text) return s;
  }
  std::string message = "status must be one of open, early_close, full_close, weekend; got ";
  append_quoted(message, text);
  raise(PyExc_ValueError, message);
}

std::vector<nb::object> list_arguments(const TickDesc& d, PyTypeObject* tick, PyObject* args, PyObject* kwds) {
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  const std::string full = d.list_new_name;
  if (nargs > 1) {
    raise(PyExc_TypeError, full + " takes from 0 to 1 positional arguments but " + std::to_string(nargs) +
                               " were given");
  }
  PyObject* ticks = nargs == 1 ? PyTuple_GetItem(args, 0) : nullptr;
  if (kwds != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
      const std::string name = PyUnicode_Check(key) ? coerce::utf8_of(key) : std::string();
      if (name != "ticks") raise(PyExc_TypeError, full + " got an unexpected keyword argument '" + name + "'");
      if (ticks != nullptr) raise(PyExc_TypeError, full + " got multiple values for argument 'ticks'");
      ticks = value;
    }
  }
  std::vector<nb::object> out;
  if (ticks == nullptr) return out;

  if (PyUnicode_Check(ticks)) {
    PyErr_SetString(PyExc_TypeError,
                    (std::string("a str is not a sequence of ") + d.name + " and is not taken as one").c_str());
    fail_with_note("ticks");
  }
  int is_sequence = PySequence_Check(ticks);
  if (!is_sequence) {
    PyObject* abc = PyImport_ImportModule("collections.abc");
    PyObject* sequence = abc ? PyObject_GetAttrString(abc, "Sequence") : nullptr;
    is_sequence = sequence ? PyObject_IsInstance(ticks, sequence) : -1;
    Py_XDECREF(sequence);
    Py_XDECREF(abc);
    if (is_sequence < 0) fail_with_note("ticks");
  }
  if (!is_sequence) {
    const std::string message = "'" + coerce::builtin_type_name(ticks) + "' object cannot be converted to 'Sequence'";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    fail_with_note("ticks");
  }
  // The length is only a capacity hint.
  Py_ssize_t hint = PyObject_Size(ticks);
  if (hint < 0) {
    PyErr_Clear();
    hint = 0;
  }
  out.reserve(static_cast<std::size_t>(hint));
  nb::object it = nb::steal(PyObject_GetIter(ticks));
  if (!it.is_valid()) fail_with_note("ticks");
  while (PyObject* item = PyIter_Next(it.ptr())) {
    nb::object owned = nb::steal(item);
    if (!PyObject_TypeCheck(item, tick)) {
      const std::string message =
          "'" + coerce::builtin_type_name(item) + "' object cannot be converted to '" + d.name + "'";
      PyErr_SetString(PyExc_TypeError, message.c_str());
      fail_with_note("ticks");
    }
    out.push_back(std::move(owned));
  }
  if (PyErr_Occurred()) fail_with_note("ticks");
  return out;
}

PyObject* call_display(const char* function, PyObject* list) {
  try {
    nb::object display = nb::module_::import_("vantrel._display");
    return display.attr(function)(nb::handle(list)).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

namespace {

// After a call_display that returned nullptr: true, with the error cleared,
// when it failed because the display module cannot be imported; false, with
// the error left set, for any other failure.
bool display_missing() {
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
  PyErr_Clear();
  return true;
}

}  // namespace

PyObject* list_repr_or_plain(PyObject* list, const char* list_name, std::size_t len) {
  PyObject* drawn = call_display("tick_list_repr", list);
  if (drawn != nullptr || !display_missing()) return drawn;
  const std::string s = std::string(list_name) + "(" + std::to_string(len) + " rows)";
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* list_html_or_none(PyObject* list) {
  PyObject* drawn = call_display("tick_list_html", list);
  if (drawn != nullptr || !display_missing()) return drawn;
  Py_RETURN_NONE;
}

void SymbolTally::add(std::string_view symbol) {
  // Rows come grouped by symbol more often than not: a repeat of the last
  // one is not looked up.
  if (symbol.empty() || (any_ && symbol == last_)) return;
  any_ = true;
  last_ = symbol;
  if (seen_.insert(symbol).second && first_.size() < keep_) first_.push_back(symbol);
}

std::vector<std::size_t> display_row_indexes(std::size_t n, std::size_t edge) {
  std::vector<std::size_t> out;
  if (n <= edge || n - edge <= edge) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  for (std::size_t i = 0; i < edge; ++i) out.push_back(i);
  for (std::size_t i = n - edge; i < n; ++i) out.push_back(i);
  return out;
}

namespace {

nb::object text_object(std::string_view s) {
  nb::object o = nb::steal(text_to_python(s));
  if (!o.is_valid()) throw nb::python_error();
  return o;
}

nb::object optional_text(const char* s) { return s == nullptr ? nb::none() : nb::object(nb::str(s)); }

}  // namespace

PyObject* display_parts(const TickDesc& d, std::span<const std::string_view> columns,
                        const vantrel::columns::ColumnPresence& presence, bool list_symbol,
                        std::span<DisplayRow> rows, const SymbolTally& symbols) {
  nb::list shown;
  if (list_symbol) {
    const DisplayColumn& c = kListSymbolColumn;
    shown.append(nb::make_tuple(c.name, optional_text(c.attribute), c.annotation, c.arrow));
  }
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    if (!presence.contains(columns[i])) continue;
    const PyField& f = d.fields[i];
    shown.append(nb::make_tuple(text_object(columns[i]), f.name, f.annotation, f.arrow));
  }
  nb::list named;
  for (const std::string_view s : symbols.first()) {
    named.append(nb::make_tuple(text_object(s), text_object(vantrel::util::quoted(s, vantrel::util::QuoteFor::repr))));
  }
  nb::list picked;
  for (DisplayRow& r : rows) {
    picked.append(nb::make_tuple(r.index, std::move(r.tick), r.symbol ? text_object(*r.symbol) : nb::none()));
  }
  // The span of a list is that of its rows' date and first time of day.
  const auto carried = [&](int field) -> nb::object {
    if (field < 0 || !presence.contains(columns[static_cast<std::size_t>(field)])) return nb::none();
    return nb::str(d.fields[static_cast<std::size_t>(field)].name);
  };
  nb::dict out;
  out["columns"] = nb::tuple(shown);
  out["symbols"] = nb::tuple(named);
  out["symbol_count"] = symbols.count();
  out["rows"] = nb::tuple(picked);
  out["date"] = carried(d.date);
  out["time"] = carried(d.stamps.empty() ? -1 : static_cast<int>(d.stamps[0].time));
  return out.release().ptr();
}

const char* const kReprHtmlDoc =
    "_repr_html_($self)\n--\n\n"
    "The list as an HTML table for a notebook (Jupyter's display protocol): its\n"
    "first and last rows under the columns' names and types, with the row count\n"
    "and the symbols and time span of `repr()`. None where the package's display\n"
    "module cannot be imported, so that the notebook shows the repr instead.";

const char* const kDisplayPartsDoc =
    "_display_parts($self, edge, keep, /)\n--\n\n"
    "What the list's display renders: the columns it carries, its first `keep`\n"
    "distinct symbols and their count, its first and last `edge` rows, and the\n"
    "attributes of its date and time of day.";

}  // namespace vantrel_py::ticks

namespace vantrel_py {

void register_tick_classes(nb::module_ m) {
  // Alphabetical by tick class, each followed by its list and iterator.
  ticks::tk::for_each_tick_type([&]<class T>() { ticks::register_tick_type<T>(m); }, ticks::PyTickOrder{});
  register_string_list(m);
}

namespace testing {

void add_tick_functions(nb::module_ t) {
  t.def(
      "string_list",
      [](std::vector<std::string> values, std::string column) {
        return make_string_list(std::move(values), std::move(column));
      },
      nb::arg("values"), nb::arg("column"),
      "Build a StringList of `values` whose Arrow exports name their column `column`.");
  t.def(
      "tick_list_with_presence",
      [](nb::handle list, std::optional<std::vector<std::string>> columns,
         std::optional<std::vector<std::string>> symbols, std::optional<std::string> common_symbol) {
        nb::object out;
        ticks::tk::for_each_tick_type(
            [&]<class T>() {
              if (out.is_valid() || Py_TYPE(list.ptr()) != ticks::list_type<T>) return;
              const auto& source = ticks::list_of<T>(list.ptr()).ticks;
              vantrel::columns::Ticks<T> copy{source.rows, source.presence};
              if (columns) copy.presence.columns = std::move(*columns);
              // Assigned as given: a length that differs from the rows is
              // what the decoder never makes and the exporters must refuse.
              if (symbols) copy.presence.symbols = std::move(*symbols);
              if (common_symbol) copy.presence.common_symbol = std::move(*common_symbol);
              out = ticks::make_instance(ticks::list_type<T>, ticks::TickList<T>{std::move(copy)});
            },
            ticks::PyTickOrder{});
        if (!out.is_valid()) throw nb::type_error("ticks must be one of the typed tick lists");
        return out;
      },
      nb::arg("ticks"), nb::kw_only(), nb::arg("columns") = nb::none(), nb::arg("symbols") = nb::none(),
      nb::arg("common_symbol") = nb::none(),
      "A copy of the typed tick list `ticks` whose presence record takes the given column names, per-row\n"
      "symbols (any length) and shared symbol; each omitted part is kept from `ticks`.");
}

}  // namespace testing

}  // namespace vantrel_py
