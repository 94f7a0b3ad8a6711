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

int client_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  return nb::inst_ptr<StandaloneClient>(self)->traverse(visit, arg);
}

int client_clear(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<StandaloneClient>(self)->dismiss_callback();
  return 0;
}

void client_finalize(PyObject* self) {
  if (!nb::inst_ready(self)) return;
  // A finaliser must leave the raised exception as it found it.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  nb::inst_ptr<StandaloneClient>(self)->collect();
  PyErr_Restore(type, value, traceback);
}

PyType_Slot kSlots[] = {{Py_tp_traverse, reinterpret_cast<void*>(&client_traverse)},
                        {Py_tp_clear, reinterpret_cast<void*>(&client_clear)},
                        {Py_tp_finalize, reinterpret_cast<void*>(&client_finalize)},
                        {0, nullptr}};

}  // namespace

PyType_Slot* streaming_client_gc_slots() noexcept { return kSlots; }

}  // namespace vantrel_py::standalone
