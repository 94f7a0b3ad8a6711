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

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/blocking_bridge.hpp"
#include "runtime/errors.hpp"
#include "runtime/interpreter.hpp"
#include "runtime/loop_inbox.hpp"
#include "runtime/runtime_cell.hpp"
#include "runtime/shard_task.hpp"
#include "testing/testing.hpp"
#include "types/heap_type.hpp"
#include "util/fork.hpp"
#include "util/tls_gate.hpp"

namespace vantrel_py {

namespace testing_hooks {

namespace {
std::mutex g_fail_mutex;
ConversionFailure g_fail_kind = ConversionFailure::None;
std::string g_fail_text;
[[maybe_unused]] const bool g_fail_mutex_renewed = (vantrel::util::fork::renew_in_child(g_fail_mutex), true);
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

// The Python work of one task on the blocking pool: `job` run on a thread
// that holds the interpreter lock.
JobResult run_python_job_locked(std::uint64_t id, PythonJob& job) {
  try {
    detail::consume_test_failure(id);
  } catch (const JobCancelled&) {
    return JobResult(std::unexpect, BlockingTaskFailure{BlockingTaskFailure::Kind::Cancelled, std::nullopt, id});
  } catch (const std::exception& e) {
    return JobResult(std::unexpect, BlockingTaskFailure{BlockingTaskFailure::Kind::Panic, std::string(e.what()), id});
  } catch (...) {
    return JobResult(std::unexpect, BlockingTaskFailure{BlockingTaskFailure::Kind::Panic, std::nullopt, id});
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
    keep_thread_state();
    GilAcquire gil;
    if (!gil.acquired()) {
      // Finalising: no Python work may start; nobody will read the result.
      return Result(std::unexpect, BlockingTaskFailure{BlockingTaskFailure::Kind::Cancelled, std::nullopt, id});
    }
    return run_python_job_locked(id, job);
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

// Names the bridge looks up on every call: made once, kept for the life of
// the interpreter.
struct Names {
  PyObject* done;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* call_soon_threadsafe;
  PyObject* create_future;
  PyObject* add_done_callback;
  PyObject* remove_done_callback;
  PyObject* cancelled;
};

const Names& names() {
  static const Names n = [] {
    auto intern = [](const char* s) {
      PyObject* o = PyUnicode_InternFromString(s);
      if (o == nullptr) throw nb::python_error();
      return o;
    };
    return Names{intern("done"),          intern("set_result"),        intern("set_exception"),
                 intern("call_soon_threadsafe"), intern("create_future"), intern("add_done_callback"),
                 intern("remove_done_callback"), intern("cancelled")};
  }();
  return n;
}

// A loop's and a future's methods may run Python code (create_future and
// call_soon are written in Python), where a daemon thread may meet the
// interpreter's end.
nb::object call_method(nb::handle self, PyObject* name) {
  PyObject* r = or_park_at_exit([&] { return PyObject_CallMethodObjArgs(self.ptr(), name, nullptr); });
  if (r == nullptr) throw nb::python_error();
  return nb::steal(r);
}

nb::object call_method(nb::handle self, PyObject* name, nb::handle arg) {
  PyObject* r = or_park_at_exit([&] { return PyObject_CallMethodObjArgs(self.ptr(), name, arg.ptr(), nullptr); });
  if (r == nullptr) throw nb::python_error();
  return nb::steal(r);
}

bool is_true(nb::handle value) {
  int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw nb::python_error();
  return t != 0;
}

// Completes one future on its loop's thread, unless it is already done
// (cancelled meanwhile).
void complete_one(nb::handle future, bool ok, nb::handle value) {
  const Names& n = names();
  if (is_true(call_method(future, n.done))) return;
  call_method(future, ok ? n.set_result : n.set_exception, value);
}

// The function the loop calls to complete one future (a delivery made on its
// own, when a batch could not be scheduled).
nb::handle complete_function() {
  static PyObject* fn = nullptr;  // leaked: lives as long as the interpreter
  if (fn == nullptr) {
    nb::object f = nb::cpp_function(
        [](nb::handle future, bool ok, nb::handle value) { complete_one(future, ok, value); }, nb::arg("future"),
        nb::arg("ok"), nb::arg("value").none(), nb::name("_vantrel_complete"));
    fn = f.release().ptr();
  }
  return nb::handle(fn);
}

// The function the loop calls to complete the futures of one batch, a flat
// list of (future, ok, value) triples, in the order they finished. A future
// that fails to complete does not keep the others pending: the first such
// error is raised once all have been tried, for the loop to report.
nb::handle complete_batch_function() {
  static PyObject* fn = nullptr;  // leaked: lives as long as the interpreter
  if (fn == nullptr) {
    nb::object f = nb::cpp_function(
        [](nb::list entries) {
          std::optional<nb::python_error> first;
          const std::size_t n = nb::len(entries);
          for (std::size_t i = 0; i + 2 < n; i += 3) {
            PyObject* list = entries.ptr();
            nb::handle future(PyList_GetItem(list, static_cast<Py_ssize_t>(i)));
            nb::handle ok(PyList_GetItem(list, static_cast<Py_ssize_t>(i + 1)));
            nb::handle value(PyList_GetItem(list, static_cast<Py_ssize_t>(i + 2)));
            try {
              complete_one(future, ok.ptr() == Py_True, value);
            } catch (nb::python_error& e) {
              if (!first) first.emplace(std::move(e));
            }
          }
          if (first) throw std::move(*first);
        },
        nb::arg("entries"), nb::name("_vantrel_complete_batch"));
    fn = f.release().ptr();
  }
  return nb::handle(fn);
}

PyObject* g_asyncio = nullptr;
PyObject* g_get_running_loop = nullptr;

nb::handle get_running_loop_function() {
  if (g_get_running_loop == nullptr) {
    if (g_asyncio == nullptr) g_asyncio = nb::module_::import_("asyncio").release().ptr();
    nb::object f = nb::handle(g_asyncio).attr("get_running_loop");
    g_get_running_loop = f.release().ptr();
  }
  return nb::handle(g_get_running_loop);
}

// The future, ok flag and value of a road's outcome; the road lets go of its
// Python references here, with the lock held, rather than wherever its last
// owner drops it.
struct Completion {
  nb::object loop;
  nb::object future;
  bool ok = false;
  nb::object value;
  nb::object cancel_hook;
};

std::optional<Completion> completion_of(Road& road, RoadOutcome outcome) {
  if (!road.future) return std::nullopt;  // delivered already
  Completion c;
  c.ok = std::holds_alternative<PyRef>(outcome.v);
  if (c.ok) {
    c.value = std::move(std::get<PyRef>(outcome.v)).take();
    if (!c.value.is_valid()) c.value = nb::none();
  } else {
    c.value = std::move(std::get<BridgeError>(outcome.v)).value();
  }
  c.future = std::move(road.future).take();
  c.loop = std::move(road.loop).take();
  c.cancel_hook = std::move(road.cancel_hook).take();
  return c;
}

// Schedules one completion on its loop on its own.
void schedule_one(const Completion& c) {
  try {
    if (is_true(call_method(c.future, names().done))) return;  // cancelled: the outcome is released
    PyObject* r = PyObject_CallMethodObjArgs(c.loop.ptr(), names().call_soon_threadsafe, complete_function().ptr(),
                                             c.future.ptr(), c.ok ? Py_True : Py_False, c.value.ptr(), nullptr);
    if (r == nullptr) throw nb::python_error();
    Py_DECREF(r);
  } catch (nb::python_error& e) {
    // A closed loop, say: print it once, as an unhandled error would be.
    e.restore();
    PyErr_PrintEx(0);
  } catch (...) {
  }
}

void deliver_with_gil(Road& road, RoadOutcome outcome) {
  try {
    auto c = completion_of(road, std::move(outcome));
    if (c) schedule_one(*c);
  } catch (nb::python_error& e) {
    e.restore();
    PyErr_PrintEx(0);
  } catch (...) {
  }
}

// The completions of one pass for one loop, handed to it with one
// call_soon_threadsafe: one wake-up of the loop for all of them.
struct LoopBatch {
  nb::object loop;
  std::vector<Completion> completions;
};

void schedule_batch(LoopBatch& batch) {
  if (batch.completions.size() == 1) {
    schedule_one(batch.completions.front());
    return;
  }
  try {
    nb::list entries;
    for (const Completion& c : batch.completions) {
      entries.append(c.future);
      entries.append(nb::bool_(c.ok));
      entries.append(c.value);
    }
    PyObject* r = PyObject_CallMethodObjArgs(batch.loop.ptr(), names().call_soon_threadsafe,
                                             complete_batch_function().ptr(), entries.ptr(), nullptr);
    if (r == nullptr) throw nb::python_error();
    Py_DECREF(r);
    return;
  } catch (nb::python_error&) {
    // A closed loop, say: each delivery then fails on its own and prints
    // once, as it would have alone.
  } catch (...) {
  }
  for (const Completion& c : batch.completions) schedule_one(c);
}

}  // namespace

namespace {

// The done callback of a road's future: when the future was cancelled, it
// marks the road and emits the cancellation on its strand. It holds the road
// weakly, in a plain object made per road (cheaper to make than a bound
// function).
using CancelHook = std::weak_ptr<Road>;

PyObject* cancel_hook_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* f = nullptr;
  if ((kwargs != nullptr && PyDict_Size(kwargs) != 0) || !PyArg_UnpackTuple(args, "_vantrel_on_done", 1, 1, &f)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "_vantrel_on_done takes one positional argument");
    return nullptr;
  }
  try {
    if (!is_true(call_method(nb::handle(f), names().cancelled))) Py_RETURN_NONE;
    if (auto r = heap_type::value_in<CancelHook>(self).lock()) cancel_road(r);
    Py_RETURN_NONE;
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
}

PyTypeObject* cancel_hook_type() {
  static PyTypeObject* type = [] {
    PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(&cancel_hook_call)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&heap_type::dealloc<CancelHook>)},
        {0, nullptr},
    };
    return heap_type::create_type("vantrel._vantrel_on_done", sizeof(heap_type::Object<CancelHook>), false, slots);
  }();
  return type;
}

nb::object make_cancel_hook(const std::shared_ptr<Road>& road) {
  return heap_type::make_instance(cancel_hook_type(), CancelHook(road));
}

}  // namespace

