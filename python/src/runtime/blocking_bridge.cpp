// The blocking bridge's signal handling: the checks between slices of a
// wait, and the exceptions of signal handlers held for the main thread.

#include "runtime/blocking_bridge.hpp"
#include "runtime/call_stop.hpp"
#include "runtime/progress_bridge.hpp"

#include <Python.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel_py {

namespace {

// The exception of a signal handler held for the main thread's next check;
// read and written with the interpreter lock held.
PyObject* g_held_type = nullptr;
PyObject* g_held_value = nullptr;
PyObject* g_held_traceback = nullptr;
thread_local int t_signal_holds = 0;  // SignalHold scopes open on this thread

// A pending call, so run by the main thread at its next check, with the lock.
int raise_held(void*) {
  if (t_signal_holds > 0 || g_held_type == nullptr) return 0;  // the scope re-arms it
  PyErr_Restore(std::exchange(g_held_type, nullptr), std::exchange(g_held_value, nullptr),
                std::exchange(g_held_traceback, nullptr));
  return -1;
}

}  // namespace

SignalHold::SignalHold() noexcept { ++t_signal_holds; }

SignalHold::~SignalHold() {
  // A refused registration leaves the exception held for the next scope's.
  if (--t_signal_holds == 0 && g_held_type != nullptr) (void)Py_AddPendingCall(&raise_held, nullptr);
}

void SignalHold::keep() noexcept {
  if (g_held_type != nullptr) {
    PyErr_Clear();
    return;
  }
  PyErr_Fetch(&g_held_type, &g_held_value, &g_held_traceback);
}

namespace {

// Whether a signal handler raised `e`: Python runs a handler wherever the
// main thread happens to be, so one can land inside a scope's own Python
// calls. A handler written in Python leaves its own frame on the traceback.
// The default Ctrl-C handler is C code: its KeyboardInterrupt starts where
// the main thread was when the handler ran, not at a raise statement (one
// that a logging handler raises itself stays a logging error).
bool raised_by_a_signal_handler(const nb::python_error& e) noexcept {
  try {
    nb::module_ signal = nb::module_::import_("signal");
    nb::object getsignal = signal.attr("getsignal");
    std::vector<nb::object> handlers;
    for (nb::handle signum : signal.attr("valid_signals")()) {
      nb::object handler = getsignal(signum);
      nb::object code = nb::getattr(nb::getattr(handler, "__func__", handler), "__code__", nb::none());
      if (!code.is_none()) handlers.push_back(std::move(code));
    }
    nb::object innermost;
    for (nb::object tb = e.traceback(); tb.is_valid() && !tb.is_none(); tb = tb.attr("tb_next")) {
      nb::object code = tb.attr("tb_frame").attr("f_code");
      for (const nb::object& handler : handlers) {
        if (handler.is(code)) return true;
      }
      innermost = tb;
    }
    if (!e.matches(PyExc_KeyboardInterrupt) || !innermost.is_valid()) return false;
    if (!getsignal(nb::int_(SIGINT)).is(signal.attr("default_int_handler"))) return false;
    nb::object opmap = nb::module_::import_("opcode").attr("opmap");
    nb::object op = innermost.attr("tb_frame").attr("f_code").attr("co_code")[innermost.attr("tb_lasti")];
    return !op.equal(opmap["RAISE_VARARGS"]) && !op.equal(opmap["RERAISE"]);
  } catch (nb::python_error&) {
    // Not judged: dropped as the scope's own error.
  }
  return false;
}

}  // namespace

void SignalHold::keep(nb::python_error& e) noexcept {
  if (!raised_by_a_signal_handler(e)) return;
  e.restore();
  keep();
}

int check_signals() noexcept {
  // From Python 3.12 on, PyErr_CheckSignals first runs a collection that has
  // fallen due, and a finaliser it runs would run a pending handler there and
  // only report what it raised. Py_MakePendingCalls runs the handlers before
  // anything else.
  if (Py_MakePendingCalls() < 0) return -1;
  return PyErr_CheckSignals();
}

