#pragma once
// StreamingSession: the context manager that `Client.streaming(callback)` and
// `StreamingClient.streaming(callback)` return.

#include <nanobind/nanobind.h>

namespace vantrel_py {

namespace nb = nanobind;

// The refusals of start_streaming and reconnect, StreamingClient's and
// StreamView's alike.
inline constexpr const char* kAlreadyStarted =
    "streaming already started -- call stop_streaming() before start_streaming() again";
inline constexpr const char* kNoCallback =
    "no callback registered -- call start_streaming(callback) before reconnect()";
inline constexpr const char* kNotCallable = "start_streaming callback must be callable";

// A new session over `target` (a Client when `standalone` is false, a
// StreamingClient when true) holding `callback` unexamined.
nb::object new_streaming_session(bool standalone, nb::object target, nb::object callback);

}  // namespace vantrel_py
