#pragma once
// The one implementation of a tick class, its typed list and the list's
// iterator, instantiated once per tick record by the generated sources
// (python/ticks_generated_*.cpp), which also hold each record's descriptor
// `Py<T>`. Everything that does not depend on the record lives in ticks.cpp
// and works on a TickDesc.
//
// The classes are heap types of the module's kit (types/heap_type.hpp),
// built from type slots: construction, attribute getters, repr, mapping
// protocol, iteration.

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "columns.hpp"
#include "module.hpp"
#include "runtime/arrow_handoff.hpp"
#include "types/heap_type.hpp"
#include "types/text.hpp"
#include "types/ticks.hpp"
#include "zelko/types/tick.hpp"

namespace vantrel_py::ticks {

using heap_type::check_owner;
using heap_type::create_type;
using heap_type::dealloc;
using heap_type::make_instance;
using heap_type::Object;
using heap_type::raise;
using heap_type::report_foreign_drop;
using heap_type::require_type;
using heap_type::resolve_key;
using heap_type::Selection;
using heap_type::to_python_list;
using heap_type::value_in;

namespace tk = vantrel::zelko::types::tick;

// How a column reads on the Python class. Optional kinds read as None.
enum class PyKind : std::uint8_t { I32, I64, F64, OptI32, OptF64, OptText, Text };

struct PyField {
  const char* name;    // the attribute and constructor keyword
  PyKind kind;
  std::uint8_t text;   // slot among the object's texts (Text, OptText)
  bool required;       // a keyword without default
};

// A derived epoch-milliseconds attribute: `date` combined with a time of day.
struct PyStamp {
  const char* name;
  std::uint8_t time;   // field holding the Eastern milliseconds of day
  const char* doc;
};

struct TickDesc {
  const char* name;        // "QuoteTick"
  const char* qualname;    // "vantrel.QuoteTick", and the same for the list and iterator
  const char* list_qualname;
  const char* iter_qualname;
  const char* new_name;    // "QuoteTick.__new__()", as argument errors name it
  const char* list_name;   // "QuoteTickList"
  const char* list_new_name;
  const char* iter_name;   // "QuoteTickListIter"
  const char* unsendable;  // "vantrel::QuoteTickListIter"
  const char* doc;         // text signature, "--", description
  const char* list_doc;
  const char* iter_doc;
  std::span<const PyField> fields;
  std::span<const std::uint8_t> repr;  // fields the repr shows, in order
  std::span<const PyStamp> stamps;
  int date;                // field index of `date`, -1 when none
  int cancel;              // condition field of `is_cancelled`, -1 when none
  int cancel_lo, cancel_hi;
};

// Per record, generated: `desc`, the field and text counts, and the indexes
// of the contract tail's expiration and strike (-1 without a tail).
template <class T>
struct Py;

union Scalar {
  std::int64_t i;
  double f;
};

// The fields of one tick object, seen without its record type.
struct ValueRef {
  std::uint64_t* none;  // bit i set: field i is None
  Scalar* v;            // indexed by field
  std::string* text;    // indexed by PyField::text
};
struct ConstValueRef {
  std::uint64_t none;
  const Scalar* v;
  const std::string* text;
};

constexpr std::uint64_t bit(std::size_t i) noexcept { return std::uint64_t{1} << i; }

// What one tick object stores: its values inline, texts as UTF-8.
template <class T>
struct TickValue {
  static_assert(Py<T>::fields <= 64, "one None bit per field");
  std::uint64_t none = 0;
  std::array<Scalar, Py<T>::fields> v{};
  std::array<std::string, Py<T>::texts> text{};

  ValueRef ref() noexcept { return {&none, v.data(), text.data()}; }
  ConstValueRef cref() const noexcept { return {none, v.data(), text.data()}; }
};

template <class T>
struct TickList {
  vantrel::columns::Ticks<T> ticks;
};

// Bound to the thread that made it: its cursor advances without a lock.
template <class T>
struct TickListIter {
  std::vector<T> rows;
  std::size_t cursor = 0;
  std::thread::id owner = std::this_thread::get_id();

