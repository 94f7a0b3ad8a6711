#pragma once
// A run of streaming events converted ahead of their callbacks, then handed
// to the callback by a loop of Python code.
//
// Why: a C call of a Python function enters the interpreter afresh (a new
// entry frame, its locals set up from a vector, the result checked), which
// costs about as much as a small callback's own bytecode. A call from Python
// code to a Python function is pushed inline instead. So a dispatcher
// converts up to kCapacity events into their objects, then calls, once, a
// two-line Python loop that iterates the run and calls the callback with each
// object: per event the interpreter only steps the loop and pushes the
// callback's frame.
//
// What the callback sees is what it saw when called from C: the same
// objects, in the ring's order, one call each; a raise is reported through
// sys.unraisablehook with the callback's own traceback (the loop's entry is
// cut) and delivery goes on with the next event. Only the timing moves: an
// event's object is made up to kCapacity - 1 events before its call.
//
// Objects the callback kept no reference to go back to the session's cells
// as spares, so a flood allocates no event objects. A run stops calling as
// soon as the interpreter starts finalising, and in a process forked from
// inside a callback of it (where its events are the parent's); what is left
// is released.
// Everything here needs the interpreter lock, except the destructor.

#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/interpreter.hpp"
#include "streaming/callback_call.hpp"
#include "types/events.hpp"
#include "util/fork.hpp"

namespace vantrel_py {

// Told of every callback of a run that raised (after the report).
struct RaiseSink {
  void (*raised)(void* ctx) noexcept = nullptr;
  void* ctx = nullptr;
};

class EventRun {
 public:
  static constexpr std::size_t kCapacity = 64;

  EventRun() noexcept = default;
  EventRun(const EventRun&) = delete;
  EventRun& operator=(const EventRun&) = delete;
  // Without the lock too: the objects' release is then deferred.
  ~EventRun();

  // Where the run keeps the count of its events not yet handed to the
  // callback: they left the ring's slots but are still to come, as a ring
  // occupancy tells (null: nowhere).
  void count_held_in(std::atomic<std::uint64_t>* held) noexcept { held_ = held; }

  bool full() const noexcept { return size_ == kCapacity; }
  bool empty() const noexcept { return size_ == 0; }

  // Appends an event's object; the run must not be full.
  [[gnu::always_inline]] void push(nb::object&& event) noexcept {
    staged_[size_++] = event.release().ptr();
    show_held();
  }

  // Converts `event` into the run, a full run delivered first (its lock
  // turns noted on `turns`). When the conversion fails, the events staged
  // before it are delivered first; then a Python error is reported through
  // sys.unraisablehook, and any other exception leaves, for the caller to
  // report or count.
  // Inline, the failures out of line: it runs once per event.
  void stage(const vantrel::strave::events::StreamEvent& event, PyObject* callback, ContractCells& cells,
             RaiseSink sink, LockTurns& turns) {
    if (full()) turns.after_events(deliver(callback, cells, sink));
    nb::object obj;
    try {
      obj = strave_event_to_typed(event, cells);
    } catch (...) {
      stage_failed(callback, cells, sink, turns);
      return;
    }
    push(std::move(obj));
  }

  // Calls `callback` with every staged object in order and empties the run.
  // Returns the events handed to the callback.
  std::size_t deliver(PyObject* callback, ContractCells& cells, RaiseSink sink) noexcept;

  // The cursor's view of the run (iteration by the Python loop).
  [[gnu::always_inline]] PyObject* next_for_loop() noexcept {
    if (next_ == size_ || !may_call()) return nullptr;
    PyObject* obj = staged_[next_++];
    Py_INCREF(obj);
    show_held();
    return obj;
  }

 private:
  [[gnu::always_inline]] bool may_call() const noexcept {
    return !interpreter_finalizing() && !vantrel::util::fork::inherited(born_);
  }
  [[gnu::always_inline]] void show_held() noexcept {
    if (held_ != nullptr) held_->store(size_ - next_, std::memory_order_relaxed);
  }
  // Inside the catch of a failed conversion: delivers the events staged
  // before it, then reports a Python error, or rethrows any other exception.
  [[gnu::noinline]] void stage_failed(PyObject* callback, ContractCells& cells, RaiseSink sink, LockTurns& turns);
  bool ensure_cursor() noexcept;
  void report_raised() noexcept;
  void recycle(ContractCells& cells) noexcept;

  std::array<PyObject*, kCapacity> staged_{};
  std::size_t size_ = 0;
  std::size_t next_ = 0;
  // The iterator object the loop walks: one per run holder, reused while
  // nothing else kept it.
  PyObject* cursor_ = nullptr;
  std::atomic<std::uint64_t>* held_ = nullptr;
  const vantrel::util::fork::Generation born_ = vantrel::util::fork::generation();
};

}  // namespace vantrel_py
