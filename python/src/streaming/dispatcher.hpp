#pragma once
// The dispatcher thread body of a standalone StreamingClient session: it
// drains the session's ring through the core's one consumer loop and hands
// every event, as its Python object, to the session's callback. The core
// starts the thread under the client's names ("vantrel-py-strave-dispatcher";
// the kernel keeps "vantrel-py-stra"), publishes it and runs this body once
// the session is published (client/dispatcher.hpp).
//
// - The interpreter lock is taken once per pass that has something to
//   deliver, held while every event then available is delivered, and let go
//   between passes and while the loop idles.
// - A callback that raises is reported through sys.unraisablehook and
//   counted on the delivering session; delivery goes on.
// - Once the interpreter is finalising, events are released undelivered, so
//   the thread still reaches the end of the ring and ends.
// - Nothing escapes the thread body: a fault of the loop itself is logged
//   and recorded as Failed in the client's streaming state, but only while
//   its record still describes this thread.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "client/streaming_state.hpp"
#include "runtime/py_ref.hpp"
#include "strave/client.hpp"

namespace vantrel_py::standalone {

inline constexpr std::string_view kPyDispatcherThreadName = "vantrel-py-strave-dispatcher";
// What the kernel keeps of the name (15 characters), distinct from the
// unified client's "vantrel-strave-".
inline constexpr const char* kPyDispatcherKernelName = "vantrel-py-stra";
inline constexpr std::string_view kPythonLogTarget = "vantrel::python";
inline constexpr std::string_view kLoopFaultLog =
    "vantrel-py-strave-dispatcher panicked in event iteration machinery; StreamingClient transitioning to failed "
    "state";

// The callback registration a session was started with; its identity tells
// a start whether it is still current. Dropped on any thread (the reference
// release is deferred to the next holder of the interpreter lock).
using CallbackRef = std::shared_ptr<PyRef>;

// The reason text of a caught fault: the text it carried, else
// "dispatcher panicked with non-string payload".
std::string downcast_py_panic_payload(std::exception_ptr payload) noexcept;

// The count of the events a dispatcher took out of its session's ring and
// has not handed to the callback yet (streaming/event_run.hpp).
using HeldCount = std::shared_ptr<std::atomic<std::uint64_t>>;

// The thread body, once the start has published the session. Returns once
// the session's ring has ended and everything published was delivered (or
// released undelivered after finalisation began), or after a loop fault.
void run_py_dispatcher(CallbackRef callback, std::shared_ptr<vantrel::strave::StreamingClient> session,
                       std::shared_ptr<vantrel::client::StreamingState> state, HeldCount held) noexcept;

}  // namespace vantrel_py::standalone
