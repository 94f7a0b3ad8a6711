#pragma once
// The call of a streaming callback with one event, with the interpreter lock
// held (a new reference to the result, or null with the Python error set),
// and the turns a delivery pass gives other threads at the lock.

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "runtime/interpreter.hpp"

namespace vantrel_py {

// Through the vectorcall protocol, with a spare slot before the argument so
// that a bound method prepends its instance in place instead of building an
// argument tuple.
inline PyObject* call_with_event(PyObject* callback, PyObject* event) noexcept {
  PyObject* args[2] = {nullptr, event};
  return PyObject_Vectorcall(callback, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// A dispatcher holds the interpreter lock for a whole drain pass, which in a
// flood is a full ring. A callback of Python code lets the lock go by itself
// when another thread asks for it, but a callback that runs no bytecode (a
// builtin, a C method) never does: every kEventsPerTurn events the pass lets
// waiting threads (other Python threads, the main thread's Ctrl-C) have the
// lock. With nobody waiting a turn is an uncontended hand-over, a few
// hundred nanoseconds per thousand events.
class LockTurns {
 public:
  static constexpr std::uint32_t kEventsPerTurn = 1024;

  // After each delivered event, with the lock held by the pass's GilAcquire.
  void after_event() noexcept { after_events(1); }
  // After `n` events delivered in a run.
  void after_events(std::size_t n) noexcept {
    since_turn_ += static_cast<std::uint32_t>(n);
    if (since_turn_ < kEventsPerTurn) return;
    since_turn_ = 0;
    let_waiters_take_lock();
  }

 private:
  std::uint32_t since_turn_ = 0;
};

}  // namespace vantrel_py
