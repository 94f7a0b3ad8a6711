#pragma once
// `vantrel._CallStop`: a stop for the blocking calls that threads other than
// the main one make. A signal handler ends a blocking call only on the main
// thread, where Python runs handlers; a call waiting on any other thread
// could otherwise only be waited for. A thread that waits under a stop
// (`with stop:`) has each of its blocking calls end at the next check
// between the slices of its wait once the stop is set, from any thread: the
// operation is cancelled and run to its end, as for a signal, and the call
// raises asyncio.CancelledError, as the call's awaitable form does when it
// is cancelled.
//
// Threads: set() needs no lock and may come from any thread; the check runs
// on the waiting thread with the interpreter lock held.

#include <nanobind/nanobind.h>

namespace vantrel_py {

namespace nb = nanobind;

namespace call_stop {

// Whether a stop that the calling thread waits under is set; if so, sets
// asyncio.CancelledError as the current Python exception. Needs the lock.
bool raise_if_stopped() noexcept;

}  // namespace call_stop

void register_call_stop_class(nb::module_ m);  // _CallStop

}  // namespace vantrel_py
