#pragma once
// The asynchronous bridge: `resolve_then_convert`, an asyncio future
// completed by a core operation, whose result is converted into Python
// objects on the loop's own thread; and the road it travels (the future,
// its loop and context, the cancellation from Python to the core).
//
// Threads: a worker that finishes a road leaves it in its loop's inbox
// (runtime/loop_inbox.hpp) without the interpreter lock, and the loop's
// thread, which holds the lock already, converts and completes it. A loop
// that takes no inbox (a proactor loop), or whose inbox retired, is served
// by the blocking pool instead: it takes the lock around the conversion and
// hands the completion over with call_soon_threadsafe. Worker threads take
// the lock only to resolve a future with the core error when neither way
// can take its delivery; nothing here waits for a lock or another thread
// while holding the interpreter lock. Every outcome reaches its future.

#include <nanobind/nanobind.h>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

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

#include "error.hpp"
#include "runtime/bridge_error.hpp"
#include "runtime/py_ref.hpp"
#include "runtime/strand.hpp"
#include "util/fork.hpp"

namespace vantrel_py {

namespace nb = nanobind;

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

struct LoopInbox;

// The shared state of one awaitable. In a forked child, a road the parent
// opened is the parent's: its strand and its operation belong to the
// parent's runtime, whose threads the child does not have and whose locks
// one of them may have held at the fork. The child never posts to it nor
// destroys it (open_road makes it so).
struct Road {
  explicit Road(vantrel::runtime::Strand s) : strand(std::move(s)) {}
  PyRef loop;    // let go, with the future, when the outcome is delivered
  PyRef future;
  PyRef cancel_hook;  // the future's done callback that cancels the operation
  std::shared_ptr<LoopInbox> inbox;  // the loop's, set by open_road; null: the blocking pool's way
  vantrel::runtime::Strand strand;
  asio::cancellation_signal signal;  // emitted on `strand` only
  std::atomic<bool> cancelled{false};
  bool finished = false;  // `strand` only
  const vantrel::util::fork::Generation born = vantrel::util::fork::generation();
};

// Marks the road cancelled and emits the cancellation on its strand, once
// (only marks it, in a forked child of its maker); needs no lock.
void cancel_road(const std::shared_ptr<Road>& road) noexcept;

// Creates the asyncio future on the running loop (raises when none runs),
// hooks its cancellation and finds the loop's inbox (made on first use);
// needs the lock. Builds RT with the default settings when it is still empty.
std::pair<std::shared_ptr<Road>, nb::object> open_road();
// Hands the outcome to the loop (not awaited). These three never leave the
// future pending: when neither the inbox nor the blocking pool can take the
// delivery, the core error resolves it from the calling thread.
void deliver(std::shared_ptr<Road> road, RoadOutcome outcome) noexcept;
// What a failed conversion task reports: "<panic>: <detail>" for a panic,
// "<join>: task N was cancelled" for a cancelled one.
struct ConversionLabels {
  std::string_view panic;
  std::string_view join;
};
// Leaves the road in its loop's inbox, whose reader runs `job` on the
// loop's thread and completes the future in the same turn (not awaited):
// one wake-up of the loop serves every road that finished meanwhile, in the
// order they finished. Without an inbox, deliveries queue for one
// blocking-pool pass at a time, which takes all that wait once it holds
// the lock, runs their jobs and schedules each loop's completions with one
// call_soon_threadsafe.
void convert_then_deliver(std::shared_ptr<Road> road, PythonJob job, ConversionLabels labels) noexcept;
// The same for a core error, mapped by errors::to_py_err.
void convert_error_then_deliver(std::shared_ptr<Road> road, vantrel::error::Error error) noexcept;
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
    convert_then_deliver(std::move(road), std::move(job), {"convert closure panicked", "convert task join failed"});
  } else {
    auto error = std::move(result->error());
    result.reset();
    convert_error_then_deliver(std::move(road), std::move(error));
  }
}

}  // namespace detail

