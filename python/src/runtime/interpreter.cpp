// The interpreter's end and the interpreter lock on threads of our own: the
// atexit hook that sets the finalisation flag and runs the exit stops (the
// TLS gate closes later, from a C exit handler: see lib.cpp), the
// dispatch's parking of a thread that the end stops, and the guards that take
// the lock or keep a thread state.

#include "runtime/interpreter.hpp"

#include <Python.h>
#include <cxxabi.h>
#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/py_ref.hpp"
#include "runtime/runtime.hpp"
#include "util/fork.hpp"
#include "util/library_thread.hpp"
#include "util/tls_gate.hpp"

// Not in the limited API headers, but exported by every CPython since 3.4.
extern "C" int PyGILState_Check(void);

namespace vantrel_py {

namespace nb = nanobind;

namespace detail {
std::atomic<bool> g_finalizing{false};
}  // namespace detail

namespace {

using detail::g_finalizing;
// The thread that ran the atexit hook: it goes on to finalise the interpreter
// and may still take the lock; every other thread must not.
std::atomic<std::thread::id> g_exit_thread{};
std::atomic<bool> g_hook_installed{false};

// GilAcquire scopes between their finalisation check and their release, over
// all threads. A thread announces itself here before it reads the flag, and
// the hook sets the flag before it reads this count (both sequentially
// consistent: a store followed by a load of another variable), so none slips
// past unseen. Leaving only has to publish what the scope did before it, so
// it is a release.
std::atomic<int> g_in_flight{0};

// The calling thread's share of the lock, in one thread-local block: a
// module's thread-locals are reached through a call each, and an acquisition
// wants all of them.
struct ThreadLock {
  int guards = 0;     // GilAcquire scopes holding the lock on this thread now
  int in_flight = 0;  // this thread's share of g_in_flight
  // GilAcquire scopes that took the lock themselves, alive on this thread
  // (one above another where a ReleasedLock in between let the lock go: the
  // thread's Python code made a call, which logs as it waits), and the fork
  // generation the first of them took the lock in. A scope above it took it
  // in this process whatever it is: what the thread returns to at the end is
  // the first one's.
  int takers = 0;
  std::uint64_t born = 0;
};
thread_local ThreadLock t_lock;

// A scope's entry in g_in_flight, made before its exit check (sequentially
// consistent, against the hook's store of the flag), and its leaving.
void enter_in_flight(ThreadLock& t) noexcept {
  g_in_flight.fetch_add(1, std::memory_order_seq_cst);
  ++t.in_flight;
}
void leave_in_flight(ThreadLock& t) noexcept {
  --t.in_flight;
  g_in_flight.fetch_sub(1, std::memory_order_release);
}

// The scopes of other threads than the caller, which an exit hook run by
// the caller waits for.
int others_in_flight() noexcept { return g_in_flight.load(std::memory_order_seq_cst) - t_lock.in_flight; }

struct ExitStop {
  std::function<void()> stop;
  std::function<void()> release;
};

std::mutex g_exit_stops_mutex;
std::map<std::uint64_t, ExitStop> g_exit_stops;
std::uint64_t g_next_exit_stop = 1;

// A forked child inherits the parent's count of threads inside the lock's
// scopes and the exit stops of the parent's sessions, none of which it has:
// its exit would wait for those threads and stop those sessions (joining
// threads that exist only in the parent). It keeps its own thread's share
// and no stop; the parent's stops are leaked, since what they hold is the
// parent's.
void forget_parent_exit_state(void*) noexcept {
  g_in_flight.store(t_lock.in_flight, std::memory_order_relaxed);
  ::new (&g_exit_stops_mutex) std::mutex();
  ::new (&g_exit_stops) std::map<std::uint64_t, ExitStop>();
}
[[maybe_unused]] const bool g_exit_state_watched = vantrel::util::fork::on_child(forget_parent_exit_state, nullptr);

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
  if (others_in_flight() > 0) {
    nb::gil_scoped_release released;
    for (int i = 0; i < 2000 && others_in_flight() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // No thread of ours can take the lock again: what the sessions hold of
  // Python is dropped now, unless a thread is still inside Python with it.
  if (others_in_flight() <= 0) run_exit_releases(releases);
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

LockTakerScope::LockTakerScope() noexcept {
  enter_in_flight(t_lock);
  counted_ = !must_not_touch_python();
  if (!counted_) leave_in_flight(t_lock);
}

LockTakerScope::~LockTakerScope() {
  if (counted_) leave_in_flight(t_lock);
}

// Through the TLS gate, which gives back the tokens the thread holds (a
// streaming connect that looked at Python in its wait, say): the gate's
// closing at exit need not wait for a thread that never goes on.
void park_for_exit() noexcept { vantrel::util::tls_gate::park(); }

namespace {

std::atomic<int> g_lock_return_pause_ms{0};
std::atomic<int> g_lock_take_pause_ms{0};

// The forced unwind of a thread taking the lock once the interpreter
// finalises is never let go of: the thread stays asleep until the process
// exits.
void restore_or_park(PyThreadState* state) noexcept {
  or_park_at_exit([state] { PyEval_RestoreThread(state); });
}

// The binding's dispatch catches every exception of a module call and hands
// it to the translators, newest first. A forced unwind is no C++ exception
// (it has no exception_ptr) and must not be caught for good: rethrown here,
// it is caught by its own type, and the thread parks.
void park_forced_unwind(const std::exception_ptr& e, void*) {
  if (e) std::rethrow_exception(e);  // the next translator's
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    park_for_exit();
  } catch (...) {
    // Another language's exception: a plain failure of the call.
  }
  PyErr_SetString(PyExc_SystemError, "vantrel: a foreign exception ended a module call");
}

}  // namespace

// The guards of an enclosing GilAcquire do not hold the lock while it is let
// go: they are set aside, so that neither gil_held() nor a nested GilAcquire
// takes the lock for held meanwhile.
ReleasedLock::ReleasedLock() noexcept : guards_(std::exchange(t_lock.guards, 0)) { state_ = PyEval_SaveThread(); }

ReleasedLock::~ReleasedLock() {
  if (must_not_touch_python()) park_for_exit();
  if (const int pause = g_lock_return_pause_ms.load(std::memory_order_relaxed); pause > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  restore_or_park(static_cast<PyThreadState*>(state_));
  t_lock.guards = guards_;
}

void let_waiters_take_lock() noexcept {
  ThreadLock& t = t_lock;
  const int guards = std::exchange(t.guards, 0);
  PyThreadState* state = PyEval_SaveThread();
  // Still counted in flight: the exit hook waits for this thread (with the
  // lock let go) rather than finalise under it, so the lock is taken back
  // even once the hook has begun; only a bound overrun parks it.
  restore_or_park(state);
  t.guards = guards;
}

void park_unwinds_at_dispatch() noexcept {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  try {
    nb::register_exception_translator(&park_forced_unwind, nullptr);
  } catch (...) {
    // Out of memory at import: the dispatch keeps its own handling.
  }
}

void report_leaks_at_exit(bool on) noexcept { nb::set_leak_warnings(on); }

void pause_lock_returns(int ms) noexcept { g_lock_return_pause_ms.store(ms, std::memory_order_relaxed); }

void pause_lock_takes(int ms) noexcept { g_lock_take_pause_ms.store(ms, std::memory_order_relaxed); }
int exit_waits_for() noexcept { return others_in_flight(); }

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
  if (t_lock.guards > 0) return true;
  // Runtime threads hold the lock only inside a GilAcquire.
  if (vantrel::runtime::Runtime::on_runtime_thread()) return false;
  if (!Py_IsInitialized()) return false;
  return PyGILState_Check() == 1;
}

GilAcquire::GilAcquire() noexcept {
  ThreadLock& t = t_lock;
  if (t.guards > 0) {
    // Nested in a scope of this thread that holds the lock (a ReleasedLock
    // in between sets the outer guards aside): nothing to take, nothing to
    // announce, as long as the interpreter is not finalising.
    if (g_finalizing.load(std::memory_order_acquire)) return;
    acquired_ = true;
    nested_ = true;
    return;
  }
  enter_in_flight(t);
  if (g_finalizing.load(std::memory_order_seq_cst) || !Py_IsInitialized()) {
    leave_in_flight(t);
    return;
  }
  if (const int pause = g_lock_take_pause_ms.load(std::memory_order_relaxed); pause > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  state_ = static_cast<int>(PyGILState_Ensure());
  born_ = vantrel::util::fork::generation();
  if (t.takers++ == 0) t.born = born_;
  acquired_ = true;
  ++t.guards;
  drain_deferred_releases();
}

namespace {

// Whether this thread is a library thread that Python code forked on, in
// the child.
bool in_forked_library_child() noexcept {
  return t_lock.guards > 0 && vantrel::util::fork::inherited(t_lock.born) &&
         vantrel::util::library_thread::is_current();
}

// What a program's end writes out first: what print() left buffered would
// otherwise go with the process.
void flush_standard_streams() noexcept {
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream == nullptr || stream == Py_None) continue;
    if (PyObject* done = PyObject_CallMethod(stream, "flush", nullptr)) {
      Py_DECREF(done);
    } else {
      PyErr_Clear();
    }
  }
}

// What a program's end waits for first (and a multiprocessing child's end):
// threading's exit calls (an executor's wake-up of its idle workers), then
// every thread the child started that is not a daemon, those started
// meanwhile too. Not threading._shutdown() itself: before 3.13 it fails
// where the forking thread was a foreign one that Python code had seen (a
// log record names its thread), which the child then takes for its main
// one. A failure ends the wait; a pending exception is kept.
void join_child_threads() noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    // Never imported here: a program that did not import it started none.
    nb::object threading = nb::steal(PyImport_GetModule(nb::str("threading").ptr()));
    if (threading.is_valid()) {
      if (nb::hasattr(threading, "_threading_atexits")) {
        const nb::object calls = threading.attr("_threading_atexits");
        for (std::size_t i = nb::len(calls); i-- > 0;) calls[i]();
      }
      const nb::object current = threading.attr("current_thread")();
      const nb::object foreign = threading.attr("_DummyThread");
      for (bool joined = true; joined;) {
        joined = false;
        for (nb::handle thread : threading.attr("enumerate")()) {
          if (thread.is(current) || nb::isinstance(thread, foreign) || nb::cast<bool>(thread.attr("daemon")) ||
              !nb::cast<bool>(thread.attr("is_alive")())) {
            continue;
          }
          thread.attr("join")();
          joined = true;
        }
      }
    } else {
      PyErr_Clear();
    }
  } catch (nb::python_error&) {
    // Left unjoined, as a program's end leaves them when its wait fails.
  } catch (...) {
  }
  PyErr_Restore(type, value, traceback);
}

// The fork generation whose child the interpreter's own after-fork hooks ran
// in (an os.fork()), ours among them: only there does threading know that
// its parent's threads are gone. A fork made by C code (ctypes) leaves
// them listed as alive, and a wait for them would never end.
std::atomic<vantrel::util::fork::Generation> g_python_forked{~vantrel::util::fork::Generation{0}};

// How such a child ends, as a program ends: its threads joined, its buffered
// output written, and then gone, without the exit handlers, which are its
// parent's (a multiprocessing child ends the same way).
[[noreturn]] void end_forked_child(int status) noexcept {
  if (g_python_forked.load(std::memory_order_relaxed) == vantrel::util::fork::generation()) join_child_threads();
  flush_standard_streams();
  std::_Exit(status);
}

// The exit status a SystemExit ends a program with, as the interpreter's own
// handling of one makes it: its code when an int, 0 for None, and 1 for
// anything else, which is written to stderr.
int exit_status_of(PyObject* system_exit) noexcept {
  PyObject* code = PyObject_GetAttrString(system_exit, "code");
  int status = 1;
  if (code == nullptr) {
    PyErr_Clear();
  } else if (code == Py_None) {
    status = 0;
  } else if (PyLong_Check(code)) {
    status = static_cast<int>(PyLong_AsLong(code));
    if (status == -1 && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      status = 1;
    }
  } else {
    PyObject* err = PySys_GetObject("stderr");  // borrowed
    if (err == nullptr || err == Py_None || PyFile_WriteObject(code, err, Py_PRINT_RAW) != 0 ||
        PyFile_WriteString("\n", err) != 0) {
      PyErr_Clear();
    }
  }
  Py_XDECREF(code);
  return status;
}

// The SystemExit that `raised` is, or that it was raised while handling:
// logging's handlers take their lock around emit(), and logging makes that
// lock anew in a forked child, so a handler's SystemExit leaves emit() as
// the RuntimeError of a release of a lock not held. A new reference, or
// null.
PyObject* system_exit_in(PyObject* raised) noexcept {
  Py_XINCREF(raised);
  for (int depth = 0; raised != nullptr && depth < 16; ++depth) {
    if (PyErr_GivenExceptionMatches(raised, PyExc_SystemExit)) return raised;
    PyObject* context = PyException_GetContext(raised);
    Py_DECREF(raised);
    raised = context;
  }
  Py_XDECREF(raised);
  return nullptr;
}

// Ends the child when `raised` (an exception object, or null) is or carries
// a SystemExit; returns otherwise.
void end_child_if_exiting(PyObject* raised) noexcept {
  PyObject* system_exit = system_exit_in(raised);
  if (system_exit == nullptr) return;
  const int status = exit_status_of(system_exit);
  Py_DECREF(system_exit);
  end_forked_child(status);
}

}  // namespace

