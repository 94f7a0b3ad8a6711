#pragma once
// The bridges between Python and the core's runtime:
// - the process-wide runtime cell (`RT`) and how it is first built;
// - `run_blocking`: a synchronous Python call waiting for a core operation
//   with the interpreter lock released, interruptible by signal handlers;
// - `resolve_then_convert`: an asyncio future completed by a core operation,
//   whose result is converted into Python objects on the blocking pool;
// - `PyRef`: a reference to a Python object that core-side state may drop on
//   any thread;
// - the interpreter-finalisation flag that every foreign thread checks before
//   it takes the interpreter lock.
//
// Threads: worker threads never take the interpreter lock on these roads; the
// blocking pool takes it only around Python work; nothing here waits for a
// lock or another thread while holding the interpreter lock.

#include <nanobind/nanobind.h>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "config/runtime.hpp"
#include "error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/errors.hpp"
#include "runtime/runtime.hpp"

namespace vantrel_py {

namespace nb = nanobind;

// ---------------------------------------------------------------------------
// Interpreter lifetime

// True once the interpreter has started finalising (set by an `atexit` hook).
// From then on no runtime, blocking-pool or streaming thread may take the
// interpreter lock: Python work they would do is dropped instead.
bool interpreter_finalizing() noexcept;
// Registers the `atexit` hook; idempotent; needs the interpreter lock. Never
// raises (the import must not fail because of it).
void install_finalization_hook() noexcept;

// Live streaming sessions register how to stop them at exit: the atexit hook
// sets the finalising flag and then runs every registered stop (it must not
// block, join or take a core lock that a streaming thread holds while it waits
// for the interpreter lock; it runs without the interpreter lock and may hold
// no Python reference). Once no other thread is inside a GilAcquire any more,
// the hook runs every `release`, with the interpreter lock: it drops what the
// session holds of Python (its callback, whose globals would otherwise
// outlive the interpreter), while the interpreter can still collect it. Both
// are skipped when a thread stays inside Python beyond the hook's bound. The
// registration returns a key for `remove_exit_stop`; both are thread-safe.
std::uint64_t add_exit_stop(std::function<void()> stop, std::function<void()> release = {});
void remove_exit_stop(std::uint64_t key) noexcept;

// True once the atexit hook has run, on every thread but the one that ran it
// (which goes on to finalise the interpreter): such a thread, waiting without
// the interpreter lock, must never take it again, or the interpreter would
// end it in the middle of native frames.
bool must_not_touch_python() noexcept;
// Parks the calling thread until the process exits.
[[noreturn]] void park_for_exit() noexcept;

// True when the calling thread holds the interpreter lock.
bool gil_held() noexcept;

// Takes the interpreter lock on a thread that may not hold it (re-entrant),
// unless the interpreter is finalising or not running: check `acquired()`.
class GilAcquire {
 public:
  GilAcquire() noexcept;
  ~GilAcquire();
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;
  bool acquired() const noexcept { return acquired_; }

 private:
  bool acquired_ = false;
  int state_ = 0;  // PyGILState_STATE
};

// Keeps the calling thread's interpreter thread state for the guard's life,
// so that each GilAcquire on it is a plain hand-over of the lock instead of a
// thread state made and destroyed per acquisition (the streaming dispatchers
// take the lock once per drain pass). Takes the lock only around its own
// start and end; after finalisation began it leaves the thread state to the
// interpreter's teardown.
class KeepThreadState {
 public:
  KeepThreadState() noexcept;
  ~KeepThreadState();
  KeepThreadState(const KeepThreadState&) = delete;
  KeepThreadState& operator=(const KeepThreadState&) = delete;

