#pragma once
// The kit of the module's hand-built CPython classes (the tick classes, their
// lists and iterators, StringList, the streaming events, ContractRef): final,
// immutable heap types made from type slots, each object holding one C++
// value inline after its header. An object costs one allocation and no
// nanobind registry entry, a getter costs no function object, and CPython
// gives its own text signatures and attribute errors.
//
// Everything here needs the interpreter lock; what fails raises
// nb::python_error with the interpreter's exception pending.

#include <nanobind/nanobind.h>
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace vantrel_py::heap_type {

namespace nb = nanobind;

// A Python object holding a V inline.
template <class V>
struct Object {
  PyObject_HEAD
  V value;
};

template <class V>
V& value_in(PyObject* self) noexcept {
  return reinterpret_cast<Object<V>*>(self)->value;
}

// Where an object's V starts, for a member table (Py_tp_members) that names
// a field of V by its offset in the object.
template <class V>
constexpr Py_ssize_t value_offset() noexcept {
  static_assert(std::is_standard_layout_v<Object<V>>, "an offset in the object needs a standard layout");
  return static_cast<Py_ssize_t>(offsetof(Object<V>, value));
}

// A member that reads a PyObject* field of the object and cannot be set or
// deleted. The interpreter reads such a member inline, with no call: the
// form for an attribute read per event.
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr int kObjectMember = Py_T_OBJECT_EX;
inline constexpr int kReadOnlyMember = Py_READONLY;
#else
inline constexpr int kObjectMember = T_OBJECT_EX;
inline constexpr int kReadOnlyMember = READONLY;
#endif

// Makes an instance of `type` holding `value` (moved).
template <class V>
nb::object make_instance(PyTypeObject* type, V&& value) {
  using U = std::decay_t<V>;
  PyObject* o = PyObject_New(PyObject, type);
  if (o == nullptr) throw nb::python_error();
  static_assert(std::is_nothrow_move_constructible_v<U>);
  new (&reinterpret_cast<Object<U>*>(o)->value) U(std::forward<V>(value));
  return nb::steal(o);
}

// Makes an instance of `type` holding a value-initialised V, built in the
// object itself: no temporary to move in, for objects made by the million.
template <class V>
nb::object make_instance(PyTypeObject* type) {
  PyObject* o = PyObject_New(PyObject, type);
  if (o == nullptr) throw nb::python_error();
  static_assert(std::is_nothrow_default_constructible_v<V>);
  new (&reinterpret_cast<Object<V>*>(o)->value) V();
  return nb::steal(o);
}

// The Py_tp_dealloc slot of a class whose objects hold a V.
template <class V>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Object<V>*>(self)->value.~V();
  PyObject_Free(self);
  Py_DECREF(type);
}

// A final, immutable heap type, kept for the process. `instantiable` false:
// calling the class raises TypeError.
PyTypeObject* create_type(const char* qualname, int basicsize, bool instantiable, PyType_Slot* slots);

// Raises the built-in exception `type` with `message`.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// A class object is registered before any object of it is made: `t`, or
// RuntimeError naming the class `name`.
PyTypeObject* require_type(PyTypeObject* t, const char* name);

// The thread binding of an iterator, whose cursor advances without a lock:
// RuntimeError when it is used on another thread than `owner`; a drop on
// another thread is reported through sys.unraisablehook (keeping the
// exception in flight, if any). `unsendable` names the class
// ("vantrel::StringListIter").
void check_owner(std::thread::id owner, const char* unsendable);
void report_foreign_drop(const char* unsendable) noexcept;

// ---- The sequence protocol the typed lists share.

// The integer of `o` through __index__ (a row index, an integer attribute);
// false with the interpreter's error pending (TypeError, OverflowError).
bool to_i64(PyObject* o, std::int64_t& out);

// A mapping key: true for a slice (start, step, count set); otherwise the
// checked row index (IndexError naming `list_name` when out of range).
struct Selection {
  Py_ssize_t start = 0, step = 1, count = 0;
};
bool resolve_key(const char* list_name, PyObject* key, std::size_t len, Selection& sel, std::size_t& index);

// A new list of `n` objects, item i made by make(ctx, i); nullptr with the
// Python error set when one cannot be made.
PyObject* to_python_list(std::size_t n, nb::object (*make)(const void*, std::size_t), const void* ctx);

}  // namespace vantrel_py::heap_type