void cancel_road(const std::shared_ptr<Road>& road) noexcept {
  if (road->cancelled.exchange(true, std::memory_order_acq_rel)) return;
  if (vantrel::util::fork::inherited(road->born)) return;
  try {
    asio::post(road->strand, [road] {
      if (!road->finished) road->signal.emit(asio::cancellation_type::terminal);
    });
  } catch (...) {
    // Allocation failure only: the road then runs to its end and its
    // outcome is released at delivery.
  }
}

std::pair<std::shared_ptr<Road>, nb::object> open_road() {
  // Once the module's exit hook has run, no thread of ours may take the
  // lock to hand an outcome to the loop: the call would wait for good. The
  // thread that runs the exit is told so; any other thread stays where it
  // is, with the lock let go, as it does when it comes back from a call.
  if (interpreter_finalizing()) {
    if (must_not_touch_python()) {
      ReleasedLock unlocked;
      park_for_exit();
    }
    throw nb::builtin_exception(nb::exception_type::runtime_error,
                                "the program is exiting: an asynchronous call can no longer deliver its result");
  }
  // Outside any fork: where a C fork's overrun is reported.
  vantrel::util::tls_gate::report_fork_overrun();
  nb::object loop = get_running_loop_function()();
  auto& rt = runtime();
  nb::object future = call_method(loop, names().create_future);

  std::shared_ptr<Road> road(new Road(vantrel::runtime::Strand(rt.executor())),
                             vantrel::util::fork::DeleteInMakerOnly{});
  road->inbox = inbox_of(loop);
  road->loop = PyRef(loop);
  road->future = PyRef::borrow(future);
  nb::object hook = make_cancel_hook(road);
  call_method(future, names().add_done_callback, hook);
  road->cancel_hook = PyRef(std::move(hook));
  return {std::move(road), std::move(future)};
}