 private:
  int state_ = 0;  // PyGILState_STATE
  bool held_ = false;
};

// ---------------------------------------------------------------------------
// PyRef: an owned reference to a Python object that may be dropped on a thread
// without the interpreter lock. Such a release is queued and performed by the
// next holder of the lock; after finalisation began the reference is leaked.
// Creating, reading and taking need the lock.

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

// ---------------------------------------------------------------------------
// The runtime cell RT

// The process-wide runtime, built from the default settings when RT is empty.
// Needs the interpreter lock (released while the runtime is built); raises
// RuntimeError when the runtime cannot be built, leaving RT empty.
vantrel::runtime::Runtime& runtime();
// The same, building from `config` when RT is empty; a later configuration
// changes nothing. Same lock rule and failure.
vantrel::runtime::Runtime& runtime_from_config(const vantrel::config::runtime::RuntimeConfig& config);
// Once per process: makes RT the runtime the asyncio bridge runs on.
void register_async_runtime() noexcept;

namespace detail {
// The runtime without touching Python: RT, or the text of the build failure.
std::expected<vantrel::runtime::Runtime*, std::string> ensure_runtime(
    const vantrel::config::runtime::RuntimeConfig& config) noexcept;
// Raises RuntimeError with `message`; needs the lock.
[[noreturn]] void raise_runtime_error(const std::string& message);
}  // namespace detail

// ---------------------------------------------------------------------------
// Delivery-handler depth

// This thread's count of Python chunk handlers being run (0 outside them).
std::uint32_t& delivery_handler_depth() noexcept;
// Raises OrvalisError with the refusal text when this thread is inside a
// chunk handler; needs the lock.
void refuse_inside_delivery_handler();

// Raises the depth around one handler call, lowering it on every way out.
class DeliveryDepthScope {
 public:
  DeliveryDepthScope() noexcept { ++delivery_handler_depth(); }
  ~DeliveryDepthScope() {
    auto& d = delivery_handler_depth();
    if (d != 0) --d;
  }
  DeliveryDepthScope(const DeliveryDepthScope&) = delete;
  DeliveryDepthScope& operator=(const DeliveryDepthScope&) = delete;
};

inline constexpr std::string_view kDeliveryHandlerRefusal =
    "a synchronous market-data call was made from inside a Python streaming delivery handler, which would "
    "deadlock; issue the request from a background thread instead (a second client on the delivery thread is "
    "rejected the same way)";
inline constexpr std::string_view kRuntimeThreadRefusal =
    "a blocking call was made on a thread of the vantrel runtime, which would deadlock; use the *_async "
    "methods or call from another thread";

// ---------------------------------------------------------------------------
// A Python error that can be kept and moved without the interpreter lock:
// either the module's mapping (errors::PyErr) or a builtin RuntimeError
// known only by its text.

class BridgeError {
 public:
  BridgeError(errors::PyErr err) noexcept : v_(std::move(err)) {}
  static BridgeError runtime_error(std::string message) noexcept {
    BridgeError e;
    e.v_ = RuntimeText{std::move(message)};
    return e;
  }
  // The exception currently set in the interpreter (cleared); needs the lock.
  static BridgeError fetch() noexcept;

  // Needs the lock.
  nb::object value() &&;
  [[noreturn]] void raise() &&;