namespace detail {

namespace {

std::atomic<int> g_signal_check_pause_ms{0};
std::atomic<std::chrono::milliseconds::rep> g_abort_look_pace_ms{vantrel::runtime::kSlice.count()};
std::atomic<std::uint64_t> g_abort_look_checks{0};

// The interpreter ends a thread that asks for the lock once it is
// finalising, by unwinding its stack (a forced unwind, through the core's
// frames, whose catch-alls would swallow it and abort the process). A thread
// that passed the exit check just before the atexit hook ran meets that
// here: it stays parked instead, as it would have had it checked a moment
// later. The unwind is never let go of, so the process exits with the
// thread asleep.
PyGILState_STATE ensure_lock_or_park() {
  return or_park_at_exit([] { return PyGILState_Ensure(); });
}

}  // namespace

void pause_signal_checks(int ms) noexcept { g_signal_check_pause_ms.store(ms, std::memory_order_relaxed); }

std::chrono::milliseconds pace_abort_looks(std::chrono::milliseconds pace) noexcept {
  return std::chrono::milliseconds(g_abort_look_pace_ms.exchange(pace.count(), std::memory_order_relaxed));
}

std::uint64_t abort_look_checks() noexcept { return g_abort_look_checks.load(std::memory_order_relaxed); }

vantrel::runtime::Interrupt SignalCheck::interrupt() {
  return [this]() -> std::optional<vantrel::error::Error> {
    if (raised_.load(std::memory_order_acquire)) return std::nullopt;
    bool raised = false;
    {
      // A daemon thread still waiting here at exit would be killed by the
      // interpreter if it took the lock now; it stays out of the way
      // instead. One that passed this check as the exit began is waited
      // for by the exit hook, so it never asks for the lock of an
      // interpreter already torn down (which crashes the process).
      const LockTakerScope announced;
      if (!announced.entered()) park_for_exit();
      if (const int pause = g_signal_check_pause_ms.load(std::memory_order_relaxed); pause > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      }
      PyGILState_STATE state = ensure_lock_or_park();
      raised = check_with_lock();
      PyGILState_Release(state);
    }
    if (raised) return vantrel::error::Error::config_internal("interrupted by a Python signal handler");
    return std::nullopt;
  };
}

bool SignalCheck::check_with_lock() {
  if (raised_.load(std::memory_order_acquire)) return true;
  if (check_signals() < 0 || call_stop::raise_if_stopped() || (watch_ != nullptr && !watch_->report())) {
    PyErr_Fetch(&type_, &value_, &traceback_);
    raised_.store(true, std::memory_order_release);
  }
  return raised_.load(std::memory_order_acquire);
}

void end_watch(ProgressWatch& watch, bool ok) { watch.end(ok); }

void SignalCheck::raise() {
  PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr), std::exchange(traceback_, nullptr));
  raised_.store(false, std::memory_order_release);
  throw nb::python_error();
}

}  // namespace detail

SignalAbort::SignalAbort(Looks looks)
    : interrupt_(signals_.interrupt()), check_([this, looks] {
        if (looks == Looks::paced) {
          const auto now = std::chrono::steady_clock::now();
          if (now < next_check_) return;
          next_check_ = now + std::chrono::milliseconds(detail::g_abort_look_pace_ms.load(std::memory_order_relaxed));
        }
        detail::g_abort_look_checks.fetch_add(1, std::memory_order_relaxed);
        if (interrupt_()) aborted_.store(true, std::memory_order_release);
      }) {}

// The lock is held here: parking now, should the exit have begun, would
// keep it from the exiting thread for good. A thread that took it back once
// the exit began runs this last check and goes on; it parks at its next
// wait without the lock.
bool SignalAbort::raised() { return signals_.check_with_lock(); }

}  // namespace vantrel_py