namespace {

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

// Neither the loop's inbox nor the blocking pool took the delivery: the
// future is resolved with the core error from this thread instead, through
// the inbox when it still takes one, else with the interpreter lock taken
// here, so that the awaiting coroutine never waits for ever. Only an
// allocation failure or a runtime that was never built leads here.
void deliver_in_place(const std::shared_ptr<Road>& road, vantrel::error::Error error) noexcept {
  if (road->cancelled.load(std::memory_order_acquire)) return;
  RoadOutcome outcome{BridgeError(errors::to_py_err(std::move(error)))};
  if (road->inbox) {
    try {
      Delivery d{road, [outcome = std::move(outcome)]() mutable { return std::move(outcome); }};
      if (leave_in_inbox(*road->inbox, d)) return;
      outcome = d.produce();
    } catch (...) {
      return;  // out of memory: the outcome is gone with it
    }
  }
  GilAcquire gil;
  if (!gil.acquired()) return;  // finalising: the references are leaked with everything else
  deliver_with_gil(*road, std::move(outcome));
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

// How long one pass keeps the interpreter lock across deliveries before it
// lets a waiting thread (the loop's, say) have it: the interpreter's own
// default switch interval.
constexpr auto kPassHold = std::chrono::milliseconds(5);

// The deliveries waiting for the blocking pool, of every loop without an
// inbox. Workers queue them; one blocking-pool pass at a time is queued to
// take them, and it takes all that are waiting once it holds the
// interpreter lock, so that under load one taking of the lock and one
// wake-up per loop serve many roads.
class DeliveryQueue {
 public:
  // Queues the delivery; true when the caller must post a pass for it.
  bool push(Delivery item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    return !std::exchange(pass_posted_, true);
  }

  // What is waiting; a later push posts a new pass.
  std::vector<Delivery> take() noexcept {
    std::lock_guard lock(mutex_);
    pass_posted_ = false;
    return std::exchange(items_, {});
  }

 private:
  std::mutex mutex_;  // held only to push or take; never while waiting for the interpreter lock
  std::vector<Delivery> items_;
  bool pass_posted_ = false;
};

DeliveryQueue& delivery_queue() {
  static auto* q = [] {
    auto* made = new DeliveryQueue();  // leaked: used until the process ends
    // A forked child starts with none: the parent's completions are of its
    // own loops, a pass it had posted never runs in the child (whose pushes
    // would then post none), and a thread of the parent may have held the lock.
    vantrel::util::fork::renew_in_child(*made);
    return made;
  }();
  return *q;
}

// Adds a road's completion to the batch of its loop.
// Leaves `c` as it was when it throws.
void add_completion(std::vector<LoopBatch>& batches, Completion& c) {
  for (LoopBatch& b : batches) {
    if (b.loop.ptr() == c.loop.ptr()) {
      b.completions.push_back(std::move(c));
      return;
    }
  }
  batches.push_back(LoopBatch{c.loop, {}});
  batches.back().completions.push_back(std::move(c));
}

void schedule_all(std::vector<LoopBatch>& batches) noexcept {
  for (LoopBatch& b : batches) {
    try {
      schedule_batch(b);
    } catch (...) {
    }
  }
  batches.clear();
}

// One pass of the blocking pool: with the interpreter lock, produces the
// outcome of every waiting road (a cancelled one is dropped unconverted) and
// schedules each loop's completions with one call. A pass that has held the
// lock for kPassHold hands what it has so far to the loops and lets waiting
// threads take the lock before it goes on.
void delivery_pass() noexcept {
  keep_thread_state();
  GilAcquire gil;
  auto items = delivery_queue().take();
  if (!gil.acquired()) {
    // Finalising: the outcomes' references are leaked with everything else.
    return;
  }
  std::vector<LoopBatch> batches;
  auto since = std::chrono::steady_clock::now();
  for (Delivery& item : items) {
    Road& road = *item.road;
    // Cancelled meanwhile: the value is dropped unconverted.
    if (!road.cancelled.load(std::memory_order_acquire)) {
      try {
        RoadOutcome outcome = item.produce();
        auto c = completion_of(road, std::move(outcome));
        if (c) {
          try {
            add_completion(batches, *c);
          } catch (...) {
            schedule_one(*c);
          }
        }
      } catch (...) {
        schedule_all(batches);
        deliver_in_place(item.road, task_failed(std::current_exception()));
      }
    }
    item = Delivery{};
    if (std::chrono::steady_clock::now() - since >= kPassHold) {
      schedule_all(batches);
      let_waiters_take_lock();
      since = std::chrono::steady_clock::now();
    }
  }
  schedule_all(batches);
}

// Resolves every queued road with the core error in place: no pass could be
// posted to take them.
void fail_queued(std::string_view why) noexcept {
  for (Delivery& item : delivery_queue().take()) {
    deliver_in_place(item.road, not_handed_over(why));
    item = Delivery{};
  }
}

// Queues the delivery for a blocking-pool pass, posting one when none is on
// its way.
void queue_for_pool(vantrel::runtime::Runtime& rt, Delivery d) {
  testing_hooks::count_pool_deliveries(1);
  if (!delivery_queue().push(std::move(d))) return;
  try {
    rt.post_blocking([]() noexcept { delivery_pass(); });
  } catch (...) {
    fail_queued(failure_text(std::current_exception()));
  }
}

// The one road from a worker to the loop: left in the loop's inbox, whose
// reader produces the outcome and completes the future on the loop's
// thread; for a loop without one, queued for a blocking-pool pass that does
// both in one hold of the interpreter lock. Either skips a cancelled road.
// When neither can take it, the core error resolves the future in place.
void hand_to_loop(std::shared_ptr<Road> road, Produce produce) noexcept {
  std::exception_ptr failed;
  try {
    auto* rt = delivery_runtime();
    if (rt == nullptr) {
      deliver_in_place(road, not_handed_over("the runtime is not built"));
      return;
    }
    Delivery d{road, std::move(produce)};
    if (road->inbox && leave_in_inbox(*road->inbox, d)) return;
    queue_for_pool(*rt, std::move(d));
    return;
  } catch (...) {
    failed = std::current_exception();
  }
  deliver_in_place(road, not_handed_over(failure_text(failed)));
}

}  // namespace

void complete_on_loop(Delivery& d) {
  Road& road = *d.road;
  // Cancelled meanwhile: the value is dropped unconverted.
  if (road.cancelled.load(std::memory_order_acquire)) {
    d.produce = nullptr;
    return;
  }
  RoadOutcome outcome;
  try {
    Produce produce = std::move(d.produce);
    d.produce = nullptr;
    outcome = produce();
  } catch (...) {
    outcome = RoadOutcome{BridgeError(errors::to_py_err(task_failed(std::current_exception())))};
  }
  auto c = completion_of(road, std::move(outcome));
  if (!c) return;
  try {
    const Names& n = names();
    if (is_true(call_method(c->future, n.done))) return;
    // Completed here, the future can no longer be cancelled: its hook is
    // taken off rather than left to be called, in a turn of its own, for
    // nothing.
    if (c->cancel_hook.is_valid()) call_method(c->future, n.remove_done_callback, c->cancel_hook);
    call_method(c->future, c->ok ? n.set_result : n.set_exception, c->value);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_Exception)) throw;
    // An interrupt inside a future's own Python code: unless the future
    // took its outcome before, the road gets it back for the next try.
    bool done = true;
    try {
      done = is_true(call_method(c->future, names().done));
    } catch (nb::python_error&) {
    }
    if (!done) {
      road.future = PyRef(std::move(c->future));
      road.loop = PyRef(std::move(c->loop));
      // Its hook again, unless it was taken off already.
      if (c->cancel_hook.is_valid()) {
        try {
          call_method(road.future.get(), names().add_done_callback, c->cancel_hook);
        } catch (nb::python_error&) {
        }
      }
      road.cancel_hook = PyRef(std::move(c->cancel_hook));
      RoadOutcome again = c->ok ? RoadOutcome{PyRef(std::move(c->value))}
                                : RoadOutcome{BridgeError(errors::PyErr::from_object(std::move(c->value)))};
      d.produce = [again = std::move(again)]() mutable { return std::move(again); };
    }
    throw;
  }
}

