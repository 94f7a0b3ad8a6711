// The asynchronous bridge: the blocking-pool tasks that run a road's Python
// work, the delivery of its outcome to the loop, and the test module's
// forced failures of a conversion.

#include "runtime/async_bridge.hpp"

#include <Python.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include <stdexcept>

#include "runtime/blocking_bridge.hpp"
#include "runtime/errors.hpp"
#include "runtime/interpreter.hpp"
#include "runtime/runtime_cell.hpp"
#include "runtime/shard_task.hpp"
#include "testing/testing.hpp"

namespace vantrel_py {

namespace testing_hooks {

namespace {
std::mutex g_fail_mutex;
ConversionFailure g_fail_kind = ConversionFailure::None;
std::string g_fail_text;
// Read on every delivery: an atomic, not the mutex above.
std::atomic<DeliveryFailure> g_delivery_failure{DeliveryFailure::None};
}  // namespace

void fail_next_delivery(DeliveryFailure kind) { g_delivery_failure.store(kind, std::memory_order_release); }

void fail_next_conversion(ConversionFailure kind, std::string text) {
  std::lock_guard lock(g_fail_mutex);
  g_fail_kind = kind;
  g_fail_text = std::move(text);
}

}  // namespace testing_hooks

namespace async_runtime {

namespace {

// A job that did not run its Python work because the runtime (or a test)
// cancelled it.
struct JobCancelled {};

}  // namespace

std::string BlockingTaskFailure::text() const {
  if (kind == Kind::Cancelled) return fmt::format("task {} was cancelled", task_id);
  return panic_text.value_or(std::string());
}

BridgeError blocking_task_join_error(BlockingTaskFailure failure, std::string_view panic_label,
                                     std::string_view join_label) {
  try {
    if (failure.kind == BlockingTaskFailure::Kind::Cancelled) {
      return BridgeError::runtime_error(fmt::format("{}: {}", join_label, failure.text()));
    }
    std::string_view detail = failure.panic_text ? std::string_view(*failure.panic_text) : panic_label;
    return BridgeError::runtime_error(fmt::format("{}: {}", panic_label, detail));
  } catch (...) {
    return BridgeError::runtime_error(std::string(panic_label));
  }
}

void capture_join_error(HandlerErrorSlot& slot, BlockingTaskFailure failure) {
  std::string message;
  if (failure.kind == BlockingTaskFailure::Kind::Cancelled) {
    message = fmt::format("stream handler task did not complete: {}", failure.text());
  } else {
    message = failure.panic_text.value_or("stream handler panicked");
  }
  std::lock_guard lock(slot.mutex);
  if (slot.error) return;
  slot.error.emplace(BridgeError::runtime_error(std::move(message)));
}

namespace detail {

void consume_test_failure(std::uint64_t task_id) {
  using testing_hooks::ConversionFailure;
  ConversionFailure kind;
  std::string text;
  {
    std::lock_guard lock(testing_hooks::g_fail_mutex);
    kind = std::exchange(testing_hooks::g_fail_kind, ConversionFailure::None);
    text = std::move(testing_hooks::g_fail_text);
  }
  (void)task_id;
  switch (kind) {
    case ConversionFailure::None: return;
    case ConversionFailure::TextPanic: throw std::runtime_error(text);
    case ConversionFailure::OtherPanic: throw 42;
    case ConversionFailure::Cancelled: throw JobCancelled{};
  }
}

}  // namespace detail

namespace {

using JobResult = std::expected<RoadOutcome, BlockingTaskFailure>;

// A blocking thread serves one Python task after another: it keeps its
// interpreter thread state for its life, so that each taking of the lock is
// a hand-over instead of a thread state made and destroyed per task. Made
// on the thread's first Python task, never once finalisation began.
void keep_thread_state() noexcept { thread_local KeepThreadState keep; }

// The Python work of one task on the blocking pool: `job` run with the
// interpreter lock, which `gil` still holds on return when it was taken, so
// that the caller can go on with it (a delivery) without handing it over.
JobResult run_python_job(std::uint64_t id, PythonJob& job, std::optional<GilAcquire>& gil) {
  try {
    detail::consume_test_failure(id);
  } catch (const JobCancelled&) {
    return JobResult(std::unexpect, BlockingTaskFailure{BlockingTaskFailure::Kind::Cancelled, std::nullopt, id});
  } catch (const std::exception& e) {
    return JobResult(std::unexpect, BlockingTaskFailure{BlockingTaskFailure::Kind::Panic, std::string(e.what()), id});
  } catch (...) {
    return JobResult(std::unexpect, BlockingTaskFailure{BlockingTaskFailure::Kind::Panic, std::nullopt, id});
  }
  keep_thread_state();
  gil.emplace();
  if (!gil->acquired()) {
    // Finalising: no Python work may start; nobody will read the result.
    return JobResult(std::unexpect, BlockingTaskFailure{BlockingTaskFailure::Kind::Cancelled, std::nullopt, id});
  }
  try {
    PythonJob local = std::move(job);
    nb::object value = local();
    return RoadOutcome{PyRef(std::move(value))};
  } catch (nb::python_error& e) {
    e.restore();
    return RoadOutcome{BridgeError::fetch()};
  } catch (const std::exception& e) {
    return JobResult(std::unexpect, BlockingTaskFailure{BlockingTaskFailure::Kind::Panic, std::string(e.what()), id});
  } catch (...) {
    return JobResult(std::unexpect, BlockingTaskFailure{BlockingTaskFailure::Kind::Panic, std::nullopt, id});
  }
}

// Maps a core error to the Python exception it raises; the job's outcome is
// always an error.
PythonJob error_job(vantrel::error::Error error) {
  return [error = std::move(error)]() mutable -> nb::object {
    errors::PyErr err = errors::to_py_err(std::move(error));
    nb::object value = std::move(err).value();
    // The outcome is an error either way: return the exception object marked
    // as such by raising it here.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
    throw nb::python_error();
  };
}

}  // namespace

asio::awaitable<std::expected<RoadOutcome, BlockingTaskFailure>> run_python_on_blocking_pool(PythonJob job) {
  using Result = JobResult;
  const std::uint64_t id = vantrel::runtime::detail::next_task_id();
  auto task = [id, job = std::move(job)]() mutable -> Result {
    std::optional<GilAcquire> gil;
    return run_python_job(id, job, gil);
  };
  auto& rt = *vantrel_py::detail::built_runtime();
  auto waited = co_await rt.spawn_blocking(std::move(task));
  if (!waited) {
    co_return Result(std::unexpect, BlockingTaskFailure{BlockingTaskFailure::Kind::Cancelled, std::nullopt, id});
  }
  co_return std::move(*waited);
}

asio::awaitable<RoadOutcome> convert_error_on_blocking_pool(vantrel::error::Error error) {
  auto converted = co_await run_python_on_blocking_pool(error_job(std::move(error)));
  if (!converted) {
    co_return RoadOutcome{blocking_task_join_error(std::move(converted.error()), "error conversion task panicked",
                                                   "error conversion task join failed")};
  }
  co_return std::move(*converted);
}

namespace detail {

namespace {

// The function the loop calls to complete a future: skipped when the future
// is already done (cancelled meanwhile).
nb::handle complete_function() {
  static PyObject* fn = nullptr;  // leaked: lives as long as the interpreter
  if (fn == nullptr) {
    nb::object f = nb::cpp_function(
        [](nb::handle future, bool ok, nb::handle value) {
          if (nb::cast<bool>(future.attr("done")())) return;
          if (ok) {
            future.attr("set_result")(value);
          } else {
            future.attr("set_exception")(value);
          }
        },
        nb::arg("future"), nb::arg("ok"), nb::arg("value").none(), nb::name("_vantrel_complete"));
    fn = f.release().ptr();
  }
  return nb::handle(fn);
}

PyObject* g_asyncio = nullptr;
PyObject* g_contextvars = nullptr;

nb::handle lazy_module(PyObject*& cell, const char* name) {
  if (cell == nullptr) cell = nb::module_::import_(name).release().ptr();
  return nb::handle(cell);
}

void deliver_with_gil(Road& road, RoadOutcome outcome) {
  try {
    nb::handle future = road.future.get();
    if (nb::cast<bool>(future.attr("done")())) return;  // cancelled: the outcome is released
    bool ok = std::holds_alternative<PyRef>(outcome.v);
    nb::object value;
    if (ok) {
      value = std::move(std::get<PyRef>(outcome.v)).take();
      if (!value.is_valid()) value = nb::none();
    } else {
      value = std::move(std::get<BridgeError>(outcome.v)).value();
    }
    nb::handle loop = road.loop.get();
    nb::object schedule = loop.attr("call_soon_threadsafe");
    nb::dict kwargs;
    if (road.context) kwargs["context"] = road.context.get();
    schedule(complete_function(), future, ok, value, **kwargs);
  } catch (nb::python_error& e) {
    // A closed loop, say: print it once, as an unhandled error would be.
    e.restore();
    PyErr_PrintEx(0);
  } catch (...) {
  }
}

}  // namespace

std::pair<std::shared_ptr<Road>, nb::object> open_road() {
  nb::handle asyncio = lazy_module(g_asyncio, "asyncio");
  nb::object loop = asyncio.attr("get_running_loop")();
  auto& rt = runtime();
  nb::object context = lazy_module(g_contextvars, "contextvars").attr("copy_context")();
  nb::object future = loop.attr("create_future")();

  auto road = std::make_shared<Road>(asio::make_strand(asio::any_io_executor(rt.executor())));
  road->loop = PyRef(loop);
  road->context = PyRef(context);
  road->future = PyRef::borrow(future);

  std::weak_ptr<Road> weak = road;
  nb::object on_done = nb::cpp_function(
      [weak](nb::handle f) {
        if (!nb::cast<bool>(f.attr("cancelled")())) return;
        auto r = weak.lock();
        if (!r) return;
        if (r->cancelled.exchange(true, std::memory_order_acq_rel)) return;
        try {
          asio::post(r->strand, [r] {
            if (!r->finished) r->signal.emit(asio::cancellation_type::terminal);
          });
        } catch (...) {
          // Allocation failure only: the road then runs to its end and its
          // outcome is released at delivery.
        }
      },
      nb::name("_vantrel_on_done"));
  future.attr("add_done_callback")(on_done);
  return {std::move(road), std::move(future)};
}

namespace {

// What a delivery task produces once on the blocking pool: the outcome to
// hand to the loop. It may take the interpreter lock into `gil` for its own
// Python work; the delivery then goes on in the same hold.
using Produce = std::move_only_function<RoadOutcome(std::optional<GilAcquire>& gil)>;

// The blocking pool that takes a road's delivery: none when the runtime was
// never built or the test module made this one fail.
vantrel::runtime::Runtime* delivery_runtime() {
  using testing_hooks::DeliveryFailure;
  DeliveryFailure kind = DeliveryFailure::None;
  if (testing_hooks::g_delivery_failure.load(std::memory_order_relaxed) != DeliveryFailure::None) {
    kind = testing_hooks::g_delivery_failure.exchange(DeliveryFailure::None, std::memory_order_acq_rel);
  }
  switch (kind) {
    case DeliveryFailure::None: break;
    case DeliveryFailure::NoRuntime: return nullptr;
    case DeliveryFailure::SpawnThrows: throw std::runtime_error("the test module refused the task");
  }
  return vantrel_py::detail::built_runtime();
}

// The blocking pool could not take the delivery: the future is resolved with
// the core error from this thread instead, which then takes the interpreter
// lock itself, so that the awaiting coroutine never waits for ever. Only an
// allocation failure or a runtime that was never built leads here.
void deliver_in_place(Road& road, vantrel::error::Error error) noexcept {
  if (road.cancelled.load(std::memory_order_acquire)) return;
  RoadOutcome outcome{BridgeError(errors::to_py_err(std::move(error)))};
  GilAcquire gil;
  if (!gil.acquired()) return;  // finalising: the references are leaked with everything else
  deliver_with_gil(road, std::move(outcome));
  outcome = RoadOutcome{};
}

std::string failure_text(std::exception_ptr e) noexcept {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    try {
      return ex.what();
    } catch (...) {
    }
  } catch (...) {
  }
  return "unknown exception";
}

vantrel::error::Error not_handed_over(std::string_view why) noexcept {
  try {
    return vantrel::error::Error::config_internal(
        fmt::format("asynchronous bridge could not hand the outcome to the blocking pool: {}", why));
  } catch (...) {
    return vantrel::error::Error::config_internal(std::string());
  }
}

vantrel::error::Error task_failed(std::exception_ptr e) noexcept {
  try {
    return vantrel::error::Error::config_internal("asynchronous bridge task panicked: " + failure_text(e));
  } catch (...) {
    return vantrel::error::Error::config_internal(std::string());
  }
}

// The one road from a worker to the loop: one blocking-pool task that skips a
// cancelled road, produces the outcome and completes the future in the same
// hold of the interpreter lock. When the task cannot be started, the core
// error resolves the future in place.
void hand_to_loop(std::shared_ptr<Road> road, Produce produce) noexcept {
  std::exception_ptr failed;
  try {
    auto* rt = delivery_runtime();
    if (rt == nullptr) {
      deliver_in_place(*road, not_handed_over("the runtime is not built"));
      return;
    }
    rt->post_blocking(
        [road, produce = std::move(produce)]() mutable noexcept {
          // Cancelled meanwhile: the value is dropped unconverted.
          if (road->cancelled.load(std::memory_order_acquire)) return;
          try {
            std::optional<GilAcquire> gil;
            RoadOutcome outcome = produce(gil);
            // Not taken when there was no Python work, or it failed before it.
            if (!gil) {
              keep_thread_state();
              gil.emplace();
            }
            if (!gil->acquired()) {
              // Finalising: the outcome's references are leaked with everything else.
              return;
            }
            deliver_with_gil(*road, std::move(outcome));
            outcome = RoadOutcome{};
          } catch (...) {
            deliver_in_place(*road, task_failed(std::current_exception()));
          }
        });
    return;
  } catch (...) {
    failed = std::current_exception();
  }
  deliver_in_place(*road, not_handed_over(failure_text(failed)));
}

}  // namespace

void deliver(std::shared_ptr<Road> road, RoadOutcome outcome) noexcept {
  try {
    hand_to_loop(road, [outcome = std::move(outcome)](std::optional<GilAcquire>&) mutable { return std::move(outcome); });
  } catch (...) {
    deliver_in_place(*road, not_handed_over("out of memory"));
  }
}

void convert_then_deliver(std::shared_ptr<Road> road, PythonJob job, ConversionLabels labels) noexcept {
  try {
    const std::uint64_t id = vantrel::runtime::detail::next_task_id();
    hand_to_loop(road, [id, job = std::move(job), labels](std::optional<GilAcquire>& gil) mutable -> RoadOutcome {
      JobResult converted = run_python_job(id, job, gil);
      if (converted) return std::move(*converted);
      return RoadOutcome{blocking_task_join_error(std::move(converted.error()), labels.panic, labels.join)};
    });
  } catch (...) {
    deliver_in_place(*road, not_handed_over("out of memory"));
  }
}

void convert_error_then_deliver(std::shared_ptr<Road> road, vantrel::error::Error error) noexcept {
  PythonJob job;
  try {
    job = error_job(std::move(error));
  } catch (...) {
    deliver_in_place(*road, not_handed_over("out of memory"));
    return;
  }
  convert_then_deliver(std::move(road), std::move(job),
                       {"error conversion task panicked", "error conversion task join failed"});
}

RoadOutcome road_panicked(std::exception_ptr e) noexcept {
  try {
    return RoadOutcome{BridgeError::runtime_error("asynchronous bridge task panicked: " + failure_text(e))};
  } catch (...) {
    return RoadOutcome{BridgeError::runtime_error(std::string())};
  }
}

}  // namespace detail

nb::object resolved_awaitable(nb::object value) {
  return resolve_on_pool([value = PyRef(std::move(value))]() mutable { return std::move(value).take(); });
}

}  // namespace async_runtime

}  // namespace vantrel_py

