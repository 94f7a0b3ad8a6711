#pragma once
// The dispatcher thread of a standalone StreamingClient session
// ("vantrel-py-strave-dispatcher"; the kernel keeps "vantrel-py-stra"): it
// drains the session's ring through the core's one consumer loop and hands
// every event, as its Python object, to the session's callback.
//
// - The interpreter lock is taken once per pass that has something to
//   deliver, held while every event then available is delivered, and let go
//   between passes and while the loop idles.
// - A callback that raises is reported through sys.unraisablehook and
//   counted on the delivering session; delivery goes on.
// - Once the interpreter is finalising, events are released undelivered, so
//   the thread still reaches the end of the ring and ends.
// - Nothing escapes the thread body: a fault of the loop itself is logged
//   and recorded as Failed in the client's dispatcher cell, but only while
//   that cell still describes this thread.

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "client/lifecycle.hpp"
#include "runtime/py_ref.hpp"
#include "strave/client.hpp"

namespace vantrel_py::standalone {

inline constexpr std::string_view kPyDispatcherThreadName = "vantrel-py-strave-dispatcher";
// What the kernel keeps of the name (15 characters), distinct from the
// unified client's "vantrel-strave-".
inline constexpr const char* kPyDispatcherKernelName = "vantrel-py-stra";
inline constexpr std::string_view kPythonLogTarget = "vantrel::python";
inline constexpr std::string_view kIoAbnormalEnd = "strave io thread terminated abnormally";
inline constexpr std::string_view kLoopFaultLog =
    "vantrel-py-strave-dispatcher panicked in event iteration machinery; StreamingClient transitioning to failed "
    "state";

// The state of a client's current dispatcher thread, shared with every
// dispatcher thread of that client. Locked only briefly, never while the
// interpreter lock is taken or given up.
struct DispatcherCell {
  std::mutex mutex;
  vantrel::client::lifecycle::DispatcherSession state{vantrel::client::lifecycle::Idle{}};
};

// The callback registration a session was started with; its identity tells
// a start whether it is still current. Dropped on any thread (the reference
// release is deferred to the next holder of the interpreter lock).
using CallbackRef = std::shared_ptr<PyRef>;

// Records Failed {reason} if the cell is Running this very thread; otherwise
// the reason is dropped. The replaced Running state lets its thread go.
void publish_failed_if_current(DispatcherCell& cell, std::thread::id thread, std::string reason) noexcept;

// The reason text of a caught fault: the text it carried, else
// "dispatcher panicked with non-string payload".
std::string downcast_py_panic_payload(std::exception_ptr payload) noexcept;

// The thread body. Called on the new thread; returns once the session's ring
// has ended and everything published was delivered (or released undelivered
// after finalisation began), or after a loop fault.
void run_py_dispatcher(CallbackRef callback, std::shared_ptr<vantrel::strave::StreamingClient> session,
                       std::shared_ptr<DispatcherCell> cell) noexcept;

}  // namespace vantrel_py::standalone
