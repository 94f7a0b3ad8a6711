#pragma once
// The interpreter lock on threads of our own, and the interpreter's end:
// the finalisation flag that every foreign thread checks before it takes the
// lock, the exit stops of live streaming sessions, the parking of a thread
// that the end stops, the binding layer's leak report, and the guards that
// take the lock or keep a thread state.

#include <cxxabi.h>
#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "module.hpp"

namespace vantrel_py {

namespace nb = nanobind;

namespace detail {
extern std::atomic<bool> g_finalizing;
}  // namespace detail

// True once the interpreter has started finalising (set by an `atexit` hook).
// From then on no runtime, blocking-pool or streaming thread may take the
// interpreter lock: Python work they would do is dropped instead. Inline:
// the delivery loops read it before every event.
inline bool interpreter_finalizing() noexcept { return detail::g_finalizing.load(std::memory_order_acquire); }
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

// A scope of a thread that takes the interpreter lock by itself, outside a
// GilAcquire (a wait's signal check): counted with the GilAcquire scopes, so
// that an exit hook that begins meanwhile waits for it, with the lock let go,
// rather than finalise the interpreter under it. Announced before the exit
// check, as GilAcquire is; `entered()` is false once the exit has begun on
// another thread, and such a scope counts nothing (the thread must park).
class LockTakerScope {
 public:
  LockTakerScope() noexcept;
  ~LockTakerScope();
  LockTakerScope(const LockTakerScope&) = delete;
  LockTakerScope& operator=(const LockTakerScope&) = delete;
  bool entered() const noexcept { return counted_; }

 private:
  bool counted_ = false;
};

// A thread that takes the interpreter lock once the interpreter finalises is
// ended by a forced unwind, wherever it takes it: in a wait of ours, or in
// Python code (an import, a method written in Python) and in other modules'
// code that let the lock go while we call them. Unwinding our frames would
// run their destructors without the lock, and the binding's dispatch would
// catch the unwind and abort the process. `call` is run so that such a
// thread parks at once instead; it should hold nothing that needs the lock
// to be destroyed (plain interpreter calls), since its own frame unwinds.
template <class Call>
decltype(auto) or_park_at_exit(Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (abi::__forced_unwind&) {
    park_for_exit();
  }
}

// Makes the binding's dispatch park a thread ended by the interpreter's end
// in whatever Python code a module call ran, rather than catch its unwind
// (which aborts the process): the net under the calls that or_park_at_exit
// does not wrap. Called once, by the module's import.
void park_unwinds_at_dispatch() noexcept;

// The interpreter lock let go by a thread that holds it, and taken back at
// the guard's end; every wait of the module without the lock goes through
// it. Once the process exits, a thread other than the exiting one stays
// parked instead of taking the lock back, also when the exit begins just as
// it asks for the lock: the interpreter would end it by unwinding its
// native frames, through destructors that must not throw, which aborts the
// process.
class ReleasedLock {
 public:
  ReleasedLock() noexcept;
  ~ReleasedLock();
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  void* state_;  // PyThreadState
  int guards_;   // the enclosing GilAcquire scopes' count, set aside
};

// From inside a GilAcquire scope: lets the lock go and takes it back at
// once, so that a thread waiting for it (another Python thread, the main
// thread with a signal to handle) gets its turn; when nobody waits this is
// an uncontended hand-over. A long delivery pass calls it now and then.
void let_waiters_take_lock() noexcept;

// nanobind's report, as the interpreter ends, of the module's objects still
// alive. CPython never frees a daemon thread's frames, so a program that
// ends while such a thread waits in the module would print it whatever the
// module does: the module turns it off at import, and the test suites turn
// it on (through vantrel._testing) to catch a reference that the module or a
// test lost.
void report_leaks_at_exit(bool on) noexcept;

// Test hook: each ReleasedLock waits `ms` between its exit check and taking
// the lock back (0: none), the window a returning thread may be in when the
// interpreter starts to exit.
void pause_lock_returns(int ms) noexcept;
// Test hook: each GilAcquire that passed its exit check waits `ms` before it
// takes the lock (0: none), the window a thread of ours on its way into
// Python (a log record, a delivery) may be in when the interpreter starts to
// exit.
void pause_lock_takes(int ms) noexcept;

// Test hook: how many threads an exit begun now on the calling thread would
// wait for, those inside the lock's scopes (its own scopes not counted).
int exit_waits_for() noexcept;

// True when the calling thread holds the interpreter lock.
bool gil_held() noexcept;

// Lets go of `held`, with the interpreter lock released if this thread holds
// it: the last reference to a core object may stop a streaming session and
// join its threads, which may be waiting for the lock meanwhile (a log
// record on its way to Python's logging). Also once the exit has begun: a
// thread that passed its exit check just before is still to take the lock,
// and the exit hook lets the lock go while it waits for such threads. Any
// thread but the exiting one then parks once the reference is gone, as
// every thread returning to the lock does.
template <class T>
void release_unlocked(std::shared_ptr<T>& held) noexcept {
  if (held && gil_held()) {
    ReleasedLock released;
    held.reset();
  }
  held.reset();
}

// Takes the interpreter lock on a thread that may not hold it (re-entrant),
// unless the interpreter is finalising or not running: check `acquired()`.
// Nested in a scope of the same thread that holds the lock it costs no
// atomic operation and no interpreter call. On one of the library's own
// threads (util/library_thread.hpp), Python code that forked in the scope
// returns in the child too, where that thread is the only one and what it
// goes back to (a session's reads and writes on the sockets both processes
// share, a pool's job, a dispatcher's ring) is its parent's: the child ends
// (exit status 0, the threads it started that are no daemons joined,
// sys.stdout and sys.stderr flushed) as the outermost scope ends. A scope
// that takes the lock again above it, while a call of that Python code
// waits with the lock let go (a record the call logs), is no outermost one.
class GilAcquire {
 public:
  GilAcquire() noexcept;
  ~GilAcquire();
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;
  bool acquired() const noexcept { return acquired_; }

 private:
  bool acquired_ = false;
  bool nested_ = false;  // inside a scope of this thread that holds the lock
  int state_ = 0;        // PyGILState_STATE
  std::uint64_t born_ = 0;  // the fork generation the lock was taken in
};

// In such a child the Python code the library ran plays the part of the
// child's main thread, also in the calls it makes, and a SystemExit it
// raised ends the child as it ends a program: with its code, quietly, once
// its threads are joined and sys.stdout and sys.stderr flushed, as a
// multiprocessing child ends. For every place that reports or drops what
// Python code run on a library thread (a callback, a log handler, an awaited
// stream's chunk handler) raised: call with that exception pending (or
// given), the lock held; returns, the exception left as it was, anywhere
// else.
void end_forked_child_on_system_exit() noexcept;
void end_forked_child_on_system_exit(nb::python_error& e) noexcept;
// Such a child's end waits for the threads it started that are no daemons,
// as a program's end does. There its main thread's Thread object is the
// one threading made for the library's thread, a foreign thread's, which is
// a daemon, and the threads it starts would be daemons too unless asked
// not to be: an after-fork hook of the interpreter's makes it none in the
// child, as a program's main thread is. A child of a fork made by C code,
// which runs no such hook (and where threading still lists its parent's
// threads as alive), waits for none. Registered once, by the module's
// import; never raises.
void watch_forks_on_library_threads() noexcept;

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

}  // namespace vantrel_py