// The core side's references of a pending road (its future and loop), for
// the Python object that stands for whatever will complete the road to show
// to the cycle collector: a task awaiting the future is held by the future's
// callbacks alone, so while the road holds the future unseen, a cycle through
// the task is never collected. The road's references change only with the
// interpreter lock held, and so do these.
class PendingRoad {
 public:
  PendingRoad() noexcept = default;
  explicit PendingRoad(std::shared_ptr<detail::Road> road) noexcept : road_(std::move(road)) {}

  // Visits the future and the loop while the road holds them, until the
  // program starts to exit.
  int traverse(visitproc visit, void* arg) const noexcept;
  // Cancels the road's operation and lets its future and loop go now: its
  // outcome is then dropped undelivered, so nothing touches the future again.
  void let_go() noexcept;
  bool is(const PendingRoad& other) const noexcept { return road_ == other.road_; }

 private:
  std::shared_ptr<detail::Road> road_;
};

// resolve_then_convert, with the road that completes the future.
template <class T, class Convert>
std::pair<nb::object, PendingRoad> resolve_then_convert_pending(
    asio::awaitable<std::expected<T, vantrel::error::Error>> op, Convert convert) {
  auto [road, future] = detail::open_road();
  asio::co_spawn(road->strand, detail::drive_road<T, Convert>(road, std::move(op), std::move(convert)),
                 asio::bind_cancellation_slot(road->signal.slot(), detail::RoadEnd{road}));
  return {std::move(future), PendingRoad(std::move(road))};
}

// Called with the interpreter lock held on the event loop's thread. Returns an
// asyncio future of the running loop (without one, the error of
// get_running_loop is raised and `op` is dropped unstarted). `op` runs on RT;
// its value is converted by `convert(T&&) -> nb::object` (`convert()` when T is
// void) on the loop's thread (the blocking pool's, for a loop without an
// inbox) with the lock held; a core error is mapped there by
// errors::to_py_err. Cancelling the future cancels `op`; an outcome
// produced after that is dropped.
template <class T, class Convert>
nb::object resolve_then_convert(asio::awaitable<std::expected<T, vantrel::error::Error>> op, Convert convert) {
  return resolve_then_convert_pending<T>(std::move(op), std::move(convert)).first;
}

namespace detail {
// Runs `job` on the blocking pool unless the road was cancelled first, and
// hands its outcome to the loop.
asio::awaitable<void> drive_pool_road(std::shared_ptr<Road> road, PythonJob job);
}  // namespace detail

// An asyncio future resolved by `convert() -> nb::object`, run on the
// blocking pool with the lock held, with no core operation before it: for
// work the loop's thread must not wait for itself (a close and its drain).
// Only its outcome goes through the loop's inbox.
template <class Convert>
nb::object resolve_on_pool(Convert convert) {
  auto [road, future] = detail::open_road();
  PythonJob job = [convert = std::move(convert)]() mutable -> nb::object { return convert(); };
  asio::co_spawn(road->strand, detail::drive_pool_road(road, std::move(job)),
                 asio::bind_cancellation_slot(road->signal.slot(), detail::RoadEnd{road}));
  return std::move(future);
}

// An awaitable resolving to `value` once the loop runs it (an `__aenter__`,
// say). The value is held as a PyRef: a cancelled road drops it on a thread
// without the interpreter lock.
nb::object resolved_awaitable(nb::object value);

}  // namespace async_runtime

using async_runtime::PendingRoad;
using async_runtime::resolve_on_pool;
using async_runtime::resolve_then_convert;
using async_runtime::resolve_then_convert_pending;
using async_runtime::resolved_awaitable;

namespace testing_hooks {
// Kinds of forced failure for the next conversion task.
enum class ConversionFailure : std::uint8_t { None, TextPanic, OtherPanic, Cancelled };
void fail_next_conversion(ConversionFailure kind, std::string text);
// Kinds of forced failure for the next hand-over of a road's outcome to the
// blocking pool: as if no runtime were built, or as if starting the task threw.
enum class DeliveryFailure : std::uint8_t { None, NoRuntime, SpawnThrows };
void fail_next_delivery(DeliveryFailure kind);
}  // namespace testing_hooks

}  // namespace vantrel_py