void hand_over_by_pool(std::vector<Delivery> deliveries) noexcept {
  auto* rt = vantrel_py::detail::built_runtime();
  for (Delivery& d : deliveries) {
    std::shared_ptr<Road> road = d.road;
    try {
      if (rt == nullptr) throw std::runtime_error("the runtime is not built");
      queue_for_pool(*rt, std::move(d));
    } catch (...) {
      deliver_in_place(road, not_handed_over(failure_text(std::current_exception())));
    }
    d = Delivery{};
  }
}

void deliver(std::shared_ptr<Road> road, RoadOutcome outcome) noexcept {
  try {
    hand_to_loop(road, [outcome = std::move(outcome)]() mutable { return std::move(outcome); });
  } catch (...) {
    deliver_in_place(road, not_handed_over("out of memory"));
  }
}

void convert_then_deliver(std::shared_ptr<Road> road, PythonJob job, ConversionLabels labels) noexcept {
  try {
    const std::uint64_t id = vantrel::runtime::detail::next_task_id();
    hand_to_loop(road, [id, job = std::move(job), labels]() mutable -> RoadOutcome {
      JobResult converted = run_python_job_locked(id, job);
      if (converted) return std::move(*converted);
      return RoadOutcome{blocking_task_join_error(std::move(converted.error()), labels.panic, labels.join)};
    });
  } catch (...) {
    deliver_in_place(road, not_handed_over("out of memory"));
  }
}