  TickListIter() = default;
  explicit TickListIter(std::vector<T> r) : rows(std::move(r)) {}
  TickListIter(TickListIter&&) = default;
  TickListIter& operator=(TickListIter&&) = default;
  ~TickListIter();
};

// The class objects, set once at registration and kept for the process.
template <class T>
inline PyTypeObject* tick_type = nullptr;
template <class T>
inline PyTypeObject* list_type = nullptr;
template <class T>
inline PyTypeObject* iter_type = nullptr;

// ---- Record-independent pieces (ticks.cpp). They raise nb::python_error.

void parse_tick_arguments(const TickDesc& d, PyObject* args, PyObject* kwds, ValueRef out);
PyObject* field_to_python(const TickDesc& d, std::size_t i, ConstValueRef v);
PyObject* tick_repr(const TickDesc& d, ConstValueRef v);
PyObject* stamp_to_python(const TickDesc& d, std::size_t stamp, ConstValueRef v);
PyObject* cancelled_to_python(const TickDesc& d, ConstValueRef v);

// The list constructor's checks: None or "" is no right; else "C" or "P".
char32_t right_code(bool is_none, const std::string& text);
tk::CalendarStatus calendar_status(const std::string& text);

// The tick objects of a list constructor's `ticks` argument, checked to be
// instances of `tick`, in sequence order (empty when absent).
std::vector<nb::object> list_arguments(const TickDesc& d, PyTypeObject* tick, PyObject* args,
                                       PyObject* kwds);
PyObject* list_repr(const char* list_name, std::size_t len);

extern const char* const kToListDoc;
extern const char* const kToArrowDoc;
extern const char* const kToPandasDoc;
extern const char* const kToPolarsDoc;
extern const char* const kCancelledDoc;

// ---- Row <-> object. Fields correspond by position: the Python attribute
// order is the record's column order.

// Flattened: the per-field steps inline into one straight copy per record.
template <class T>
[[gnu::flatten]] void row_to_value(const T& row, TickValue<T>& out) {
  constexpr auto& fields = Py<T>::desc.fields;
  std::size_t i = 0;
  tk::for_each_field<T>([&](const auto& fd) {
    using M = typename std::decay_t<decltype(fd)>::Member;
    const M& x = row.*(fd.ptr);
    if constexpr (std::is_same_v<M, std::int32_t> || std::is_same_v<M, std::int64_t>) {
      out.v[i].i = x;
    } else if constexpr (std::is_same_v<M, double>) {
      out.v[i].f = x;
    } else if constexpr (std::is_same_v<M, tk::OptionalI32>) {
      if (x.present) {
        out.v[i].i = x.value;
      } else {
        out.none |= bit(i);
      }
    } else if constexpr (std::is_same_v<M, char32_t>) {
      if (x != 0) {
        append_utf8(out.text[fields[i].text], x);
      } else if (fields[i].kind == PyKind::OptText) {
        out.none |= bit(i);
      }
    } else if constexpr (std::is_same_v<M, tk::CalendarStatus>) {
      out.text[fields[i].text] = tk::calendar_status_text(x);
    } else {
      static_assert(std::is_same_v<M, std::string>);
      out.text[fields[i].text] = x;
    }
    ++i;
  });
  if constexpr (Py<T>::expiration >= 0) {
    // The strike's presence follows the expiration, not its own value.
    if (row.expiration == 0) out.none |= bit(Py<T>::expiration) | bit(Py<T>::strike);
  }
}

template <class T>
[[gnu::flatten]] void value_to_row(const TickValue<T>& in, T& row) {
  constexpr auto& fields = Py<T>::desc.fields;
  std::size_t i = 0;
  tk::for_each_field<T>([&](const auto& fd) {
    using M = typename std::decay_t<decltype(fd)>::Member;
    M& x = row.*(fd.ptr);
    const bool none = (in.none & bit(i)) != 0;
    if constexpr (std::is_same_v<M, std::int32_t>) {
      x = none ? 0 : static_cast<std::int32_t>(in.v[i].i);
    } else if constexpr (std::is_same_v<M, std::int64_t>) {
      x = in.v[i].i;
    } else if constexpr (std::is_same_v<M, double>) {
      x = none ? 0.0 : in.v[i].f;
    } else if constexpr (std::is_same_v<M, tk::OptionalI32>) {
      x = none ? tk::OptionalI32{} : tk::OptionalI32::some(static_cast<std::int32_t>(in.v[i].i));
    } else if constexpr (std::is_same_v<M, char32_t>) {
      x = right_code(none, in.text[fields[i].text]);
    } else if constexpr (std::is_same_v<M, tk::CalendarStatus>) {
      x = calendar_status(in.text[fields[i].text]);
    } else {
      static_assert(std::is_same_v<M, std::string>);
      x = in.text[fields[i].text];
    }
    ++i;
  });
}

// ---- Tick class slots.

template <class T>
TickValue<T>& value_of(PyObject* self) {
  return value_in<TickValue<T>>(self);
}

template <class T>
PyObject* tick_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  try {
    TickValue<T> value;
    parse_tick_arguments(Py<T>::desc, args, kwds, value.ref());
    return make_instance(type, std::move(value)).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// Construction is complete in __new__; __init__ accepts what __new__ took.
inline int accept_init(PyObject*, PyObject*, PyObject*) { return 0; }

template <class T>
PyObject* tick_get_field(PyObject* self, void* closure) {
  return field_to_python(Py<T>::desc, reinterpret_cast<std::uintptr_t>(closure), value_of<T>(self).cref());
}

template <class T>
PyObject* tick_get_stamp(PyObject* self, void* closure) {
  return stamp_to_python(Py<T>::desc, reinterpret_cast<std::uintptr_t>(closure), value_of<T>(self).cref());
}

template <class T>
PyObject* tick_get_cancelled(PyObject* self, void*) {
  return cancelled_to_python(Py<T>::desc, value_of<T>(self).cref());
}

template <class T>
PyObject* tick_repr_slot(PyObject* self) {
  return tick_repr(Py<T>::desc, value_of<T>(self).cref());
}

}  // namespace vantrel_py::ticks

namespace vantrel_py {

template <class T>
[[gnu::flatten]] nb::object make_tick_object(const T& row) {
  using namespace ticks;
  PyTypeObject* type = require_type(tick_type<T>, Py<T>::desc.name);
  // Filled in place: the object is complete (if partly filled) at every
  // step, so a failure releases it normally.
  nb::object o = make_instance<TickValue<T>>(type);
  row_to_value(row, value_of<T>(o.ptr()));
  return o;
}

}  // namespace vantrel_py

namespace vantrel_py::ticks {

// ---- List class slots.

template <class T>
const TickList<T>& list_of(PyObject* self) {
  return value_in<TickList<T>>(self);
}

template <class T>
PyObject* list_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  try {
    const TickDesc& d = Py<T>::desc;
    std::vector<nb::object> objects =
        list_arguments(d, require_type(tick_type<T>, d.name), args, kwds);
    vantrel::columns::Ticks<T> ticks;
    ticks.rows.resize(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
      value_to_row(value_of<T>(objects[i].ptr()), ticks.rows[i]);
    }
    objects.clear();
    ticks.presence = vantrel::columns::WireColumns<T>::all_columns();
    return make_instance(type, TickList<T>{std::move(ticks)}).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class T>
Py_ssize_t list_len(PyObject* self) {
  return static_cast<Py_ssize_t>(list_of<T>(self).ticks.rows.size());
}

template <class T>
int list_bool(PyObject* self) {
  return list_of<T>(self).ticks.rows.empty() ? 0 : 1;
}

template <class T>
PyObject* list_getitem(PyObject* self, PyObject* key) {
  try {
    const auto& ticks = list_of<T>(self).ticks;
    const std::size_t len = ticks.rows.size();
    Selection sel;
    std::size_t index = 0;
    if (!resolve_key(Py<T>::desc.list_name, key, len, sel, index)) {
      return make_tick_object(ticks.rows[index]).release().ptr();
    }
    vantrel::columns::Ticks<T> out;
    out.rows.reserve(static_cast<std::size_t>(sel.count));
    for (Py_ssize_t k = 0, at = sel.start; k < sel.count; ++k, at += sel.step) {
      out.rows.push_back(ticks.rows[static_cast<std::size_t>(at)]);
    }
    out.presence.columns = ticks.presence.columns;
    out.presence.common_symbol = ticks.presence.common_symbol;
    if (ticks.presence.symbols) {
      const auto& symbols = *ticks.presence.symbols;
      std::vector<std::string> picked;
      picked.reserve(static_cast<std::size_t>(sel.count));
      for (Py_ssize_t k = 0, at = sel.start; k < sel.count; ++k, at += sel.step) {
        // A symbol list shorter than the rows is never made; keep slicing
        // safe should one appear.
        picked.push_back(static_cast<std::size_t>(at) < symbols.size() ? symbols[static_cast<std::size_t>(at)]
                                                                       : std::string());
      }
      out.presence = std::move(out.presence).with_symbols(std::move(picked));
    }
    return make_instance(Py_TYPE(self), TickList<T>{std::move(out)}).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class T>
PyObject* list_iter(PyObject* self) {
  try {
    PyTypeObject* type = require_type(iter_type<T>, Py<T>::desc.iter_name);
    return make_instance(type, TickListIter<T>(list_of<T>(self).ticks.rows)).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class T>
PyObject* list_repr_slot(PyObject* self) {
  return list_repr(Py<T>::desc.list_name, list_of<T>(self).ticks.rows.size());
}

template <class T>
PyObject* list_to_list(PyObject* self, PyObject*) {
  const auto& rows = list_of<T>(self).ticks.rows;
  return to_python_list(
      rows.size(),
      [](const void* ctx, std::size_t i) {
        return make_tick_object((*static_cast<const std::vector<T>*>(ctx))[i]);
      },
      &rows);
}

// The Arrow terminals. The rows and presence are only read; the caller's
// reference keeps the list alive while the batch is built without the lock.
template <class T>
nb::object list_table(PyObject* self) {
  const auto& ticks = list_of<T>(self).ticks;
  return arrow_handoff::tick_slice_to_arrow_table_projected<T>(std::span<const T>(ticks.rows), ticks.presence);
}

template <class T>
PyObject* list_to_arrow(PyObject* self, PyObject*) {
  try {
    return list_table<T>(self).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class T>
PyObject* list_to_pandas(PyObject* self, PyObject*) {
  try {
    return arrow_handoff::pyarrow_table_to_pandas(list_table<T>(self)).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class T>
PyObject* list_to_polars(PyObject* self, PyObject*) {
  try {
    return arrow_handoff::pyarrow_table_to_polars(list_table<T>(self)).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// ---- Iterator class slots.

template <class T>
TickListIter<T>::~TickListIter() {
  if (owner != std::this_thread::get_id()) report_foreign_drop(Py<T>::desc.unsendable);
}

template <class T>
PyObject* iter_self(PyObject* self) {
  try {
    check_owner(value_in<TickListIter<T>>(self).owner, Py<T>::desc.unsendable);
    return Py_NewRef(self);
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class T>
PyObject* iter_next(PyObject* self) {
  try {
    auto& it = value_in<TickListIter<T>>(self);
    check_owner(it.owner, Py<T>::desc.unsendable);
    if (it.cursor >= it.rows.size()) return nullptr;  // StopIteration
    return make_tick_object(it.rows[it.cursor++]).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// ---- Registration: the tick class, its list class and the list's iterator
// class, each added to the module under its name.

template <class T>
void register_tick_type(nb::module_ m) {
  const TickDesc& d = Py<T>::desc;

  if (tick_type<T> == nullptr) {
    // Kept for the process: the class object points into this table.
    static std::vector<PyGetSetDef> getset = [&] {
      std::vector<PyGetSetDef> g;
      for (std::size_t i = 0; i < d.fields.size(); ++i) {
        g.push_back({d.fields[i].name, &tick_get_field<T>, nullptr, nullptr,
                     reinterpret_cast<void*>(static_cast<std::uintptr_t>(i))});
      }
      for (std::size_t i = 0; i < d.stamps.size(); ++i) {
        g.push_back({d.stamps[i].name, &tick_get_stamp<T>, nullptr, d.stamps[i].doc,
                     reinterpret_cast<void*>(static_cast<std::uintptr_t>(i))});
      }
      if (d.cancel >= 0) {
        g.push_back({"is_cancelled", &tick_get_cancelled<T>, nullptr, kCancelledDoc, nullptr});
      }
      g.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
      return g;
    }();
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(d.doc)},
        {Py_tp_new, reinterpret_cast<void*>(&tick_new<T>)},
        {Py_tp_init, reinterpret_cast<void*>(&accept_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<TickValue<T>>)},
        {Py_tp_repr, reinterpret_cast<void*>(&tick_repr_slot<T>)},
        {Py_tp_getset, getset.data()},
        {0, nullptr}};
    tick_type<T> = create_type(d.qualname, sizeof(Object<TickValue<T>>), true, slots);
  }
  add(m, d.name, reinterpret_cast<PyObject*>(tick_type<T>));

  if (list_type<T> == nullptr) {
    static PyMethodDef methods[] = {
        {"to_list", &list_to_list<T>, METH_NOARGS, kToListDoc},
        {"to_arrow", &list_to_arrow<T>, METH_NOARGS, kToArrowDoc},
        {"to_pandas", &list_to_pandas<T>, METH_NOARGS, kToPandasDoc},
        {"to_polars", &list_to_polars<T>, METH_NOARGS, kToPolarsDoc},
        {nullptr, nullptr, 0, nullptr}};
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(d.list_doc)},
        {Py_tp_new, reinterpret_cast<void*>(&list_new<T>)},
        {Py_tp_init, reinterpret_cast<void*>(&accept_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<TickList<T>>)},
        {Py_tp_repr, reinterpret_cast<void*>(&list_repr_slot<T>)},
        {Py_mp_length, reinterpret_cast<void*>(&list_len<T>)},
        {Py_mp_subscript, reinterpret_cast<void*>(&list_getitem<T>)},
        {Py_nb_bool, reinterpret_cast<void*>(&list_bool<T>)},
        {Py_tp_iter, reinterpret_cast<void*>(&list_iter<T>)},
        {Py_tp_methods, methods},
        {0, nullptr}};
    list_type<T> = create_type(d.list_qualname, sizeof(Object<TickList<T>>), true, slots);
  }
  add(m, d.list_name, reinterpret_cast<PyObject*>(list_type<T>));

  if (iter_type<T> == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(d.iter_doc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<TickListIter<T>>)},
        {Py_tp_iter, reinterpret_cast<void*>(&iter_self<T>)},
        {Py_tp_iternext, reinterpret_cast<void*>(&iter_next<T>)},
        {0, nullptr}};
    iter_type<T> = create_type(d.iter_qualname, sizeof(Object<TickListIter<T>>), false, slots);
  }
  add(m, d.iter_name, reinterpret_cast<PyObject*>(iter_type<T>));
}

}  // namespace vantrel_py::ticks

namespace vantrel_py {

template <class T>
nb::object make_tick_list(vantrel::columns::Ticks<T>&& ticks) {
  using namespace ticks;
  PyTypeObject* type = require_type(list_type<T>, Py<T>::desc.list_name);
  return make_instance(type, TickList<T>{std::move(ticks)});
}

template <class T>
nb::object make_tick_pylist(std::vector<T>&& rows) {
  const std::vector<T> taken = std::move(rows);
  nb::object out = nb::steal(heap_type::to_python_list(
      taken.size(),
      [](const void* ctx, std::size_t i) {
        return make_tick_object((*static_cast<const std::vector<T>*>(ctx))[i]);
      },
      &taken));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

}  // namespace vantrel_py
