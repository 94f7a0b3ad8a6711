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

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>

#include "util/progress.hpp"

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
  vantrel::util::progress::CounterPtr counter_;
  std::optional<vantrel::util::progress::Counter::Snapshot> reported_;
};

// The annotation of a `progress` parameter in signatures and stubs, before
// its "| None".
inline constexpr const char* kProgressType = "bool | typing.Callable[[int, int | None, str], object]";

}  // namespace vantrel_py
