// The record-independent half of the tick classes and lists: constructor
// argument parsing, attribute values, reprs, derived timestamps, list keys and
// the thread binding of iterators; plus StringList and the registration of all
// 71 classes in their module order.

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
#include <thread>
#include <utility>
#include <vector>

#include "module.hpp"
#include "python/ticks_order_generated.hpp"
#include "runtime/arrow_handoff.hpp"
#include "testing/testing.hpp"
#include "types/coerce.hpp"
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

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

const char* const kCancelledDoc = "True when the trade carries a cancelled-trade condition (codes 40-44).";

PyTypeObject* create_type(const char* qualname, int basicsize, bool instantiable, PyType_Slot* slots) {
  // Final (no Py_TPFLAGS_BASETYPE) and immutable; no instance dictionary and
  // no weak-reference slot.
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (!instantiable) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_spec{qualname, basicsize, 0, flags, slots};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) throw nb::python_error();
  return reinterpret_cast<PyTypeObject*>(type);
}

PyTypeObject* require_type(PyTypeObject* t, const char* name) {
  if (t == nullptr) raise(PyExc_RuntimeError, std::string("vantrel: class ") + name + " is not registered");
  return t;
}

namespace {

// ---- Text helpers.

std::string type_name(PyObject* o) {
  PyObject* n = PyType_GetName(Py_TYPE(o));
  if (n == nullptr) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(n, &len);
  std::string out = s ? std::string(s, static_cast<std::size_t>(len)) : "object";
  if (!s) PyErr_Clear();
  Py_DECREF(n);
  return out;
}

// Adds the note naming the parameter to the pending exception; the exception
// keeps its type and message, and goes on without a note where notes are
// unavailable.
void add_note_to_pending(const char* param) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc = PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  if (tb && exc) PyException_SetTraceback(exc, tb);
  Py_XDECREF(tb);
  Py_XDECREF(type);
#endif
  if (exc == nullptr) return;
  PyObject* note = PyUnicode_FromFormat("while processing '%s'", param);
  PyObject* r = note ? PyObject_CallMethod(exc, "add_note", "O", note) : nullptr;
  if (r == nullptr) PyErr_Clear();
  Py_XDECREF(r);
  Py_XDECREF(note);
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyObject* exc_type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Py_INCREF(exc_type);
  PyErr_Restore(exc_type, exc, PyException_GetTraceback(exc));
#endif
}

[[noreturn]] void fail_with_note(const char* param) {
  add_note_to_pending(param);
  throw nb::python_error();
}

}  // namespace

// Text in a repr: the one quoting of the module's texts, escaping also what
// prints nothing.
void append_quoted(std::string& out, std::string_view s) {
  vantrel::util::append_quoted(out, s, vantrel::util::QuoteFor::repr);
}

namespace {


// ---- Constructor conversions. Each leaves the interpreter's error pending
// and returns false.

bool to_i64(PyObject* o, std::int64_t& out) {
  PyObject* index = PyNumber_Index(o);
  if (index == nullptr) return false;
  const long long v = PyLong_AsLongLong(index);
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_i32(PyObject* o, std::int64_t& out) {
  if (!to_i64(o, out)) return false;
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

bool to_text(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) {
    if (o == Py_None) {
      PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'str'");
    } else {
      PyErr_SetString(PyExc_TypeError, ("'" + type_name(o) + "' object is not an instance of 'str'").c_str());
    }
    return false;
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (s == nullptr) return false;
  out.assign(s, static_cast<std::size_t>(len));
  return true;
}

bool is_optional(PyKind k) { return k == PyKind::OptI32 || k == PyKind::OptF64 || k == PyKind::OptText; }

bool convert_field(const PyField& f, std::size_t i, PyObject* o, ValueRef out) {
  if (is_optional(f.kind) && o == Py_None) {
    *out.none |= bit(i);
    return true;
  }
  switch (f.kind) {
    case PyKind::I32:
    case PyKind::OptI32: return to_i32(o, out.v[i].i);
    case PyKind::I64: return to_i64(o, out.v[i].i);
    case PyKind::F64:
    case PyKind::OptF64: return to_f64(o, out.v[i].f);
    case PyKind::OptText:
    case PyKind::Text: return to_text(o, out.text[f.text]);
  }
  return true;
}


}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += "\xEF\xBF\xBD";
  }
}