 private:
  struct RuntimeText {
    std::string message;
  };
  BridgeError() noexcept = default;
  std::variant<std::monostate, errors::PyErr, RuntimeText> v_;
};

// ---------------------------------------------------------------------------
// Blocking bridge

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

// One wait's record of a signal-handler exception, taken between slices.
class SignalCheck {
 public:
  SignalCheck() = default;
  SignalCheck(const SignalCheck&) = delete;
  SignalCheck& operator=(const SignalCheck&) = delete;
  // The interrupt callback for vantrel::runtime::run_blocking.
  vantrel::runtime::Interrupt interrupt();
  // Restores the stored exception and throws nb::python_error; needs the lock.
  [[noreturn]] void raise();
  bool raised() const noexcept { return raised_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> raised_{false};
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// Everything run_blocking does with the lock released, for an erased operation.
struct WaitResult {
  std::optional<std::string> runtime_failure;
  std::optional<errors::PyErr> error;
};

}  // namespace detail

// Called with the interpreter lock held on a Python thread. Refuses inside a
// chunk handler (OrvalisError) and on a runtime thread (RuntimeError), before
// anything runs; otherwise releases the lock, makes sure RT exists, drives `op`
// on this thread and returns its value with the lock held again. A core error
// is raised as errors::to_py_err maps it; an exception of a Python signal
// handler ends the wait (the operation is cancelled and run to its end) and is
// raised unchanged.
template <class T>
T run_blocking(asio::awaitable<std::expected<T, vantrel::error::Error>> op) {
  refuse_inside_delivery_handler();
  if (vantrel::runtime::Runtime::on_runtime_thread()) detail::raise_runtime_error(std::string(kRuntimeThreadRefusal));

  detail::SignalCheck signals;
  std::optional<std::expected<T, vantrel::error::Error>> result;
  std::optional<std::string> runtime_failure;
  std::optional<errors::PyErr> error;
  std::optional<std::string> internal;
  {
    nb::gil_scoped_release released;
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
    // Leaving this block takes the lock back: not once the process exits.
    if (must_not_touch_python()) park_for_exit();
  }
  if (signals.raised()) signals.raise();
  if (runtime_failure) detail::raise_runtime_error(*runtime_failure);
  if (internal) detail::raise_runtime_error("internal failure of a blocking call: " + *internal);
  if (error) std::move(*error).raise();
  if constexpr (!std::is_void_v<T>) return std::move(**result);
}

// ---------------------------------------------------------------------------
// Asynchronous bridge

namespace async_runtime {

// Why awaiting a blocking-pool task gave no result.
struct BlockingTaskFailure {
  enum class Kind : std::uint8_t { Panic, Cancelled };
  Kind kind = Kind::Panic;
  std::optional<std::string> panic_text;  // Panic: the payload when it was text
  std::uint64_t task_id = 0;              // Cancelled: the runtime's task id
  // "task {} was cancelled" for a cancellation, the payload text for a panic.
  std::string text() const;
};

// A RuntimeError "<label>: <detail>": the panic text (or the panic label when
// the payload is not text), or "task {} was cancelled". Needs no lock.
BridgeError blocking_task_join_error(BlockingTaskFailure failure, std::string_view panic_label,
                                     std::string_view join_label);

// The handler-error slot of one stream_async call.
struct HandlerErrorSlot {
  std::mutex mutex;  // held for one store, test or take; never while waiting for the interpreter lock
  std::optional<BridgeError> error;
};
using HandlerErrorSlotPtr = std::shared_ptr<HandlerErrorSlot>;

// Records a failed handler task unless the slot already holds an error. Needs no lock.
void capture_join_error(HandlerErrorSlot& slot, BlockingTaskFailure failure);

// What a road delivers: a Python object or a Python error.
struct RoadOutcome {
  std::variant<PyRef, BridgeError> v;
};

// Runs `job` on the blocking pool with the interpreter lock held. An exception
// escaping it other than nb::python_error is a panic; nb::python_error becomes
// the outcome's error. Awaiting yields the failure when the task panicked or
// was cancelled.
using PythonJob = std::move_only_function<nb::object()>;
asio::awaitable<std::expected<RoadOutcome, BlockingTaskFailure>> run_python_on_blocking_pool(PythonJob job);

// Maps a core error on the blocking pool; the outcome is always an error.
asio::awaitable<RoadOutcome> convert_error_on_blocking_pool(vantrel::error::Error error);

namespace detail {

// The shared state of one awaitable.
struct Road {
  explicit Road(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  PyRef loop;
  PyRef future;
  PyRef context;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted on `strand` only
  std::atomic<bool> cancelled{false};
  bool finished = false;  // `strand` only
};

// Creates the asyncio future on the running loop (raises when none runs) and
// hooks its cancellation; needs the lock.
// Builds RT with the default settings when it is still empty.
std::pair<std::shared_ptr<Road>, nb::object> open_road();
// Hands the outcome to the loop from the blocking pool (not awaited).
void deliver(std::shared_ptr<Road> road, RoadOutcome outcome) noexcept;
// The outcome for a road task that failed unexpectedly.
RoadOutcome road_panicked(std::exception_ptr e) noexcept;
// Applies a "fail the next conversion" request of the test module, if any.
void consume_test_failure(std::uint64_t task_id);

struct RoadEnd {
  std::shared_ptr<Road> road;
  void operator()(std::exception_ptr e) noexcept {
    if (e && !road->cancelled.load(std::memory_order_acquire)) deliver(road, road_panicked(e));
  }
};

template <class T, class Convert>
asio::awaitable<void> drive_road(std::shared_ptr<Road> road, asio::awaitable<std::expected<T, vantrel::error::Error>> op,
                                 Convert convert) {
  struct Finish {
    Road* r;
    ~Finish() { r->finished = true; }
  } finish{road.get()};

  std::optional<std::expected<T, vantrel::error::Error>> result;
  {
    auto local = std::move(op);
    try {
      auto r = co_await std::move(local);
      result.emplace(std::move(r));
    } catch (...) {
      if (road->cancelled.load(std::memory_order_acquire)) co_return;
      throw;
    }
  }
  if (road->cancelled.load(std::memory_order_acquire)) co_return;

  RoadOutcome outcome;
  if (result->has_value()) {
    PythonJob job;
    if constexpr (std::is_void_v<T>) {
      job = [convert = std::move(convert)]() mutable -> nb::object { return std::move(convert)(); };
    } else {
      job = [value = std::move(**result), convert = std::move(convert)]() mutable -> nb::object {
        return std::move(convert)(std::move(value));
      };
    }
    result.reset();
    auto converted = co_await run_python_on_blocking_pool(std::move(job));
    if (converted) {
      outcome = std::move(*converted);
    } else {
      outcome.v = blocking_task_join_error(std::move(converted.error()), "convert closure panicked",
                                           "convert task join failed");
    }
  } else {
    auto error = std::move(result->error());
    result.reset();
    outcome = co_await convert_error_on_blocking_pool(std::move(error));
  }
  if (road->cancelled.load(std::memory_order_acquire)) co_return;
  deliver(std::move(road), std::move(outcome));
}

}  // namespace detail

// Called with the interpreter lock held on the event loop's thread. Returns an
// asyncio future of the running loop (without one, the error of
// get_running_loop is raised and `op` is dropped unstarted). `op` runs on RT;
// its value is converted by `convert(T&&) -> nb::object` (`convert()` when T is
// void) on the blocking pool
// with the lock held; a core error is mapped there by errors::to_py_err.
// Cancelling the future cancels `op`; an outcome produced after that is dropped.
template <class T, class Convert>
nb::object resolve_then_convert(asio::awaitable<std::expected<T, vantrel::error::Error>> op, Convert convert) {
  auto [road, future] = detail::open_road();
  asio::co_spawn(road->strand, detail::drive_road<T, Convert>(road, std::move(op), std::move(convert)),
                 asio::bind_cancellation_slot(road->signal.slot(), detail::RoadEnd{road}));
  return future;
}

// An asyncio future resolved by `convert() -> nb::object`, run on the
// blocking pool with the lock held, with no core operation before it: for
// work the loop's thread must not wait for itself (a close and its drain).
template <class Convert>
nb::object resolve_on_pool(Convert convert) {
  return resolve_then_convert<bool>(
      []() -> asio::awaitable<std::expected<bool, vantrel::error::Error>> { co_return true; }(),
      [convert = std::move(convert)](bool) mutable -> nb::object { return convert(); });
}

// An awaitable resolving to `value` once the loop runs it (an `__aenter__`,
// say). The value is held as a PyRef: a cancelled road drops it on a thread
// without the interpreter lock.
nb::object resolved_awaitable(nb::object value);

}  // namespace async_runtime

using async_runtime::resolve_on_pool;
using async_runtime::resolve_then_convert;
using async_runtime::resolved_awaitable;

namespace testing_hooks {
// Kinds of forced failure for the next conversion task.
enum class ConversionFailure : std::uint8_t { None, TextPanic, OtherPanic, Cancelled };
void fail_next_conversion(ConversionFailure kind, std::string text);
}  // namespace testing_hooks

}  // namespace vantrel_py
