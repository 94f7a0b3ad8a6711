#include "runtime/async_bridge.hpp"

#include <Python.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/shard_task.hpp"

// Not in the limited API headers, but exported by every CPython since 3.4.
extern "C" int PyGILState_Check(void);

namespace vantrel_py {

// ---------------------------------------------------------------------------
// Interpreter lifetime

namespace {

std::atomic<bool> g_finalizing{false};
// The thread that ran the atexit hook: it goes on to finalise the interpreter
// and may still take the lock; every other thread must not.
std::atomic<std::thread::id> g_exit_thread{};
std::atomic<bool> g_hook_installed{false};
thread_local int t_gil_guards = 0;  // GilAcquire scopes that took the lock on this thread

// GilAcquire scopes between their finalisation check and their release, over
// all threads; the calling thread's own share. A thread announces itself here
// before it reads the flag, and the hook sets the flag before it reads this
// count (both sequentially consistent), so none slips past unseen.
std::atomic<int> g_in_flight{0};
thread_local int t_in_flight = 0;

struct ExitStop {
  std::function<void()> stop;
  std::function<void()> release;
};

std::mutex g_exit_stops_mutex;
std::map<std::uint64_t, ExitStop> g_exit_stops;
std::uint64_t g_next_exit_stop = 1;

// Runs every registered stop once; returns their releases.
std::vector<std::function<void()>> run_exit_stops() noexcept {
  std::map<std::uint64_t, ExitStop> stops;
  {
    std::lock_guard lock(g_exit_stops_mutex);
    stops.swap(g_exit_stops);
  }
  std::vector<std::function<void()>> releases;
  for (auto& [key, entry] : stops) {
    try {
      if (entry.stop) entry.stop();
      if (entry.release) releases.push_back(std::move(entry.release));
    } catch (...) {
      // An exit stop that fails leaves its session to the process exit.
    }
  }
  return releases;
}

void run_exit_releases(std::vector<std::function<void()>>& releases) noexcept {
  for (auto& release : releases) {
    try {
      release();
    } catch (...) {
      // What it would have dropped stays with the process.
    }
  }
}

// The atexit hook, with the interpreter lock held. A thread that passed the
// check may be waiting for the lock: the lock is let go for a bounded time so
// that such threads finish their Python work now rather than take the lock
// once the interpreter is tearing down (which would hang or kill them).
void mark_finalizing() {
  g_exit_thread.store(std::this_thread::get_id(), std::memory_order_seq_cst);
  g_finalizing.store(true, std::memory_order_seq_cst);
  std::vector<std::function<void()>> releases;
  {
    // Streaming threads see the flag from here on and deliver nothing more;
    // the stops only queue their shutdown, so the lock is let go around them
    // for a thread that is just finishing a delivery.
    nb::gil_scoped_release released;
    releases = run_exit_stops();
  }
  if (g_in_flight.load(std::memory_order_seq_cst) > t_in_flight) {
    nb::gil_scoped_release released;
    for (int i = 0; i < 2000 && g_in_flight.load(std::memory_order_seq_cst) > t_in_flight; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // No thread of ours can take the lock again: what the sessions hold of
  // Python is dropped now, unless a thread is still inside Python with it.
  if (g_in_flight.load(std::memory_order_seq_cst) <= t_in_flight) run_exit_releases(releases);
}

}  // namespace

std::uint64_t add_exit_stop(std::function<void()> stop, std::function<void()> release) {
  std::lock_guard lock(g_exit_stops_mutex);
  const std::uint64_t key = g_next_exit_stop++;
  g_exit_stops.emplace(key, ExitStop{std::move(stop), std::move(release)});
  return key;
}

void remove_exit_stop(std::uint64_t key) noexcept {
  ExitStop dropped;
  std::lock_guard lock(g_exit_stops_mutex);
  auto it = g_exit_stops.find(key);
  if (it == g_exit_stops.end()) return;
  dropped = std::move(it->second);
  g_exit_stops.erase(it);
}

KeepThreadState::KeepThreadState() noexcept {
  GilAcquire gil;
  if (!gil.acquired()) return;
  state_ = static_cast<int>(PyGILState_Ensure());
  held_ = true;
}

KeepThreadState::~KeepThreadState() {
  if (!held_) return;
  GilAcquire gil;
  if (gil.acquired()) PyGILState_Release(static_cast<PyGILState_STATE>(state_));
}

bool must_not_touch_python() noexcept {
  return g_finalizing.load(std::memory_order_acquire) &&
         g_exit_thread.load(std::memory_order_acquire) != std::this_thread::get_id();
}

void park_for_exit() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool interpreter_finalizing() noexcept { return g_finalizing.load(std::memory_order_acquire); }

void install_finalization_hook() noexcept {
  if (g_hook_installed.exchange(true)) return;
  try {
    nb::module_ atexit = nb::module_::import_("atexit");
    nb::object hook = nb::cpp_function([]() { mark_finalizing(); }, nb::name("_vantrel_mark_finalizing"));
    atexit.attr("register")(hook);
  } catch (nb::python_error& e) {
    g_hook_installed.store(false);
    e.restore();
    PyErr_Clear();
  } catch (...) {
    g_hook_installed.store(false);
  }
}

bool gil_held() noexcept {
  if (t_gil_guards > 0) return true;
  // Runtime threads hold the lock only inside a GilAcquire.
  if (vantrel::runtime::Runtime::on_runtime_thread()) return false;
  if (!Py_IsInitialized()) return false;
  return PyGILState_Check() == 1;
}

GilAcquire::GilAcquire() noexcept {
  g_in_flight.fetch_add(1, std::memory_order_seq_cst);
  ++t_in_flight;
  if (g_finalizing.load(std::memory_order_seq_cst) || !Py_IsInitialized()) {
    --t_in_flight;
    g_in_flight.fetch_sub(1, std::memory_order_seq_cst);
    return;
  }
  state_ = static_cast<int>(PyGILState_Ensure());
  acquired_ = true;
  ++t_gil_guards;
  drain_deferred_releases();
}

GilAcquire::~GilAcquire() {
  if (!acquired_) return;
  --t_gil_guards;
  PyGILState_Release(static_cast<PyGILState_STATE>(state_));
  --t_in_flight;
  g_in_flight.fetch_sub(1, std::memory_order_seq_cst);
}

// ---------------------------------------------------------------------------
// PyRef

namespace {

struct DeferredReleases {
  std::mutex mutex;  // held only to push or swap; never while calling Python
  std::vector<PyObject*> objects;
};

DeferredReleases& deferred() {
  static auto* d = new DeferredReleases();  // leaked: used until the process ends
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
    std::lock_guard lock(d.mutex);
    if (d.objects.empty()) return;
    objects.swap(d.objects);
  } catch (...) {
    return;
  }
  for (PyObject* p : objects) Py_DECREF(p);
}

// ---------------------------------------------------------------------------
// The runtime cell

namespace {

std::atomic<vantrel::runtime::Runtime*> g_rt{nullptr};
std::mutex g_rt_mutex;  // serialises first builds; never taken with the interpreter lock held
std::atomic<bool> g_async_registered{false};

}  // namespace

namespace detail {

std::expected<vantrel::runtime::Runtime*, std::string> ensure_runtime(
    const vantrel::config::runtime::RuntimeConfig& config) noexcept {
  if (auto* rt = g_rt.load(std::memory_order_acquire)) return rt;
  try {
    std::lock_guard lock(g_rt_mutex);
    if (auto* rt = g_rt.load(std::memory_order_acquire)) return rt;
    auto built = config.build_runtime();
    if (!built) {
      return std::unexpected(
          fmt::format("the asynchronous runtime could not be created: {}", built.error().to_string()));
    }
    g_rt.store(*built, std::memory_order_release);
    return *built;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("the asynchronous runtime could not be created: {}", e.what()));
  }
}

void raise_runtime_error(const std::string& message) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  throw nb::python_error();
}

}  // namespace detail

vantrel::runtime::Runtime& runtime_from_config(const vantrel::config::runtime::RuntimeConfig& config) {
  if (auto* rt = g_rt.load(std::memory_order_acquire)) return *rt;
  std::expected<vantrel::runtime::Runtime*, std::string> rt;
  {
    // Building starts threads and may log: never with the lock held.
    nb::gil_scoped_release released;
    rt = detail::ensure_runtime(config);
  }
  if (!rt) detail::raise_runtime_error(rt.error());
  return **rt;
}

vantrel::runtime::Runtime& runtime() { return runtime_from_config({}); }

void register_async_runtime() noexcept {
  // The asyncio bridge always runs on RT; the flag records that the first
  // runtime user has handed it over, once.
  (void)g_async_registered.exchange(true, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------
// Delivery-handler depth

std::uint32_t& delivery_handler_depth() noexcept {
  thread_local std::uint32_t depth = 0;
  return depth;
}

void refuse_inside_delivery_handler() {
  if (delivery_handler_depth() == 0) return;
  nb::handle cls = errors::orvalis_error_type();
  PyErr_SetString(cls.ptr(), std::string(kDeliveryHandlerRefusal).c_str());
  throw nb::python_error();
}

// ---------------------------------------------------------------------------
// BridgeError

BridgeError BridgeError::fetch() noexcept {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return runtime_error("unknown Python error");
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  if (value == nullptr) return runtime_error("unknown Python error");
  return BridgeError(errors::PyErr::from_object(nb::steal(value)));
}

nb::object BridgeError::value() && {
  if (auto* text = std::get_if<RuntimeText>(&v_)) {
    return nb::borrow(PyExc_RuntimeError)(nb::str(text->message.data(), text->message.size()));
  }
  if (auto* err = std::get_if<errors::PyErr>(&v_)) return std::move(*err).value();
  return nb::borrow(PyExc_RuntimeError)(nb::str("unknown error"));
}

void BridgeError::raise() && {
  if (auto* err = std::get_if<errors::PyErr>(&v_)) std::move(*err).raise();
  nb::object value = std::move(*this).value();
  if (!value.is_valid()) throw nb::python_error();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
  throw nb::python_error();
}

// ---------------------------------------------------------------------------
// Blocking bridge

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

vantrel::runtime::Interrupt SignalCheck::interrupt() {
  return [this]() -> std::optional<vantrel::error::Error> {
    if (raised_.load(std::memory_order_acquire)) return std::nullopt;
    // A daemon thread still waiting here at exit would be killed by the
    // interpreter if it took the lock now; it stays out of the way instead.
    if (must_not_touch_python()) park_for_exit();
    PyGILState_STATE state = PyGILState_Ensure();
    const int rc = check_signals();
    if (rc < 0) {
      PyErr_Fetch(&type_, &value_, &traceback_);
      raised_.store(true, std::memory_order_release);
    }
    PyGILState_Release(state);
    if (rc < 0) return vantrel::error::Error::config_internal("interrupted by a Python signal handler");
    return std::nullopt;
  };
}

void SignalCheck::raise() {
  PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr), std::exchange(traceback_, nullptr));
  raised_.store(false, std::memory_order_release);
  throw nb::python_error();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Asynchronous bridge

namespace testing_hooks {

namespace {
std::mutex g_fail_mutex;
ConversionFailure g_fail_kind = ConversionFailure::None;
std::string g_fail_text;
}  // namespace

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

asio::awaitable<std::expected<RoadOutcome, BlockingTaskFailure>> run_python_on_blocking_pool(PythonJob job) {
  using Result = std::expected<RoadOutcome, BlockingTaskFailure>;
  const std::uint64_t id = vantrel::runtime::detail::next_task_id();
  auto task = [id, job = std::move(job)]() mutable -> Result {
    try {
      detail::consume_test_failure(id);
    } catch (const JobCancelled&) {
      return Result(std::unexpect, BlockingTaskFailure{BlockingTaskFailure::Kind::Cancelled, std::nullopt, id});
    } catch (const std::exception& e) {
      return Result(std::unexpect, BlockingTaskFailure{BlockingTaskFailure::Kind::Panic, std::string(e.what()), id});
    } catch (...) {
      return Result(std::unexpect, BlockingTaskFailure{BlockingTaskFailure::Kind::Panic, std::nullopt, id});
    }
    GilAcquire gil;
    if (!gil.acquired()) {
      // Finalising: no Python work may start; nobody will read the result.
      return Result(std::unexpect, BlockingTaskFailure{BlockingTaskFailure::Kind::Cancelled, std::nullopt, id});
    }
    try {
      PythonJob local = std::move(job);
      nb::object value = local();
      return RoadOutcome{PyRef(std::move(value))};
    } catch (nb::python_error& e) {
      e.restore();
      return RoadOutcome{BridgeError::fetch()};
    } catch (const std::exception& e) {
      return Result(std::unexpect, BlockingTaskFailure{BlockingTaskFailure::Kind::Panic, std::string(e.what()), id});
    } catch (...) {
      return Result(std::unexpect, BlockingTaskFailure{BlockingTaskFailure::Kind::Panic, std::nullopt, id});
    }
  };
  auto& rt = *g_rt.load(std::memory_order_acquire);
  auto waited = co_await rt.spawn_blocking(std::move(task));
  if (!waited) {
    co_return Result(std::unexpect, BlockingTaskFailure{BlockingTaskFailure::Kind::Cancelled, std::nullopt, id});
  }
  co_return std::move(*waited);
}

asio::awaitable<RoadOutcome> convert_error_on_blocking_pool(vantrel::error::Error error) {
  PythonJob job = [error = std::move(error)]() mutable -> nb::object {
    errors::PyErr err = errors::to_py_err(std::move(error));
    nb::object value = std::move(err).value();
    // The outcome is an error either way: return the exception object marked
    // as such by raising it here.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
    throw nb::python_error();
  };
  auto converted = co_await run_python_on_blocking_pool(std::move(job));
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

void deliver(std::shared_ptr<Road> road, RoadOutcome outcome) noexcept {
  try {
    auto* rt = g_rt.load(std::memory_order_acquire);
    if (rt == nullptr) return;
    rt->spawn_blocking(
        [road, outcome = std::move(outcome)]() mutable {
          GilAcquire gil;
          if (!gil.acquired()) {
            // Finalising: the outcome's references are leaked with everything else.
            return;
          }
          deliver_with_gil(*road, std::move(outcome));
          outcome = RoadOutcome{};
        },
        asio::detached);
  } catch (...) {
  }
}

RoadOutcome road_panicked(std::exception_ptr e) noexcept {
  std::string text = "unknown exception";
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    try {
      text = ex.what();
    } catch (...) {
    }
  } catch (...) {
  }
  try {
    return RoadOutcome{BridgeError::runtime_error("asynchronous bridge task panicked: " + text)};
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

#include "testing/testing.hpp"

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
      "worker_count",
      []() -> nb::object {
        auto* rt = g_rt.load(std::memory_order_acquire);
        if (rt == nullptr) return nb::none();
        return nb::int_(rt->worker_count());
      },
      "The worker count of the process runtime, or None while it has not been built.");
}

}  // namespace vantrel_py::testing