void convert_error_then_deliver(std::shared_ptr<Road> road, vantrel::error::Error error) noexcept {
  PythonJob job;
  try {
    job = error_job(std::move(error));
  } catch (...) {
    deliver_in_place(road, not_handed_over("out of memory"));
    return;
  }
  convert_then_deliver(std::move(road), std::move(job),
                       {"error conversion task panicked", "error conversion task join failed"});
}

asio::awaitable<void> drive_pool_road(std::shared_ptr<Road> road, PythonJob job) {
  struct Finish {
    Road* r;
    ~Finish() { r->finished = true; }
  } finish{road.get()};
  // Cancelled before its turn on the pool: the work is not done at all.
  PythonJob guarded = [road, job = std::move(job)]() mutable -> nb::object {
    if (road->cancelled.load(std::memory_order_acquire)) return nb::none();
    return job();
  };
  auto running = run_python_on_blocking_pool(std::move(guarded));
  auto converted = co_await std::move(running);
  if (road->cancelled.load(std::memory_order_acquire)) co_return;
  if (!converted) {
    deliver(std::move(road), RoadOutcome{blocking_task_join_error(std::move(converted.error()),
                                                                  "convert closure panicked",
                                                                  "convert task join failed")});
  } else {
    deliver(std::move(road), std::move(*converted));
  }
}

