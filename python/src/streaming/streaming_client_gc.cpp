// StreamingClient and the cycle collector. A client's one Python reference
// is the callable of its registration, which the live session's dispatcher
// shares: a callback that refers to its client makes a cycle that only the
// collector can end.
//
// The collector finalises every object of a cycle before it clears any of
// them, and a clear may leave an object unusable (a function without its
// globals). So the finaliser lets the callable go first, with the
// interpreter lock held; the dispatcher reads the registration afresh at
// each pass under that lock and holds the callable for the pass, so no pass
// calls a callable that the collector may clear, and a callable in the
// middle of a pass is reachable from the pass and keeps its cycle alive.
// Then the session is stopped as a dropped client's is.

#include "streaming/streaming_client.hpp"

#include "runtime/gc_slots.hpp"
#include "runtime/interpreter.hpp"

namespace vantrel_py::standalone {

int StandaloneClient::traverse(visitproc visit, void* arg) const noexcept {
  if (collectable_) Py_VISIT(collectable_->get().ptr());
  return 0;
}

void StandaloneClient::dismiss_callback() noexcept {
  CallbackRef registration = std::move(collectable_);
  if (registration) registration->reset();
}

void StandaloneClient::collect() noexcept {
  dismiss_callback();
  drop_session();
}

namespace {

PyType_Slot kSlots[] = {gc_slots::traverse<StandaloneClient>(),
                        gc_slots::clear<StandaloneClient, &StandaloneClient::dismiss_callback>(),
                        gc_slots::finalize<StandaloneClient, &StandaloneClient::collect>(), {0, nullptr}};

}  // namespace

PyType_Slot* streaming_client_gc_slots() noexcept { return kSlots; }

}  // namespace vantrel_py::standalone
