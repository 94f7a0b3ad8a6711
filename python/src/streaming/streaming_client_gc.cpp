// StreamingClient and the cycle collector. A client's Python references are
// the callable of its registration, which the live session's dispatcher
// shares, and the reconnect callable of its copy of the configuration,
// whose hold its sessions share: a callback that refers to its client makes
// a cycle that only the collector can end.
//
// The collector finalises every object of a cycle before it clears any of
// them, and a clear may leave an object unusable (a function without its
// globals). So the finaliser lets both callables go first, with the
// interpreter lock held; the dispatcher reads the registration afresh at
// each pass under that lock and holds the callable for the pass, and a
// reconnect decision reads its hold the same way, so no call reaches a
// callable that the collector may clear, and a callable in the middle of a
// call is reachable from it and keeps its cycle alive. Then the session is
// stopped as a dropped client's is. A client its cycle's finalisers keep
// alive lives on stopped, with neither callable: a later session has no
// reconnect callable to ask, and stops reconnecting.

#include "streaming/streaming_client.hpp"

#include "runtime/gc_slots.hpp"
#include "runtime/interpreter.hpp"

namespace vantrel_py::standalone {

int StandaloneClient::traverse(visitproc visit, void* arg) const noexcept {
  if (collectable_) Py_VISIT(collectable_->get().ptr());
  if (reconnect_callable_) Py_VISIT(reconnect_callable_->get().ptr());
  return 0;
}

void StandaloneClient::dismiss_callbacks() noexcept {
  CallbackRef registration = std::move(collectable_);
  if (registration) registration->reset();
  if (reconnect_callable_) reconnect_callable_->release();
}

void StandaloneClient::collect() noexcept {
  dismiss_callbacks();
  drop_session();
}

namespace {

PyType_Slot kSlots[] = {gc_slots::traverse<StandaloneClient>(),
                        gc_slots::clear<StandaloneClient, &StandaloneClient::dismiss_callbacks>(),
                        gc_slots::finalize<StandaloneClient, &StandaloneClient::collect>(), {0, nullptr}};

}  // namespace

PyType_Slot* streaming_client_gc_slots() noexcept { return kSlots; }

}  // namespace vantrel_py::standalone
