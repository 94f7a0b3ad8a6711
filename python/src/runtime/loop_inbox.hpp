#pragma once
// A loop's inbox: where the runtime's workers leave the finished roads of
// one asyncio loop, for the loop's own thread to convert and complete. It is
// an eventfd (a pipe where there is none) that the loop watches with
// add_reader, and a queue under a mutex: a worker queues without the
// interpreter lock and wakes the loop only when the queue was empty, and
// one call of the loop's reader takes everything that waits. An awaited
// call then costs one hand-over, from a worker to the loop's thread, which
// holds the interpreter lock already; a gather of many costs one wake-up a
// batch.
//
// Threads: an inbox is made on its loop's thread with the interpreter lock
// (by open_road); workers only queue; the loop's thread drains. A
// blocking-pool thread takes a queue over only when nothing drained it for
// a while and its loop is found not running (one such look on its way at a
// time, however long it waits for the lock): a stopped loop's outcomes are
// then handed to it the way of a loop without an inbox, which queues them
// for its next run and lets its roads go, and a closed one's print their
// failed delivery. Nothing waits for the interpreter lock while holding an
// inbox's mutex.
//
// The inbox holds its loop weakly. When the loop closes or goes away, the
// loop drops its reader, and the reader's end retires the inbox: the fd is
// closed, and what was still queued is handed over the other way.

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/async_bridge.hpp"

namespace vantrel_py::async_runtime::detail {

// What a delivery produces with the interpreter lock held: the outcome to
// hand to the loop.
using Produce = std::move_only_function<RoadOutcome()>;

struct Delivery {
  std::shared_ptr<Road> road;
  Produce produce;
};

// The inbox of `loop`, the running loop of this thread: found, or made and
// registered with loop.add_reader the first time a road opens on it. Null
// for a loop that takes none (one without weak references, or whose
// add_reader raises, as a proactor loop's does): its roads go through the
// blocking pool. Needs the lock, on the loop's thread; never raises.
std::shared_ptr<LoopInbox> inbox_of(nb::handle loop) noexcept;

// Queues `d` for the loop's thread and wakes the loop when the queue was
// empty. False, with `d` left as it was, once the inbox takes no more (its
// loop closed or went away): the caller hands it over through the blocking
// pool. Needs no lock; never waits for the interpreter lock.
bool leave_in_inbox(LoopInbox& inbox, Delivery& d) noexcept;

// --- Defined by the bridge (async_bridge.cpp).

// On the loop's thread, with the lock: produces the outcome of `d` (none
// for a cancelled road) and completes its future unless it is done. Throws
// nb::python_error when completing the future raised; if that was an
// interrupt (KeyboardInterrupt, SystemExit) that left the future pending,
// `d` then holds its outcome again, to be tried once more.
void complete_on_loop(Delivery& d);
// Hands deliveries to their loops the way of a loop without an inbox: a
// blocking-pool pass and call_soon_threadsafe. Needs no lock.
void hand_over_by_pool(std::vector<Delivery> deliveries) noexcept;

}  // namespace vantrel_py::async_runtime::detail

namespace vantrel_py::testing_hooks {
// How the outcomes of roads reached their loops since the process began:
// completed in a drain on the loop's thread, handed to the blocking pool
// instead, and the drains that found something (the loop's wake-ups).
struct LoopDeliveries {
  std::uint64_t in_loop = 0;
  std::uint64_t by_pool = 0;
  std::uint64_t wakeups = 0;
};
LoopDeliveries loop_deliveries() noexcept;
// The deliveries queued in inboxes now, waiting for their loops.
std::size_t inbox_waiting() noexcept;
// Counts deliveries handed to the blocking pool (by the bridge).
void count_pool_deliveries(std::uint64_t n) noexcept;
}  // namespace vantrel_py::testing_hooks