void end_forked_child_on_system_exit() noexcept {
  if (PyErr_Occurred() == nullptr || !in_forked_library_child()) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  end_child_if_exiting(value);
  PyErr_Restore(type, value, traceback);
}

void end_forked_child_on_system_exit(nb::python_error& e) noexcept {
  if (in_forked_library_child()) end_child_if_exiting(e.value().ptr());
}

namespace {

// In the child of an os.fork(). The forking thread's Thread object is the
// child's main one (threading's own hook makes it so).
void after_python_fork_in_child() noexcept {
  g_python_forked.store(vantrel::util::fork::generation(), std::memory_order_relaxed);
  if (!vantrel::util::library_thread::is_current()) return;
  try {
    nb::object threading = nb::steal(PyImport_GetModule(nb::str("threading").ptr()));
    if (!threading.is_valid()) {
      PyErr_Clear();
      return;
    }
    nb::object current = threading.attr("current_thread")();
    if (nb::hasattr(current, "_daemonic")) current.attr("_daemonic") = false;
  } catch (nb::python_error&) {
    // Its threads stay daemons, as they would have been.
  } catch (...) {
  }
}

}  // namespace

void watch_forks_on_library_threads() noexcept {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  try {
    nb::object hook = nb::cpp_function(&after_python_fork_in_child, nb::name("_vantrel_after_fork_in_child"));
    nb::module_::import_("os").attr("register_at_fork")(nb::arg("after_in_child") = hook);
  } catch (nb::python_error& e) {
    e.restore();
    PyErr_Clear();
  } catch (...) {
  }
}

GilAcquire::~GilAcquire() {
  if (!acquired_ || nested_) return;
  // Before the thread state is let go: in such a child it is the main
  // thread's, whose end there aborts the interpreter.
  if (vantrel::util::fork::inherited(born_) && vantrel::util::library_thread::is_current()) end_forked_child(0);
  ThreadLock& t = t_lock;
  --t.guards;
  --t.takers;
  PyGILState_Release(static_cast<PyGILState_STATE>(state_));
  leave_in_flight(t);
}

}  // namespace vantrel_py