RoadOutcome road_panicked(std::exception_ptr e) noexcept {
  try {
    return RoadOutcome{BridgeError::runtime_error("asynchronous bridge task panicked: " + failure_text(e))};
  } catch (...) {
    return RoadOutcome{BridgeError::runtime_error(std::string())};
  }
}

}  // namespace detail

int PendingRoad::traverse(visitproc visit, void* arg) const noexcept {
  // Once the program is exiting, the road's references are never let go (a
  // release then leaks): they are the core side's for good, and what they
  // hold stays, as a task pending at exit stays, unreported.
  if (!road_ || interpreter_finalizing()) return 0;
  Py_VISIT(road_->future.get().ptr());
  Py_VISIT(road_->loop.get().ptr());
  return 0;
}

void PendingRoad::let_go() noexcept {
  if (!road_) return;
  // Cancelled first: every delivery looks at the mark before it touches the
  // future, and finds it gone after.
  detail::cancel_road(road_);
  road_->future.reset();
  road_->loop.reset();
  road_->cancel_hook.reset();
}

nb::object resolved_awaitable(nb::object value) {
  // Nothing to wait for: the value is taken on the loop's thread, in the
  // turn its inbox is drained.
  return resolve_then_convert<bool>(
      []() -> asio::awaitable<std::expected<bool, vantrel::error::Error>> { co_return true; }(),
      [value = PyRef(std::move(value))](bool) mutable -> nb::object { return std::move(value).take(); });
}

}  // namespace async_runtime

}  // namespace vantrel_py