void parse_tick_arguments(const TickDesc& d, PyObject* args, PyObject* kwds, ValueRef out) {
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
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const PyField& f = d.fields[i];
    if (given[i] == nullptr) {
      // Defaults: 0, 0.0 and the empty text are the zeroed storage.
      if (is_optional(f.kind)) *out.none |= bit(i);
      continue;
    }
    if (!convert_field(f, i, given[i], out)) fail_with_note(f.name);
  }
}

PyObject* field_to_python(const TickDesc& d, std::size_t i, ConstValueRef v) {
  const PyField& f = d.fields[i];
  if (v.none & bit(i)) Py_RETURN_NONE;
  switch (f.kind) {
    case PyKind::I32:
    case PyKind::I64:
    case PyKind::OptI32: return PyLong_FromLongLong(v.v[i].i);
    case PyKind::F64:
    case PyKind::OptF64: return PyFloat_FromDouble(v.v[i].f);
    case PyKind::OptText:
    case PyKind::Text: return text_to_python(v.text[f.text]);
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
      switch (f.kind) {
        case PyKind::I32:
        case PyKind::I64:
        case PyKind::OptI32: out += std::to_string(v.v[i].i); break;
        case PyKind::F64:
        case PyKind::OptF64: out += vantrel::util::shortest_decimal(v.v[i].f); break;
        case PyKind::OptText:
        case PyKind::Text: append_quoted(out, v.text[f.text]); break;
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
  const auto date = static_cast<std::int32_t>(v.v[static_cast<std::size_t>(d.date)].i);
  const auto time = static_cast<std::int32_t>(v.v[d.stamps[stamp].time].i);
  const auto ms = vantrel::zelko::time::date_ms_to_epoch_ms(date, time);
  if (!ms) Py_RETURN_NONE;
  return PyLong_FromLongLong(*ms);
}

PyObject* cancelled_to_python(const TickDesc& d, ConstValueRef v) {
  const auto i = static_cast<std::size_t>(d.cancel);
  const bool yes = !(v.none & bit(i)) && v.v[i].i >= d.cancel_lo && v.v[i].i <= d.cancel_hi;
  return PyBool_FromLong(yes ? 1 : 0);
}

char32_t right_code(bool is_none, const std::string& text) {
  if (is_none || text.empty()) return 0;
  if (text == "C") return U'C';
  if (text == "P") return U'P';
  std::string message = "right must be \"C\" or \"P\", got ";
  append_quoted(message, text);
  raise(PyExc_ValueError, message);
}

tk::CalendarStatus calendar_status(const std::string& text) {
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
    PyErr_SetString(PyExc_TypeError, ("'" + type_name(ticks) + "' object cannot be converted to 'Sequence'").c_str());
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
      PyErr_SetString(PyExc_TypeError,
                      ("'" + type_name(item) + "' object cannot be converted to '" + d.name + "'").c_str());
      fail_with_note("ticks");
    }
    out.push_back(std::move(owned));
  }
  if (PyErr_Occurred()) fail_with_note("ticks");
  return out;
}

bool resolve_key(const char* list_name, PyObject* key, std::size_t len, Selection& sel, std::size_t& index) {
  if (Py_IS_TYPE(key, &PySlice_Type)) {
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) throw nb::python_error();
    sel.count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(len), &start, &stop, step);
    sel.start = start;
    sel.step = step;
    return true;
  }
  std::int64_t k = 0;
  if (!to_i64(key, k)) throw nb::python_error();
  const auto n = static_cast<std::int64_t>(len);
  const std::int64_t i = k < 0 ? k + n : k;
  if (i < 0 || i >= n) {
    raise(PyExc_IndexError, std::string(list_name) + " index " + std::to_string(k) + " out of range (len=" +
                                std::to_string(len) + ")");
  }
  index = static_cast<std::size_t>(i);
  return false;
}

