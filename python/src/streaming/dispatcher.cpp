#include "streaming/dispatcher.hpp"

#include <Python.h>

#include <utility>

#include "client/dispatcher.hpp"
#include "observability/log.hpp"
#include "runtime/interpreter.hpp"
#include "streaming/callback_call.hpp"
#include "strave/ring_consumer.hpp"
#include "types/events.hpp"

namespace vantrel_py::standalone {

using vantrel::client::record_dispatcher_failed_if_current;
using vantrel::observability::log::field;
using vantrel::strave::events::StreamEvent;

std::string downcast_py_panic_payload(std::exception_ptr payload) noexcept {
  try {
    return vantrel::client::panic_reason(payload);
  } catch (...) {
    return {};
  }
}

namespace {

// One event to the callback, with the interpreter lock held. A Python error
// never leaves: it goes to sys.unraisablehook (a failed call also counts on
// the session). Only a fault of this code itself (a C++ exception) leaves,
// for the consumer to count and skip.
void deliver_one(const StreamEvent& event, PyObject* callback, ContractCells& cells,
                 vantrel::strave::StreamingClient& session) {
  nb::object obj;
  try {
    obj = strave_event_to_typed(event, cells);
  } catch (nb::python_error& e) {
    e.restore();
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  PyObject* result = call_with_event(callback, obj.ptr());
  if (result != nullptr) {
    Py_DECREF(result);
    cells.offer_spare(std::move(obj));
    return;
  }
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "streaming callback failed without an exception");
  PyErr_WriteUnraisable(nullptr);
  session.record_panic();
}

}  // namespace

void run_py_dispatcher(CallbackRef callback, std::shared_ptr<vantrel::strave::StreamingClient> session,
                       std::shared_ptr<vantrel::client::StreamingState> state) noexcept {
  try {
    try {
      // Set by each pass's scope: false once the interpreter is finalising,
      // when the pass releases its events undelivered.
      bool deliver = false;
      PyObject* target = callback ? callback->get().ptr() : nullptr;
      // The session's contract objects, shared by the events of a contract;
      // declared before the thread state, so dropped after it without the
      // lock (the references' release is then deferred).
      ContractCells cells;
      LockTurns turns;
      auto handler = [&](const StreamEvent& event) {
        // Checked per event too: a long pass stops calling Python as soon as
        // the exit hook starts, which then drops the callback.
        if (!deliver || target == nullptr || interpreter_finalizing()) return;
        deliver_one(event, target, cells, *session);
        turns.after_event();
      };
      auto scope = [&](vantrel::strave::ring::DrainPass& pass) {
        GilAcquire gil;
        deliver = gil.acquired();
        pass();
      };
      // One thread state for the dispatcher's life: each pass then only
      // hands the lock over.
      KeepThreadState keep;
      const auto outcome = session->for_each_scoped(handler, scope);
      if (outcome.status == vantrel::strave::ring::PollStatus::EndedAbnormally) {
        record_dispatcher_failed_if_current(*state, std::string(vantrel::client::kIoAbnormalEnd));
      }
    } catch (...) {
      std::string reason = downcast_py_panic_payload(std::current_exception());
      VANTREL_ERROR(kPythonLogTarget, std::string(kLoopFaultLog), field("reason", reason));
      record_dispatcher_failed_if_current(*state, std::move(reason));
    }
  } catch (...) {
    // Nothing leaves the thread body.
  }
  // Released here, without the interpreter lock: the callback's release is
  // deferred; the session's final release on this thread hands its joins to
  // a thread of its own.
  try {
    callback.reset();
    session.reset();
    state.reset();
  } catch (...) {
  }
}

}  // namespace vantrel_py::standalone
