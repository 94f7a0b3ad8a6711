#pragma once
// The cycle collector's slots of a bound type that holds Python objects, as
// one set of trampolines: each looks past an instance not yet (or no longer)
// constructed, and a finaliser leaves the raised exception as it found it.
//
//   PyType_Slot kSlots[] = {gc_slots::traverse<T>(), gc_slots::clear<T, &T::drop_refs>(),
//                           gc_slots::finalize<T, &T::collect>(), {0, nullptr}};
//
// T::traverse(visit, arg) visits what the instance holds; the clear and the
// finaliser are members of T that take nothing and throw nothing. A type
// whose one Python reference is an nb::object member shows it with
// gc_slots::traverse_field<T, &T::member>().

#include <Python.h>
#include <nanobind/nanobind.h>

namespace vantrel_py::gc_slots {

namespace detail {

template <class T>
int traverse_of(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nanobind::inst_ready(self)) return 0;
  return nanobind::inst_ptr<T>(self)->traverse(visit, arg);
}

template <class T, auto Field>
int traverse_field_of(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nanobind::inst_ready(self)) return 0;
  Py_VISIT((nanobind::inst_ptr<T>(self)->*Field).ptr());
  return 0;
}

template <class T, auto Clear>
int clear_of(PyObject* self) {
  if (nanobind::inst_ready(self)) (nanobind::inst_ptr<T>(self)->*Clear)();
  return 0;
}

template <class T, auto Finalize>
void finalize_of(PyObject* self) {
  if (!nanobind::inst_ready(self)) return;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  (nanobind::inst_ptr<T>(self)->*Finalize)();
  PyErr_Restore(type, value, traceback);
}

}  // namespace detail

template <class T>
constexpr PyType_Slot traverse() noexcept {
  return {Py_tp_traverse, reinterpret_cast<void*>(&detail::traverse_of<T>)};
}

template <class T, auto Field>
constexpr PyType_Slot traverse_field() noexcept {
  return {Py_tp_traverse, reinterpret_cast<void*>(&detail::traverse_field_of<T, Field>)};
}

template <class T, auto Clear>
constexpr PyType_Slot clear() noexcept {
  return {Py_tp_clear, reinterpret_cast<void*>(&detail::clear_of<T, Clear>)};
}

template <class T, auto Finalize>
constexpr PyType_Slot finalize() noexcept {
  return {Py_tp_finalize, reinterpret_cast<void*>(&detail::finalize_of<T, Finalize>)};
}

}  // namespace vantrel_py::gc_slots
