#pragma once
// StreamView: the streaming half of a unified Python Client, as
// `client.stream` hands it out. A view holds the core client and the
// client's callback slot, and the Python client it came from; every view of
// one client acts on that one slot. The Python client is the slot's one
// holder that the cycle collector sees: a view reaches the callable only
// through it (market_data/client_gc.cpp). In a forked child, a view whose
// core client was inherited from the parent follows its Python client to
// the core that replaces it; only what needs a session of the child's has
// the client make that replacement.

#include <nanobind/nanobind.h>

#include <chrono>
#include <memory>

#include "market_data/client.hpp"

namespace vantrel_py {

namespace nb = nanobind;

struct StreamView {
  StreamView(std::shared_ptr<CoreClient> c, std::shared_ptr<CallbackSlot> s, nb::object o) noexcept
      : client(std::move(c)), slot(std::move(s)), owner(std::move(o)) {}
  StreamView(const StreamView&) = delete;
  StreamView& operator=(const StreamView&) = delete;
  // Lets go of the interpreter lock when this is the core client's last
  // holder: its teardown may wait for threads that log through Python.
  ~StreamView();

  std::shared_ptr<CoreClient> client;
  std::shared_ptr<CallbackSlot> slot;
  nb::object owner;  // the Python Client, which the collector sees through the view
};

// The view class's slots for the cycle collector (market_data/client_gc.cpp).
PyType_Slot* stream_view_gc_slots() noexcept;

// start_streaming of a view over (`client`, `slot`): registers `callback` in
// the slot and starts the core session delivering to it. Raises
// InvalidParameterError for a non-callable, RuntimeError when the slot holds
// a registration, or the mapped core error (the slot is then as before).
// Needs the interpreter lock (released for the core start).
void start_streaming_on(const std::shared_ptr<CoreClient>& client, const std::shared_ptr<CallbackSlot>& slot,
                        nb::handle callback);

// The stop of a close path (StreamingSession's exit): as stop_streaming, but
// through the core's close, which waits only a short grace for a dispatcher
// stuck in a callback and leaves the rest to the caller's drain wait. Needs
// the interpreter lock (released for the core call).
void stop_streaming_bounded(StreamView& view);
// The drain wait of a close path, up to `timeout`: a dispatcher that an
// earlier close or exit gave up on is not waited for again
// (StreamSurface::await_drain_of_close). Needs the interpreter lock
// (released for the wait).
bool await_drain_of_close(StreamView& view, std::chrono::milliseconds timeout);

}  // namespace vantrel_py
