#pragma once
// The blocking bridge: `run_blocking`, a synchronous Python call waiting for
// a core operation with the interpreter lock released, interruptible by
// signal handlers; and the signal checks it and the logging bridge share.
//
// Threads: the waiting thread takes the interpreter lock back only between
// slices of the wait, to run the signal handlers, and nothing here waits for
// a lock or another thread while holding the interpreter lock.

#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/delivery_depth.hpp"
#include "runtime/errors.hpp"
#include "runtime/interpreter.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_cell.hpp"
#include "util/abort_flag.hpp"
#include "util/tls_gate.hpp"

namespace vantrel_py {

namespace nb = nanobind;

class ProgressWatch;

// Runs Python's pending signal handlers, then the pending calls queued for
// this thread, before any other Python code can run here; -1 with the
// exception set when one of them raised. Needs the lock.
int check_signals() noexcept;

// Python code that the core makes the main thread run while a Python call
// waits in it (a log record, say) has no caller to raise into. Inside such a
// scope `keep()` holds the exception a signal handler has just set (taking
// it out of the interpreter); once the main thread is out of every scope,
// its next check of signals and pending calls raises it unchanged, as if the
// signal had only landed then: the check of the blocking call it waits in,
// or its eval loop when the waiting call returns. The first exception held
// wins. Needs the lock.
class SignalHold {
 public:
  SignalHold() noexcept;
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
  void keep() noexcept;
  // The same for `e`, an error a Python call inside the scope raised, when a
  // signal handler raised it there; any other error is left to the caller.
  void keep(nb::python_error& e) noexcept;
};

namespace detail {

// Test hook: each signal check waits `ms` between its exit check and taking
// the lock (0: none).
void pause_signal_checks(int ms) noexcept;

// Test hooks of SignalAbort's looks: the pace of a paced one (kSlice in the
// shipped module; returns the pace before), and how many looks have run
// their thread's check of signal handlers since the process began.
std::chrono::milliseconds pace_abort_looks(std::chrono::milliseconds pace) noexcept;
std::uint64_t abort_look_checks() noexcept;

// One wait's record of a signal-handler exception, taken between slices.
class SignalCheck {
 public:
  SignalCheck() = default;
  SignalCheck(const SignalCheck&) = delete;
  SignalCheck& operator=(const SignalCheck&) = delete;
  // The interrupt callback for vantrel::runtime::run_blocking: takes the
  // lock for each check, and parks once the exit has begun instead.
  vantrel::runtime::Interrupt interrupt();
  // One check with the lock already held, which never parks: whether a
  // handler raised, then or before.
  bool check_with_lock();
  // Each check of interrupt() then also reports to `watch` (which outlives
  // the wait), in the same hold of the lock; an exception of its reporter
  // ends the wait as a signal handler's does.
  void report_to(ProgressWatch* watch) noexcept { watch_ = watch; }
  // Restores the stored exception and throws nb::python_error; needs the lock.
  [[noreturn]] void raise();
  bool raised() const noexcept { return raised_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> raised_{false};
  ProgressWatch* watch_ = nullptr;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// Ends `watch` after its call (ProgressWatch::end), with the lock.
void end_watch(ProgressWatch& watch, bool ok);

}  // namespace detail

// For a core call that waits on this thread, the interpreter lock released,
// and looks at an abort flag between the slices of its waits (a streaming
// start's connect and login): each look runs this thread's check of signal
// handlers, at most once per slice of run_blocking's (or at every look), and
// a handler that raised sets the flag. Made and read with the lock held, on
// the thread that makes the call.
class SignalAbort {
 public:
  // `every`: each look checks, for a call whose last look must see a handler
  // run since the one before (a callback start's, just before it publishes
  // its session, so that a start that raises has delivered nothing).
  enum class Looks { paced, every };
  explicit SignalAbort(Looks looks = Looks::paced);
  SignalAbort(const SignalAbort&) = delete;
  SignalAbort& operator=(const SignalAbort&) = delete;

  // For the call; valid while this object lives.
  vantrel::util::AbortFlag flag() const noexcept { return {aborted_, check_}; }
  // After the call, with the lock: whether a handler raised, during the
  // call or in one more check now (a signal that landed after the call's
  // last look). Whatever the call started must then be undone.
  bool raised();
  // Raises what the handler raised; needs the lock.
  [[noreturn]] void raise() { signals_.raise(); }

 private:
  detail::SignalCheck signals_;
  vantrel::runtime::Interrupt interrupt_;
  std::atomic<bool> aborted_{false};
  std::chrono::steady_clock::time_point next_check_{};
  std::function<void()> check_;
};

inline constexpr std::string_view kRuntimeThreadRefusal =
    "a blocking call was made on a thread of the vantrel runtime, which would deadlock; use the *_async "
    "methods or call from another thread";

// Called with the interpreter lock held on a Python thread. Refuses inside a
// chunk handler (OrvalisError) and on a runtime thread (RuntimeError), before
// anything runs; otherwise releases the lock, makes sure RT exists, drives `op`
// on this thread and returns its value with the lock held again. A core error
// is raised as errors::to_py_err maps it; an exception of a Python signal
// handler ends the wait (the operation is cancelled and run to its end) and is
// raised unchanged. With a `watch`, the counter it shows is reported between
// the slices, from this thread, and its reporter's exception ends the wait as
// a signal handler's does; the watch is ended before the call returns or
// raises.
template <class T>
T run_blocking(asio::awaitable<std::expected<T, vantrel::error::Error>> op, ProgressWatch* watch = nullptr) {
  // Outside any fork: where a C fork's overrun is reported.
  vantrel::util::tls_gate::report_fork_overrun();
  refuse_inside_delivery_handler();
  if (vantrel::runtime::Runtime::on_runtime_thread()) detail::raise_runtime_error(std::string(kRuntimeThreadRefusal));

  detail::SignalCheck signals;
  signals.report_to(watch);
  std::optional<std::expected<T, vantrel::error::Error>> result;
  std::optional<std::string> runtime_failure;
  std::optional<errors::PyErr> error;
  std::optional<std::string> internal;
  {
    ReleasedLock released;
    try {
      auto rt = detail::ensure_runtime({});
      if (!rt) {
        runtime_failure.emplace(std::move(rt.error()));
      } else {
        register_async_runtime();
        auto interrupt = signals.interrupt();
        result.emplace(vantrel::runtime::run_blocking<T>(std::move(op), std::move(interrupt)));
        if (!signals.raised() && !result->has_value()) error.emplace(errors::to_py_err(std::move(result->error())));
      }
    } catch (const std::exception& e) {
      internal.emplace(e.what());
    } catch (...) {
      internal.emplace("unknown exception");
    }
  }
  if (watch != nullptr) {
    detail::end_watch(*watch, !signals.raised() && !runtime_failure && !internal && !error);
  }
  if (signals.raised()) signals.raise();
  if (runtime_failure) detail::raise_runtime_error(*runtime_failure);
  if (internal) detail::raise_runtime_error("internal failure of a blocking call: " + *internal);
  if (error) std::move(*error).raise();
  if constexpr (!std::is_void_v<T>) return std::move(**result);
}

}  // namespace vantrel_py
