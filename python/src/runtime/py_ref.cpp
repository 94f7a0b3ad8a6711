// PyRef's releases: dropped at once where the interpreter lock is held, else
// queued for the next holder of the lock (the main thread's next check of
// pending calls, or one of our own lock takers).

#include "runtime/py_ref.hpp"

#include <Python.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/interpreter.hpp"
#include "util/fork.hpp"

namespace vantrel_py {

namespace {

struct DeferredReleases {
  std::mutex mutex;  // held only to push or swap; never while calling Python
  std::vector<PyObject*> objects;
  // Whether `objects` may hold something: every taker of the interpreter
  // lock drains, and nearly always finds nothing, so it looks here first
  // rather than taking the mutex. Set under the mutex after a push, cleared
  // under it by the drain that swaps the list out.
  std::atomic<bool> pending{false};
};

DeferredReleases& deferred() {
  static auto* d = [] {
    auto* made = new DeferredReleases();  // leaked: used until the process ends
    // A forked child starts with none: a thread of the parent may have held
    // the lock halfway through a push, and what the parent had deferred
    // stays with the parent's copy of the objects (leaked in the child).
    vantrel::util::fork::renew_in_child(*made);
    return made;
  }();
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
    d.pending.store(true, std::memory_order_release);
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
    // A release deferred concurrently with this look is drained by the next
    // taker, or by the pending call its push registered.
    if (!d.pending.load(std::memory_order_acquire)) return;
    std::lock_guard lock(d.mutex);
    d.pending.store(false, std::memory_order_relaxed);
    if (d.objects.empty()) return;
    objects.swap(d.objects);
  } catch (...) {
    return;
  }
  for (PyObject* p : objects) Py_DECREF(p);
}

}  // namespace vantrel_py
