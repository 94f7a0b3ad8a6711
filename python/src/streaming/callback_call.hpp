#pragma once
// The call of a streaming callback with one event, with the interpreter lock
// held: a new reference to the result, or null with the Python error set.

#include <Python.h>

namespace vantrel_py {

// Through the vectorcall protocol, with a spare slot before the argument so
// that a bound method prepends its instance in place instead of building an
// argument tuple.
inline PyObject* call_with_event(PyObject* callback, PyObject* event) noexcept {
  PyObject* args[2] = {nullptr, event};
  return PyObject_Vectorcall(callback, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

}  // namespace vantrel_py
