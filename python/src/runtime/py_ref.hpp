#pragma once
// PyRef: an owned reference to a Python object that may be dropped on a thread
// without the interpreter lock. Such a release is queued and performed by the
// next holder of the lock; after finalisation began the reference is leaked.
// Creating, reading and taking need the lock.

#include <nanobind/nanobind.h>

#include <utility>

namespace vantrel_py {

namespace nb = nanobind;

class PyRef {
 public:
  PyRef() noexcept = default;
  explicit PyRef(nb::object obj) noexcept : ptr_(obj.release().ptr()) {}
  static PyRef borrow(nb::handle h) noexcept;

  PyRef(PyRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  nb::handle get() const noexcept { return nb::handle(ptr_); }
  // A new strong reference (the PyRef keeps its own); needs the lock.
  nb::object object() const noexcept { return nb::borrow(nb::handle(ptr_)); }
  // Hands the reference over; needs the lock.
  nb::object take() && noexcept { return nb::steal(nb::handle(std::exchange(ptr_, nullptr))); }
  // Drops the reference now when the lock is held here, else defers it.
  void reset() noexcept;
  // Drops the reference now, although finalisation began: for an exit
  // release (see add_exit_stop), which holds the lock while no other thread
  // may read this reference any more.
  void release_at_exit() noexcept { Py_XDECREF(std::exchange(ptr_, nullptr)); }

 private:
  PyObject* ptr_ = nullptr;
};

// Performs queued releases; needs the interpreter lock.
void drain_deferred_releases() noexcept;

}  // namespace vantrel_py
