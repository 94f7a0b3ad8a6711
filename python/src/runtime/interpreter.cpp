// The interpreter's end and the interpreter lock on threads of our own: the
// atexit hook that sets the finalisation flag and runs the exit stops, and
// the guards that take the lock or keep a thread state.

#include "runtime/interpreter.hpp"

#include <Python.h>
#include <cxxabi.h>
#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/py_ref.hpp"
#include "runtime/runtime.hpp"

// Not in the limited API headers, but exported by every CPython since 3.4.
extern "C" int PyGILState_Check(void);

namespace vantrel_py {

namespace nb = nanobind;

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

namespace {

std::atomic<int> g_lock_return_pause_ms{0};

// Taking the lock once the interpreter finalises ends the thread by a forced
// unwind; it is never let go of, so the thread stays asleep until the
// process exits.
void restore_or_park(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park_for_exit();
  }
}

}  // namespace

ReleasedLock::ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}

ReleasedLock::~ReleasedLock() {
  if (must_not_touch_python()) park_for_exit();
  if (const int pause = g_lock_return_pause_ms.load(std::memory_order_relaxed); pause > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  restore_or_park(static_cast<PyThreadState*>(state_));
}

void pause_lock_returns(int ms) noexcept { g_lock_return_pause_ms.store(ms, std::memory_order_relaxed); }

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

}  // namespace vantrel_py