// ---------------------------------------------------------------------------
// vantrel._testing: fail the next conversion task, report the worker count


namespace vantrel_py::testing {

void add_bridge_functions(nb::module_ t) {
  t.def(
      "fail_next_conversion",
      [](std::string_view kind, std::string text) {
        using testing_hooks::ConversionFailure;
        ConversionFailure k;
        if (kind == "text_panic") {
          k = ConversionFailure::TextPanic;
        } else if (kind == "other_panic") {
          k = ConversionFailure::OtherPanic;
        } else if (kind == "cancelled") {
          k = ConversionFailure::Cancelled;
        } else {
          throw nb::value_error(
              fmt::format("unknown failure kind '{}'; expected text_panic, other_panic or cancelled", kind).c_str());
        }
        testing_hooks::fail_next_conversion(k, std::move(text));
      },
      nb::arg("kind"), nb::arg("text") = "",
      "Make the next conversion task on the blocking pool (of a value or of an error) fail: 'text_panic' "
      "(with `text`), 'other_panic' (a payload that is not text) or 'cancelled'.");
  t.def(
      "fail_next_delivery",
      [](std::string_view kind) {
        using testing_hooks::DeliveryFailure;
        DeliveryFailure k;
        if (kind == "no_runtime") {
          k = DeliveryFailure::NoRuntime;
        } else if (kind == "spawn_throws") {
          k = DeliveryFailure::SpawnThrows;
        } else {
          throw nb::value_error(
              fmt::format("unknown failure kind '{}'; expected no_runtime or spawn_throws", kind).c_str());
        }
        testing_hooks::fail_next_delivery(k);
      },
      nb::arg("kind"),
      "Make the next hand-over of an asynchronous call's outcome to the blocking pool fail: 'no_runtime' (as "
      "if no runtime were built) or 'spawn_throws' (as if starting the task threw).");
  t.def(
      "pause_signal_checks", [](int ms) { detail::pause_signal_checks(ms); }, nb::arg("ms"),
      "From now on, each signal check of a blocking call waits `ms` milliseconds between its exit check and "
      "taking the interpreter lock: the window a waiting thread may be in when the interpreter starts to exit.");
  t.def(
      "pause_lock_returns", [](int ms) { pause_lock_returns(ms); }, nb::arg("ms"),
      "From now on, each thread that let go of the interpreter lock (a blocking call, a read of a streaming "
      "client) waits `ms` milliseconds between its exit check and taking it back: the window a returning thread "
      "may be in when the interpreter starts to exit.");
  t.def(
      "worker_count",
      []() -> nb::object {
        auto* rt = detail::built_runtime();
        if (rt == nullptr) return nb::none();
        return nb::int_(rt->worker_count());
      },
      "The worker count of the process runtime, or None while it has not been built.");
}

}  // namespace vantrel_py::testing
