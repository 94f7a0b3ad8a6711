// `vantrel._CallStop`, and the check that the blocking bridge makes of the
// stops its thread waits under.

#include "runtime/call_stop.hpp"

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <vector>

namespace vantrel_py {

namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

// The stops the thread waits under, innermost last. They hold the flags
// only, which the Python objects share: the thread's end frees them without
// touching a Python object, with or without the interpreter lock.
thread_local std::vector<Flag> t_stops;

class CallStop {
 public:
  void set() noexcept { flag_->store(true, std::memory_order_release); }
  bool is_set() const noexcept { return flag_->load(std::memory_order_acquire); }
  // One stop may be waited under on many threads at once, and on one thread
  // within itself: each thread keeps its own entries.
  void enter() { t_stops.push_back(flag_); }
  void exit() noexcept {
    const auto innermost = std::find(t_stops.rbegin(), t_stops.rend(), flag_);
    if (innermost != t_stops.rend()) t_stops.erase(std::next(innermost).base());
  }

 private:
  Flag flag_ = std::make_shared<std::atomic<bool>>(false);
};

constexpr const char* kCallStopDoc =
    "A stop for blocking calls made on threads other than the main one, where no signal handler ends them. "
    "Each blocking call of a thread inside `with stop:` ends within a slice of its wait (20 ms) once "
    "`stop.set()` is called, from any thread: its request is cancelled, and the call raises "
    "asyncio.CancelledError, as its awaitable form does when cancelled. A call that starts under a stop "
    "set already ends so at its first slice.";

}  // namespace

bool call_stop::raise_if_stopped() noexcept {
  const bool stopped =
      std::any_of(t_stops.begin(), t_stops.end(), [](const Flag& f) { return f->load(std::memory_order_acquire); });
  if (!stopped) return false;
  // Where asyncio cannot be had (an interpreter on its way out), the error
  // that says why stands in for it: the call ends either way.
  if (PyObject* asyncio = PyImport_ImportModule("asyncio"); asyncio != nullptr) {
    PyObject* cancelled = PyObject_GetAttrString(asyncio, "CancelledError");
    Py_DECREF(asyncio);
    if (cancelled != nullptr) {
      PyErr_SetString(cancelled, "the call was stopped");
      Py_DECREF(cancelled);
    }
  }
  return true;
}

void register_call_stop_class(nb::module_ m) {
  // A second module object of the same process (a re-import) shares the type.
  if (nb::handle made = nb::type<CallStop>(); made.is_valid()) {
    m.attr("_CallStop") = made;
    return;
  }
  nb::class_<CallStop>(m, "_CallStop", kCallStopDoc)
      .def(nb::init<>())
      .def("set", &CallStop::set, nb::sig("def set(self) -> None"),
           "Ends the blocking calls waiting under this stop, and those that start under it later.")
      .def("is_set", &CallStop::is_set, nb::sig("def is_set(self) -> bool"))
      .def(
          "__enter__",
          [](nb::handle self) {
            nb::cast<CallStop&>(self).enter();
            return nb::borrow(self);
          },
          nb::sig("def __enter__(self) -> _CallStop"))
      .def(
          "__exit__", [](CallStop& self, nb::args) { self.exit(); },
          nb::sig("def __exit__(self, *args: object) -> None"));
}

}  // namespace vantrel_py
