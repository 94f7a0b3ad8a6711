#pragma once
// The progress of one long Python call: the reporter that the package's
// `vantrel._progress` makes of the call's `progress=` argument, and the core
// counter (util/progress.hpp) that the call's work advances and the reporter
// is shown.
//
// Threads: a watch is made, reported and ended with the interpreter lock
// held, on the thread that waits for the call: a blocking call's caller
// between the slices of run_blocking's wait, an awaitable call's event loop
// (through vantrel._progress.follow). No library thread ever calls the
// reporter; the core only adds to the counter.
//
// A call that takes permits of its client's request pool may hold the one a
// request made from its reporter would wait for (or wait for it itself), and
// the reporter then waits for a call that cannot go on while it runs. Each
// report runs as a blocking delivery handler of that pool does: a request
// on it made there takes a permit only when one is free, and is refused at
// once otherwise (HandlerReentrancy).

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "util/progress.hpp"

namespace vantrel::runtime {
class AsyncSemaphore;
}

namespace vantrel_py {

namespace nb = nanobind;

class ProgressWatch {
 public:
  // The watch of a call's `progress` argument: none for an omitted argument,
  // None or False, so that a call without progress imports and counts
  // nothing. A value that is not True or a callable is a TypeError. Needs
  // the lock.
  static std::unique_ptr<ProgressWatch> of(nb::handle progress, vantrel::util::progress::Unit unit);

  ProgressWatch(nb::object reporter, vantrel::util::progress::Unit unit);
  ProgressWatch(const ProgressWatch&) = delete;
  ProgressWatch& operator=(const ProgressWatch&) = delete;

  // The request pool the call takes its permits from, told before the call
  // runs (a call that takes none leaves it untold).
  void takes_permits_of(const vantrel::runtime::AsyncSemaphore& pool) noexcept;

  // What the call's work counts into.
  const vantrel::util::progress::CounterPtr& counter() const noexcept { return counter_; }

  // Hands the counter's figures to the reporter, when they changed since its
  // last report. False, with the reporter's exception set, when it raised.
  // Needs the lock.
  bool report() noexcept;

  // After the call, with the lock. A call that ended well reports its last
  // figures and closes the reporter; what that raises is raised here
  // (nb::python_error). Otherwise the reporter is closed, and anything the
  // close raises goes to sys.unraisablehook: the call's own error stands.
  void end(bool ok);

  // The awaitable an awaitable call returns in place of its asyncio future:
  // it awaits `future`, reporting on the loop. Needs the lock.
  nb::object follow(nb::object future);

 private:
  nb::object reporter_;
  std::optional<std::uintptr_t> permits_;  // the pool's identity
  vantrel::util::progress::CounterPtr counter_;
  std::optional<vantrel::util::progress::Counter::Snapshot> reported_;
};

// Whether this thread is running a reporter's report (never in a process
// forked from inside one): a refused request's error then names the
// progress callback.
bool in_progress_report() noexcept;

inline constexpr std::string_view kProgressReentrancy =
    "request issued inside a progress callback while the client's request pool is fully committed; waiting there "
    "for a permit would stall the call being reported on. Make the request after that call or from another "
    "thread, or use a second client";

// The annotation of a `progress` parameter in signatures and stubs, before
// its "| None".
inline constexpr const char* kProgressType = "bool | typing.Callable[[int, int | None, str], object]";

}  // namespace vantrel_py
