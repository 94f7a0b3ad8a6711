// StringList and its iterator: the texts of the list endpoints, held as
// given, with the column name their Arrow exports carry.

#include "types/string_list.hpp"

#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "module.hpp"
#include "runtime/arrow_handoff.hpp"
#include "types/heap_type.hpp"
#include "types/text.hpp"

namespace vantrel_py::string_list {

// StringList and its iterator are classes of the heap-type kit.
using namespace heap_type;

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

}  // namespace

}  // namespace vantrel_py::string_list

namespace vantrel_py {

nb::object make_string_list(std::vector<std::string>&& values, std::string column) {
  using namespace string_list;
  PyTypeObject* type = require_type(g_string_list, "StringList");
  return make_instance(type, StringList{std::move(values), std::move(column)});
}

void register_string_list(nb::module_ m) {
  using namespace string_list;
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

}  // namespace vantrel_py
