#pragma once
// The status and control surface of a unified client's streaming session,
// as the Python stream view reads it. It holds a reference to the client
// and no state of its own; "live" means the slot holds a session.
//
// Reads load the slot without a lock; only those that consult the
// dispatcher record take the session lock, and they let go of the slot
// before they do.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "client/client.hpp"

namespace vantrel::client {

class StreamSurface {
 public:
  explicit StreamSurface(Client& client) noexcept : client_(&client) {}

  // Live and the record is not Failed.
  bool is_streaming() const;
  // Live, logged in, and the record is not Failed.
  bool is_authenticated() const;
  // 0 when not live.
  std::uint64_t ring_capacity() const;
  std::uint64_t ring_occupancy() const;
  // Retired sessions' totals plus the live session's.
  std::uint64_t dropped_event_count() const;
  std::uint64_t panic_count() const;
  // One more panic on the live session (a Python callback that raised);
  // nothing when not live.
  void record_panic() const;
  std::optional<std::string> last_connected_addr() const;
  // 0 when not live.
  std::int64_t last_event_received_at_unix_nanos() const;
  std::optional<std::uint64_t> millis_since_last_event() const;
  std::expected<ContractSubscriptions, error::Error> active_subscriptions() const;
  std::expected<FullSubscriptions, error::Error> active_full_subscriptions() const;

  std::expected<void, error::Error> subscribe(const strave::Subscription& s) const { return client_->subscribe(s); }
  std::expected<void, error::Error> unsubscribe(const strave::Subscription& s) const {
    return client_->unsubscribe(s);
  }
  void stop_streaming() const noexcept { client_->stop_streaming(); }

  // Whether the calling thread is the current session's dispatcher.
  bool current_thread_is_dispatcher() const;
  // Waits until every retired session whose drain is tracked has let go of
  // its session and joined its threads; false when `timeout` passes first.
  bool await_drain(std::chrono::nanoseconds timeout) const;
  // The same for a close or a session's exit: a session one of those waits
  // already gave up on is not waited for again
  // (StreamingState::await_drain_of_close).
  bool await_drain_of_close(std::chrono::nanoseconds timeout) const;

 private:
  StreamingState& state() const { return *client_->streaming_state(); }
  Client* client_;
};

}  // namespace vantrel::client
