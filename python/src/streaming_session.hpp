#pragma once
// StreamingSession: the context manager that `Client.streaming(callback)` and
// `StreamingClient.streaming(callback)` return.

#include <nanobind/nanobind.h>

namespace vantrel_py {

namespace nb = nanobind;

// A new session over `target` (a Client when `standalone` is false, a
// StreamingClient when true) holding `callback` unexamined.
nb::object new_streaming_session(bool standalone, nb::object target, nb::object callback);

}  // namespace vantrel_py
