// PyRef's releases: dropped at once where the interpreter lock is held, else
// queued for the next holder of the lock (the main thread's next check of
// pending calls, or one of our own lock takers).

#include "runtime/py_ref.hpp"

#include <Python.h>

#include <mutex>
#include <utility>
#include <vector>

#include "runtime/interpreter.hpp"

namespace vantrel_py {

namespace {

struct DeferredReleases {
  std::mutex mutex;  // held only to push or swap; never while calling Python
  std::vector<PyObject*> objects;
};

DeferredReleases& deferred() {
  static auto* d = new DeferredReleases();  // leaked: used until the process ends
  return *d;
}

int drain_pending_call(void*) {
  drain_deferred_releases();
  return 0;
}

void defer_release(PyObject* obj) noexcept {
  bool first = false;
  try {
    auto& d = deferred();
    std::lock_guard lock(d.mutex);
    first = d.objects.empty();
    d.objects.push_back(obj);
  } catch (...) {
    return;  // out of memory: leak it
  }
  // The main thread runs pending calls at its next check; our own lock takers
  // drain too, so a refused registration only delays the release.
  if (first && !interpreter_finalizing()) (void)Py_AddPendingCall(&drain_pending_call, nullptr);
}

}  // namespace

PyRef PyRef::borrow(nb::handle h) noexcept {
  PyRef r;
  r.ptr_ = h.ptr();
  Py_XINCREF(r.ptr_);
  return r;
}

void PyRef::reset() noexcept {
  PyObject* p = std::exchange(ptr_, nullptr);
  if (p == nullptr || interpreter_finalizing()) return;
  if (gil_held()) {
    Py_DECREF(p);
  } else {
    defer_release(p);
  }
}

void drain_deferred_releases() noexcept {
  std::vector<PyObject*> objects;
  try {
    auto& d = deferred();
    std::lock_guard lock(d.mutex);
    if (d.objects.empty()) return;
    objects.swap(d.objects);
  } catch (...) {
    return;
  }
  for (PyObject* p : objects) Py_DECREF(p);
}

}  // namespace vantrel_py
