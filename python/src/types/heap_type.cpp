// The record-independent pieces of the hand-built classes: the type factory,
// the registration and thread-binding checks, and the sequence protocol the
// typed lists share.

#include "types/heap_type.hpp"

#include <cstdint>
#include <string>
#include <thread>

#include "module.hpp"

namespace vantrel_py::heap_type {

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

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

PyTypeObject* require_type(PyTypeObject* t, const char* name) {
  if (t == nullptr) raise(PyExc_RuntimeError, std::string("vantrel: class ") + name + " is not registered");
  return t;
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

bool to_i64(PyObject* o, std::int64_t& out) {
  PyObject* index = PyNumber_Index(o);
  if (index == nullptr) return false;
  const long long v = PyLong_AsLongLong(index);
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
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

}  // namespace vantrel_py::heap_type