PyObject* list_repr(const char* list_name, std::size_t len) {
  const std::string s = std::string(list_name) + "(" + std::to_string(len) + " rows)";
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

void check_owner(std::thread::id owner, const char* unsendable) {
  if (owner != std::this_thread::get_id()) {
    raise(PyExc_RuntimeError, std::string(unsendable) + " is unsendable, but sent to another thread");
  }
}

void report_foreign_drop(const char* unsendable) noexcept {
  // Runs inside a deallocation, possibly while another exception is on its
  // way: keep that one pending.
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* pending = PyErr_GetRaisedException();
#else
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
#endif
  const std::string message = std::string(unsendable) + " is unsendable, but is being dropped on another thread";
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  PyErr_WriteUnraisable(nullptr);
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(pending);
#else
  PyErr_Restore(t, v, tb);
#endif
}

PyObject* to_python_list(std::size_t n, nb::object (*make)(const void*, std::size_t), const void* ctx) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (list == nullptr) return nullptr;
  try {
    for (std::size_t i = 0; i < n; ++i) {
      PyList_SetItem(list, static_cast<Py_ssize_t>(i), make(ctx, i).release().ptr());
    }
  } catch (...) {
    Py_DECREF(list);
    set_error_from_current_exception();
    return nullptr;
  }
  return list;
}

// ---- StringList: the texts of the list endpoints.

namespace {

struct StringList {
  std::vector<std::string> values;
  std::string column;
};

struct StringListIter {
  std::vector<std::string> values;
  std::size_t cursor = 0;
  std::thread::id owner = std::this_thread::get_id();

