// BridgeError: the error fetched from the interpreter, and its exception
// object once the lock is held again.

#include "runtime/bridge_error.hpp"

#include <Python.h>

#include <utility>

namespace vantrel_py {

BridgeError BridgeError::fetch() noexcept {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return runtime_error("unknown Python error");
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  if (value == nullptr) return runtime_error("unknown Python error");
  return BridgeError(errors::PyErr::from_object(nb::steal(value)));
}

nb::object BridgeError::value() && {
  if (auto* text = std::get_if<RuntimeText>(&v_)) {
    return nb::borrow(PyExc_RuntimeError)(nb::str(text->message.data(), text->message.size()));
  }
  if (auto* err = std::get_if<errors::PyErr>(&v_)) return std::move(*err).value();
  return nb::borrow(PyExc_RuntimeError)(nb::str("unknown error"));
}

void BridgeError::raise() && {
  if (auto* err = std::get_if<errors::PyErr>(&v_)) std::move(*err).raise();
  nb::object value = std::move(*this).value();
  if (!value.is_valid()) throw nb::python_error();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
  throw nb::python_error();
}

}  // namespace vantrel_py
