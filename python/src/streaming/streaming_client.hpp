#pragma once
// StreamingClient: the streaming-only Python client. It opens only the
// streaming connection (the login frame carries the credentials) and runs at
// most one session at a time, each delivering to the callback it was
// started with on its own dispatcher thread (streaming/dispatcher.hpp).
//
// The session, its dispatcher record, the teardown, the counters over every
// session and await_drain are the core's streaming state
// (client/streaming_state.hpp), under this client's names; what stays here
// is the callback slot, the exit hook of the live session and the check that
// a start was not superseded while it connected.
//
// Locks: the callback slot before the state's session lock. The slot is
// taken with or without the interpreter lock but never held while that lock
// is taken or given up; the state's locks are taken only with the
// interpreter lock given up (their holders may log, and the logging bridge
// takes the interpreter lock). Since the slot is held without the
// interpreter lock, a thread of a parent process may hold it at a fork: in
// the child, every method looks at the state's generation before it takes
// the slot, and a client the child inherited never takes it.
//
// Stops: stop_streaming()/shutdown() join the dispatcher (unless called on
// it or on the session's I/O thread). The exit paths (`with`, `async with`,
// a StreamingSession over this client, destruction) are bounded instead:
// they wait 250 ms for the dispatcher, then leave the join to a detached
// joiner thread ("vantrel-py-join"); await_drain gives the bound. The
// destruction folds nothing anyone reads: the counters go with the object.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "auth/creds.hpp"
#include "client/ready_latch.hpp"
#include "client/streaming_state.hpp"
#include "config/config.hpp"
#include "config/config_class.hpp"
#include "strave/client.hpp"
#include "streaming/dispatcher.hpp"

namespace vantrel_py {
class SignalAbort;
}

namespace vantrel_py::standalone {

namespace nb = nanobind;

// The callback slot: at most one registration, and the exit stop of the
// session started under it (0 for none).
struct CallbackSlot {
  std::mutex mutex;
  CallbackRef registration;
  std::uint64_t exit_stop_key = 0;
  // The live session dispatcher's events out of the ring and still to come.
  HeldCount held;
};

// Clears the slot when dropped armed, if the slot still holds that very
// registration. Dropped with the interpreter lock held.
class CallbackReservation {
 public:
  CallbackReservation(CallbackSlot& slot, CallbackRef registration) noexcept
      : slot_(&slot), registration_(std::move(registration)) {}
  CallbackReservation(const CallbackReservation&) = delete;
  CallbackReservation& operator=(const CallbackReservation&) = delete;
  ~CallbackReservation();
  void disarm() noexcept { armed_ = false; }

 private:
  CallbackSlot* slot_;
  CallbackRef registration_;
  bool armed_ = true;
};

class StandaloneClient {
 public:
  StandaloneClient(vantrel::auth::creds::Credentials creds, vantrel::config::DirectConfig validated);
  ~StandaloneClient();
  StandaloneClient(const StandaloneClient&) = delete;
  StandaloneClient& operator=(const StandaloneClient&) = delete;

  // All of these are called with the interpreter lock held.
  void start_streaming(nb::handle callback);
  // Never raises. `bounded`: the exit paths' stop (see above).
  void stop_streaming(bool bounded) noexcept;
  void reconnect();
  bool await_drain(std::uint64_t timeout_ms) noexcept;
  // The drain wait of the exit paths: a session that an earlier exit gave
  // up on is not waited for again (StreamingState::await_drain_of_close).
  bool await_drain_of_close(std::uint64_t timeout_ms) noexcept;
  // stop_streaming(bounded), await_drain_of_close(5000), and the warning
  // when the drain timed out (its exception, e.g. under warnings-as-errors,
  // raised).
  void exit_teardown();