  explicit StringListIter(std::vector<std::string> v) : values(std::move(v)) {}
  StringListIter(StringListIter&&) = default;
  StringListIter& operator=(StringListIter&&) = default;
  ~StringListIter() {
    if (owner != std::this_thread::get_id()) report_foreign_drop("vantrel::StringListIter");
  }
};

PyTypeObject* g_string_list = nullptr;
PyTypeObject* g_string_list_iter = nullptr;

const StringList& strings_of(PyObject* self) { return value_in<StringList>(self); }

Py_ssize_t string_list_len(PyObject* self) { return static_cast<Py_ssize_t>(strings_of(self).values.size()); }

int string_list_bool(PyObject* self) { return strings_of(self).values.empty() ? 0 : 1; }

PyObject* string_list_getitem(PyObject* self, PyObject* key) {
  try {
    const StringList& list = strings_of(self);
    Selection sel;
    std::size_t index = 0;
    if (!resolve_key("StringList", key, list.values.size(), sel, index)) return text_to_python(list.values[index]);
    StringList out{{}, list.column};
    out.values.reserve(static_cast<std::size_t>(sel.count));
    for (Py_ssize_t k = 0, at = sel.start; k < sel.count; ++k, at += sel.step) {
      out.values.push_back(list.values[static_cast<std::size_t>(at)]);
    }
    return make_instance(Py_TYPE(self), std::move(out)).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

PyObject* string_list_iter(PyObject* self) {
  try {
    PyTypeObject* type = require_type(g_string_list_iter, "StringListIter");
    return make_instance(type, StringListIter(strings_of(self).values)).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

PyObject* string_list_repr(PyObject* self) {
  try {
    const StringList& list = strings_of(self);
    std::string s = "StringList(" + std::to_string(list.values.size()) + " rows, column=";
    append_quoted(s, list.column);
    s += ')';
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

PyObject* string_list_to_list(PyObject* self, PyObject*) {
  const StringList& list = strings_of(self);
  return to_python_list(
      list.values.size(),
      [](const void* ctx, std::size_t i) {
        nb::object s = nb::steal(text_to_python(static_cast<const StringList*>(ctx)->values[i]));
        if (!s.is_valid()) throw nb::python_error();
        return s;
      },
      &list);
}

nb::object string_list_table(PyObject* self) {
  const StringList& list = strings_of(self);
  return arrow_handoff::string_list_slice_to_arrow_table(list.values, list.column);
}

PyObject* string_list_to_arrow(PyObject* self, PyObject*) {
  try {
    return string_list_table(self).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

PyObject* string_list_to_pandas(PyObject* self, PyObject*) {
  try {
    return arrow_handoff::pyarrow_table_to_pandas(string_list_table(self)).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

PyObject* string_list_to_polars(PyObject* self, PyObject*) {
  try {
    return arrow_handoff::pyarrow_table_to_polars(string_list_table(self)).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

PyObject* string_iter_self(PyObject* self) {
  try {
    check_owner(value_in<StringListIter>(self).owner, "vantrel::StringListIter");
    return Py_NewRef(self);
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

PyObject* string_iter_next(PyObject* self) {
  try {
    auto& it = value_in<StringListIter>(self);
    check_owner(it.owner, "vantrel::StringListIter");
    if (it.cursor >= it.values.size()) return nullptr;  // StopIteration
    return text_to_python(it.values[it.cursor++]);
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

constexpr const char* kStringListDoc =
    "Typed list of strings returned by list endpoints\n"
    "(`stock_list_symbols`, `option_list_expirations`, ...).\n\n"
    "Wraps the decoder-owned values and exposes the Python list protocol\n"
    "(`len(values)`, `values[i]`, `for v in values: ...`, `bool(values)`) plus\n"
    "the chainable terminals `.to_list()`, `.to_arrow()`, `.to_pandas()`,\n"
    "`.to_polars()`. The `column_name` captured at construction drives\n"
    "the DataFrame column name produced by the Arrow terminals, so\n"
    "`stock_list_symbols().to_polars()` lands with a typed `symbol`\n"
    "column rather than a numeric positional index.";

constexpr const char* kStringListIterDoc =
    "Companion iterator of `StringList`: yields owned strings until the copied\n"
    "values are exhausted, then raises `StopIteration`. The values are copied\n"
    "once when it is made, so nothing done to the list during iteration can\n"
    "matter, and each `__next__` allocates once (the copy of one entry).\n\n"
    "It is bound to the thread that made it: its cursor advances without a\n"
    "lock, so a free-threaded interpreter (PEP 703) could otherwise let two\n"
    "threads drive one iterator and lose values.";

void register_string_list(nb::module_ m) {
  if (g_string_list == nullptr) {
    static PyMethodDef methods[] = {
        {"to_list", &string_list_to_list, METH_NOARGS,
         "to_list($self)\n--\n\nReturn the wrapped values as a plain Python `list[str]`."},
        {"to_arrow", &string_list_to_arrow, METH_NOARGS,
         "to_arrow($self)\n--\n\nReturn a `pyarrow.Table` with a single `column_name`-named string column."},
        {"to_pandas", &string_list_to_pandas, METH_NOARGS,
         "to_pandas($self)\n--\n\nReturn a `pandas.DataFrame` with a single `column_name` column."},
        {"to_polars", &string_list_to_polars, METH_NOARGS,
         "to_polars($self)\n--\n\nReturn a `polars.DataFrame` with a single `column_name` column."},
        {nullptr, nullptr, 0, nullptr}};
    PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(kStringListDoc)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<StringList>)},
                           {Py_tp_repr, reinterpret_cast<void*>(&string_list_repr)},
                           {Py_mp_length, reinterpret_cast<void*>(&string_list_len)},
                           {Py_mp_subscript, reinterpret_cast<void*>(&string_list_getitem)},
                           {Py_nb_bool, reinterpret_cast<void*>(&string_list_bool)},
                           {Py_tp_iter, reinterpret_cast<void*>(&string_list_iter)},
                           {Py_tp_methods, methods},
                           {0, nullptr}};
    g_string_list = create_type("vantrel.StringList", sizeof(Object<StringList>), false, slots);
  }
  add(m, "StringList", reinterpret_cast<PyObject*>(g_string_list));

  if (g_string_list_iter == nullptr) {
    PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(kStringListIterDoc)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<StringListIter>)},
                           {Py_tp_iter, reinterpret_cast<void*>(&string_iter_self)},
                           {Py_tp_iternext, reinterpret_cast<void*>(&string_iter_next)},
                           {0, nullptr}};
    g_string_list_iter = create_type("vantrel.StringListIter", sizeof(Object<StringListIter>), false, slots);
  }
  add(m, "StringListIter", reinterpret_cast<PyObject*>(g_string_list_iter));
}

}  // namespace

}  // namespace vantrel_py::ticks

namespace vantrel_py {

nb::object make_string_list(std::vector<std::string>&& values, std::string column) {
  using namespace ticks;
  PyTypeObject* type = require_type(g_string_list, "StringList");
  return make_instance(type, StringList{std::move(values), std::move(column)});
}

void register_tick_classes(nb::module_ m) {
  // Alphabetical by tick class, each followed by its list and iterator.
  ticks::tk::for_each_tick_type([&]<class T>() { ticks::register_tick_type<T>(m); }, ticks::PyTickOrder{});
  ticks::register_string_list(m);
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
