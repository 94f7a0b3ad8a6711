// Client, its stream views and the cycle collector. The client's Python
// references are the callable of the registration in its callback slot,
// which the live session's delivery shares, and the reconnect callable of
// the core client's copy of the configuration, whose hold its sessions
// share; a view holds the slot too, but reaches the callable, as the
// collector sees it, only through the Python client it holds. So a callback
// that refers to its client, or to a view of it, makes a cycle that the
// client's finaliser and clear end.
//
// The collector finalises every object of a cycle before it clears any of
// them, and a clear may leave an object unusable (a function without its
// globals). So the finaliser lets both callables go first, with the
// interpreter lock held; the delivery reads the registration afresh at each
// pass under that lock and holds the callable for the pass, and a reconnect
// decision reads its hold the same way, so no call reaches a callable that
// the collector may clear, and a callable in the middle of a call is
// reachable from it and keeps its cycle alive. Then the session is stopped,
// its join left to the joiner, as a dropped client's is. A client its
// cycle's finalisers keep alive lives on stopped, with neither callable: a
// later session has no reconnect callable to ask, and stops reconnecting.

#include "market_data/client.hpp"
#include "runtime/gc_slots.hpp"
#include "runtime/interpreter.hpp"
#include "streaming/stream_view.hpp"

namespace vantrel_py {

int Client::traverse(visitproc visit, void* arg) const noexcept {
  Registration r = callback_slot_->current();
  if (r && r->callable) Py_VISIT(r->callable.get().ptr());
  if (const ReconnectHold hold = core_->reconnect_hold()) Py_VISIT(hold->get().ptr());
  return 0;
}

void Client::dismiss_callbacks() noexcept {
  Registration r = callback_slot_->current();
  if (r) r->callable.reset();
  if (const ReconnectHold hold = core_->reconnect_hold()) hold->release();
}

void Client::collect() noexcept {
  dismiss_callbacks();
  std::shared_ptr<CoreClient> core = core_->now();
  if (!core) return;
  ReleasedLock unlocked;
  core->stop_streaming(/*bounded=*/true);
  core.reset();
}

namespace {

PyType_Slot kClientSlots[] = {gc_slots::traverse<Client>(), gc_slots::clear<Client, &Client::dismiss_callbacks>(),
                              gc_slots::finalize<Client, &Client::collect>(), {0, nullptr}};

// A view is never cleared: every cycle through it runs through its client,
// whose clear ends it.
PyType_Slot kViewSlots[] = {gc_slots::traverse_field<StreamView, &StreamView::owner>(), {0, nullptr}};

}  // namespace

PyType_Slot* client_gc_slots() noexcept { return kClientSlots; }
PyType_Slot* stream_view_gc_slots() noexcept { return kViewSlots; }

}  // namespace vantrel_py