// ---------------------------------------------------------------------------
// vantrel._testing: fail the next conversion task, pause the exit checks, turn the leak report on, report the
// worker count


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
      "loop_deliveries",
      [] {
        auto counts = testing_hooks::loop_deliveries();
        nb::dict d;
        d["in_loop"] = counts.in_loop;
        d["by_pool"] = counts.by_pool;
        d["wakeups"] = counts.wakeups;
        return d;
      },
      "How the outcomes of asynchronous calls reached their loops since the process began: 'in_loop', completed "
      "by the loop's own thread from its inbox; 'by_pool', handed to the blocking pool instead (a loop without an "
      "inbox, a stopped or closed one); 'wakeups', the turns of the loops' inbox readers that found something.");
  t.def(
      "inbox_waiting", [] { return testing_hooks::inbox_waiting(); },
      "How many outcomes of asynchronous calls wait in the loops' inboxes now, for their loops to take them.");
  t.def(
      "pause_signal_checks", [](int ms) { detail::pause_signal_checks(ms); }, nb::arg("ms"),
      "From now on, each signal check of a blocking call waits `ms` milliseconds between its exit check and "
      "taking the interpreter lock: the window a waiting thread may be in when the interpreter starts to exit.");
  t.def(
      "pace_abort_looks",
      [](std::int64_t ms) { return detail::pace_abort_looks(std::chrono::milliseconds(ms)).count(); }, nb::arg("ms"),
      "From now on, a paced look of a streaming start at its abort flag (StreamingClient's, a batch reader's) "
      "runs the check of signal handlers at most once per `ms` milliseconds (20 in the shipped module); "
      "returns the pace before. Made longer than a start, none of its looks after the first checks.");
  t.def(
      "abort_look_checks", [] { return detail::abort_look_checks(); },
      "How many looks of streaming starts at their abort flags have run their thread's check of signal handlers "
      "since the process began (a look whose flag is already raised, or whose pace holds it back, runs none).");
  t.def(
      "pause_lock_returns", [](int ms) { pause_lock_returns(ms); }, nb::arg("ms"),
      "From now on, each thread that let go of the interpreter lock (a blocking call, a read of a streaming "
      "client) waits `ms` milliseconds between its exit check and taking it back: the window a returning thread "
      "may be in when the interpreter starts to exit.");
  t.def(
      "pause_lock_takes", [](int ms) { pause_lock_takes(ms); }, nb::arg("ms"),
      "From now on, each thread of the library on its way into Python (a log record, a delivery to a callback) "
      "waits `ms` milliseconds between its exit check and taking the interpreter lock: the window such a thread "
      "may be in when the interpreter starts to exit.");
  t.def(
      "exit_waits_for", [] { return exit_waits_for(); },
      "How many threads the interpreter's exit would wait for, were it to begin now on the calling thread: "
      "those inside the module's interpreter-lock scopes, the caller's own not counted.");
  t.def(
      "set_exit_bound_ms",
      [](std::uint32_t ms) { vantrel::util::tls_gate::set_exit_bound(std::chrono::milliseconds(ms)); },
      nb::arg("ms"),
      "How long the process's exit waits for the library's OpenSSL work in flight before it goes on (2000 in "
      "the shipped module): made long, an exit that waits it out takes that long.");
  t.def(
      "set_fork_bound_ms",
      [](std::uint32_t ms) { vantrel::util::tls_gate::set_fork_bound(std::chrono::milliseconds(ms)); },
      nb::arg("ms"),
      "How long a fork waits for the library's OpenSSL and libcurl steps in progress on other threads before it "
      "goes on (2000 in the shipped module).");
  t.def(
      "hold_tls_step",
      [](std::uint32_t ms) {
        nb::gil_scoped_release released;
        auto inside = std::make_shared<std::promise<void>>();
        auto entered = inside->get_future();
        std::thread([inside, ms] {
          const vantrel::util::tls_gate::Token step;
          inside->set_value();
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }).detach();
        entered.wait();
      },
      nb::arg("ms"),
      "Starts a thread that stays `ms` milliseconds inside one step of the library's TLS work, as a stalled "
      "handshake step would, and returns once it is inside.");
  t.def(
      "report_leaks_at_exit", [](bool on) { report_leaks_at_exit(on); }, nb::arg("on"),
      "Whether the binding layer reports, as the interpreter ends, the module's objects still alive (off in "
      "the shipped module: a daemon thread's frames are never freed). The test suites turn it on.");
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