  bool is_streaming() const noexcept;
  bool is_authenticated() const noexcept;
  std::shared_ptr<vantrel::strave::StreamingClient> live() const;
  std::uint64_t panic_count() const noexcept;
  std::uint64_t dropped_event_count() const noexcept;
  // The live session's events published and not yet delivered: those in its
  // ring and those its dispatcher took out of it and has still to hand to
  // the callback; at most the ring's capacity. 0 when none.
  std::uint64_t ring_occupancy() const noexcept;
  std::size_t host_count() const noexcept { return streaming_.hosts.size(); }
  // The callback slot's lock, for the test module to hold as a thread of a
  // parent process may hold it when the process forks.
  std::mutex& slot_mutex_for_tests() const noexcept { return callback_.mutex; }

  // Runs a core call on the live session with the interpreter lock released;
  // RuntimeError when not streaming, the mapped exception on failure.
  void with_live(const vantrel::strave::Subscription& sub, bool unsubscribe);

  // The cycle collector's view of the client (streaming_client_gc.cpp): the
  // callable of the registration in the slot, as `collectable_` mirrors it,
  // and the reconnect callable of its copy of the configuration. All of
  // these need the interpreter lock.
  int traverse(visitproc visit, void* arg) const noexcept;
  // Of a client found unreachable: both callables are let go, so no
  // dispatcher pass or reconnect decision calls them again, then the
  // session is stopped as a dropped client's.
  void collect() noexcept;
  // Lets both callables go (the collector's clear).
  void dismiss_callbacks() noexcept;

 private:
  // The destructor's stop: the exit stop unregistered, a live session
  // stopped with its join left to the joiner. In a forked child, where the
  // sessions are the parent's, both callables are let go instead.
  void drop_session() noexcept;
  // The fork error, raised in a forked child of the process that made the
  // client: its sessions run on threads of the parent's, and starting one
  // of the child's would take locks a thread of the parent may have held.
  void refuse_inherited() const;
  // Copies the slot's registration into `collectable_`.
  void mirror_registration() noexcept;

  // A start published with its delivery still held, and what its last look
  // needs to open it or to undo it.
  struct HeldStart {
    vantrel::client::HeldDelivery delivery;
    std::uint64_t generation = 0;
    CallbackRef registration;
  };
  // start_streaming up to its publication, its connect and login ended by
  // `abort`: nothing is delivered before open_or_undo.
  HeldStart start_held(nb::handle callback, SignalAbort& abort);
  // The start's last look, after whatever it held its delivery through (a
  // reconnect's restore): a handler that raised since undoes the start and
  // its exception is raised; otherwise the delivery opens.
  void open_or_undo(HeldStart& started, SignalAbort& abort);

  // The undo of a start that a signal handler interrupted after it had
  // published in `generation`: the state stops that session only if it is
  // still the live one (its one rule for undos), and the callback and exit
  // stop go only if the slot still holds `registration`; a session another
  // thread started meanwhile streams on.
  void undo_start(std::uint64_t generation, const CallbackRef& registration) noexcept;

  const vantrel::auth::creds::Credentials creds_;
  const vantrel::config::strave::StreamingConfig streaming_;
  const vantrel::config::ReconnectConfig reconnect_;
  // The hold of reconnect_'s Python callable (nullptr for none), which every
  // session built from reconnect_ shares.
  const ReconnectHold reconnect_callable_;

  mutable CallbackSlot callback_;
  // The slot's registration as of the last start or stop, changed only with
  // the interpreter lock held: a stop takes the slot's without it, and the
  // collector's two looks at a client must find the same reference.
  CallbackRef collectable_;
  const std::shared_ptr<vantrel::client::StreamingState> state_;
};

// The class's slots for the cycle collector: traverse, clear and the
// finaliser that collects an unreachable client (streaming_client_gc.cpp).
PyType_Slot* streaming_client_gc_slots() noexcept;

}  // namespace vantrel_py::standalone

namespace vantrel_py {

// For StreamingSession over a StreamingClient: the bounded stop of the exit
// paths (then await_drain(5000) as usual). `client` must be a
// StreamingClient; called with the interpreter lock held; never raises.
void streaming_client_exit_stop(nb::handle client) noexcept;

}  // namespace vantrel_py
