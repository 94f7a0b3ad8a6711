#include "streaming/dispatcher.hpp"

#include <Python.h>

#include <utility>

#include "client/dispatcher.hpp"
#include "observability/log.hpp"
#include "runtime/interpreter.hpp"
#include "streaming/callback_call.hpp"
#include "streaming/event_run.hpp"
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

void count_raise_on(void* session) noexcept { static_cast<vantrel::strave::StreamingClient*>(session)->record_panic(); }

}  // namespace

void run_py_dispatcher(CallbackRef callback, std::shared_ptr<vantrel::strave::StreamingClient> session,
                       std::shared_ptr<vantrel::client::StreamingState> state, HeldCount held) noexcept {
  try {
    try {
      // Set by each pass's scope: false once the interpreter is finalising,
      // when the pass releases its events undelivered.
      bool deliver = false;
      // The callable of the pass, read afresh by each: a collected client
      // lets its callable go between passes (streaming_client_gc.cpp).
      PyObject* target = nullptr;
      // The session's contract objects, shared by the events of a contract;
      // declared before the thread state, so dropped after it without the
      // lock (the references' release is then deferred).
      ContractCells cells;
      // The events of a pass go to the callback a run at a time; the run
      // lives in the scope of the cells, whose spares it fills.
      EventRun run;
      run.count_held_in(held.get());
      const RaiseSink sink{&count_raise_on, session.get()};
      LockTurns turns;
      auto handler = [&](const StreamEvent& event) {
        // Checked per event too (and by the run per call): a long pass stops
        // calling Python as soon as the exit hook starts, which then drops
        // the callback.
        if (!deliver || target == nullptr || interpreter_finalizing()) return;
        // A Python error is reported by the run; only a fault of this code
        // itself (a C++ exception) leaves, for the consumer to count and skip.
        run.stage(event, target, cells, sink, turns);
      };
      auto scope = [&](vantrel::strave::ring::DrainPass& pass) {
        GilAcquire gil;
        deliver = gil.acquired();
        // Held for the pass: a collection the pass runs into (its own
        // allocations may start one) finds the callable reachable.
        nb::object pinned;
        if (deliver && callback && *callback) pinned = callback->object();
        target = pinned.ptr();
        pass();
        // The pass's last events: the ring's slots are released by now, not
        // their objects.
        if (deliver && target != nullptr) turns.after_events(run.deliver(target, cells, sink));
        target = nullptr;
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
    held.reset();
  } catch (...) {
  }
}

}  // namespace vantrel_py::standalone
