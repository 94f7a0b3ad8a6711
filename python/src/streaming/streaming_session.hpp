#pragma once
// StreamingSession: the context manager that `Client.streaming(callback)` and
// `StreamingClient.streaming(callback)` return.

#include <nanobind/nanobind.h>

#include "error.hpp"

namespace vantrel_py {

namespace nb = nanobind;

// The refusals of start_streaming and reconnect, StreamingClient's and
// StreamView's alike.
inline constexpr const char* kAlreadyStarted =
    "streaming already started -- call stop_streaming() before start_streaming() again";
inline constexpr const char* kNoCallback =
    "no callback registered -- call start_streaming(callback) before reconnect()";
inline constexpr const char* kNotCallable = "start_streaming callback must be callable";
// A start that a stop on another thread overtook while it connected.
inline constexpr const char* kSuperseded = "streaming start superseded by a concurrent stop/start";

// Raises the exception of a failed start of the unified client: its two
// refusals for misuse (a stop or a close that overtook the start) as
// RuntimeError, worded as StreamingClient and a closed Client word them;
// anything else as the core error maps. Needs the interpreter lock.
[[noreturn]] void raise_start_error(vantrel::error::Error error);

// A new session over `target` (a Client when `standalone` is false, a
// StreamingClient when true) holding `callback` unexamined.
nb::object new_streaming_session(bool standalone, nb::object target, nb::object callback);

}  // namespace vantrel_py
