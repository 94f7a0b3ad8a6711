#pragma once
// The streaming client: one live, logged-in session with the streaming
// service, and the builder that opens it.
//
// The handle owns what the session's threads share (flags, counters, the
// subscription lists, the command sender, the consumer side of the event
// ring, the thread handles). Subscribes and unsubscribes never touch the
// socket: they queue one frame for the I/O thread through a bounded channel
// and fail at once when it is full. Status reads take at most one short lock.
//
// Guarantees:
// - Every operation is safe from any thread and reports failures as values.
// - Subscriptions the feed never serves are refused before anything else,
//   even on a client that is shut down.
// - shutdown() only signals: it neither waits for nor joins a thread.
// - Destruction joins the I/O and ping threads, except on a thread that
//   joining would wait for (the I/O thread, or the thread that last drained
//   the ring): there a thread "strave-shutdown-detach" joins them instead,
//   and the destructor returns at once. threads_joined() turns true once
//   both threads are joined, wherever that happened.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/creds.hpp"
#include "config/config.hpp"
#include "config/reconnect.hpp"
#include "error.hpp"
#include "strave/clock.hpp"
#include "strave/connection.hpp"
#include "strave/events.hpp"
#include "strave/io_loop/io_loop.hpp"
#include "strave/protocol/contract.hpp"
#include "strave/protocol/subscription.hpp"
#include "strave/ring.hpp"
#include "strave/ring_consumer.hpp"
#include "strave/ring_wait.hpp"
#include "strave/stream_error.hpp"
#include "util/abort_flag.hpp"

namespace vantrel::strave {

using protocol::contract::Contract;
using protocol::subscription::FullSubscriptionKind;
using protocol::subscription::Subscription;
using protocol::subscription::SubscriptionKind;
using zelko::types::enums::SecType;

// The text of a send to a full command channel (the capacity filled in).
inline constexpr std::string_view kCommandQueueFull =
    "command queue full ({} pending); the I/O thread is draining slower than commands arrive \u2014 retry shortly";

// Everything a session needs besides its connection and credentials.
struct SessionSettings {
  config::HostList hosts;      // the reconnect walk's list
  io_loop::IoSettings io;      // login timeout, read slice, reconnect, ping, keep-alive
  std::uint64_t ring_size = 131072;
  ring::WaitSettings wait;     // the consumer's wait mode and park interval
  std::optional<std::size_t> consumer_core;
  std::uint64_t replay_pace_ms = 5;
  std::uint32_t replay_burst_size = 50;

  static SessionSettings from(const config::HostList& hosts, const config::strave::StreamingConfig& streaming,
                              const config::ReconnectConfig& reconnect);
};

// The seams of a session's threads; the defaults are the real ones. The
// spawn function starts the I/O, ping and shutdown-detach threads; the clock
// (which must outlive the session) also stamps the login time.
struct SessionSeams {
  io_loop::IoSeams io = {};
  io_loop::SpawnThread spawn = io_loop::default_spawn();
};

class StreamingClient {
 public:
  // Starts a session on a connected stream: CREDENTIALS, the wait for the
  // verdict, then the shared state, the ring and the I/O and ping threads.
  // With an `abort` flag the wait reads in short slices and ends once the
  // flag is raised, which is looked at once more before any thread starts;
  // without one it cannot be aborted. On failure the stream is closed.
  static std::expected<std::shared_ptr<StreamingClient>, error::Error> connect_with_stream(
      connection::Connection connection, const auth::creds::Credentials& credentials, SessionSettings settings,
      SessionSeams seams = {}, util::AbortFlag abort = {});

  ~StreamingClient();
  StreamingClient(const StreamingClient&) = delete;
  StreamingClient& operator=(const StreamingClient&) = delete;

  // --- subscriptions ------------------------------------------------------
  std::expected<void, error::Error> subscribe(const Subscription& subscription);
  std::expected<void, error::Error> unsubscribe(const Subscription& subscription);
  // Re-subscribes saved subscriptions on this session, paced by its replay
  // settings; the ones that failed come back as PartialReconnect, the others
  // stay subscribed.
  std::expected<void, error::Error> restore_subscriptions(
      const std::vector<std::pair<SubscriptionKind, Contract>>& per_contract,
      const std::vector<std::pair<SubscriptionKind, SecType>>& full);

  // Queues one command for the I/O thread without waiting.
  std::expected<void, error::Error> send_cmd(events::IoCommand command);

  // Fails with Disconnected "client is shut down" or "not authenticated".
  std::expected<void, error::Error> check_connected() const;

  // --- status -------------------------------------------------------------
  bool is_authenticated() const noexcept;
  std::vector<std::pair<SubscriptionKind, Contract>> active_subscriptions() const;
  std::vector<std::pair<SubscriptionKind, SecType>> active_full_subscriptions() const;
  std::string last_connected_addr() const;
  // The login time until the first frame arrives.
  std::int64_t last_event_received_at_unix_nanos() const noexcept;
  std::optional<std::uint64_t> millis_since_last_event() const noexcept;
  std::uint64_t dropped_count() const noexcept;
  std::uint64_t panic_count() const noexcept;
  // A fault of a delivery the consumer could not see (a Python callback's
  // exception reported by the binding), counted with the handler faults.
  void record_panic() noexcept { panic_count_->fetch_add(1); }
  std::uint64_t ring_occupancy() const noexcept;
  std::uint64_t ring_capacity() const noexcept { return ring_capacity_; }
  bool on_io_thread() const noexcept;
  bool reconnects_exhausted() const noexcept;
  bool io_thread_panicked() const noexcept;
  // The server of the first connection.
  const std::string& server() const noexcept { return server_; }
  const ring::WaitSettings& wait_settings() const noexcept { return wait_; }
  std::optional<std::size_t> consumer_core() const noexcept { return consumer_core_; }
  std::uint64_t replay_pace_ms() const noexcept { return replay_pace_ms_; }
  std::uint32_t replay_burst_size() const noexcept { return replay_burst_size_; }

  // True once the I/O and ping threads are joined; the flag outlives the
  // handle for whoever waits on it.
  bool threads_joined() const noexcept { return threads_joined_->load(); }
  std::shared_ptr<const std::atomic<bool>> threads_joined_flag() const noexcept { return threads_joined_; }

  // The state the session's threads share with the handle.
  const std::shared_ptr<io_loop::SessionShared>& shared() const noexcept { return shared_; }

  // --- the consumer side of the ring ----------------------------------------
  template <class Handler>
  ring::PollOutcome poll_batch(Handler&& handler) {
    return consumer_.poll_batch(std::forward<Handler>(handler));
  }
  template <class Handler, class Scope>
  ring::PollOutcome poll_batch_scoped(Handler&& handler, Scope&& scope) {
    return consumer_.poll_batch_scoped(std::forward<Handler>(handler), std::forward<Scope>(scope));
  }
  template <class Handler, class Scope = ring::RunPass>
  ring::PollOutcome for_each_scoped(Handler&& handler, Scope&& scope = ring::RunPass{}) {
    return consumer_.for_each_scoped(std::forward<Handler>(handler), wait_, std::forward<Scope>(scope));
  }
  ring::PollStatus terminal_poll_outcome() const noexcept { return consumer_.terminal_poll_outcome(); }
  void record_drainer_and_pin() noexcept { consumer_.record_drainer_and_pin(); }

  // --- teardown ---------------------------------------------------------------
  // Stops the session (idempotent): the shut-down command, the lists
  // emptied, not authenticated. Does not wait for any thread.
  void shutdown();

 private:
  struct Parts;
  explicit StreamingClient(Parts parts);

  std::expected<void, error::Error> contract_subscription(SubscriptionKind kind, const Contract& contract,
                                                          bool unsubscribe);
  std::expected<void, error::Error> send_full_stream(FullSubscriptionKind kind, SecType sec_type, bool unsubscribe);
  io_loop::SendCommand sender_fn();

  const std::string server_;
  const ring::WaitSettings wait_;
  const std::optional<std::size_t> consumer_core_;
  const std::uint64_t replay_pace_ms_;
  const std::uint32_t replay_burst_size_;
  const std::uint64_t ring_capacity_;
  const clock::Clock* clock_;  // the session's, for the time since the last event

  std::shared_ptr<io_loop::SessionShared> shared_;
  std::shared_ptr<ring::RingCursors> cursors_;
  std::shared_ptr<std::atomic<std::uint64_t>> panic_count_;
  std::shared_ptr<std::atomic<bool>> threads_joined_;

  mutable std::mutex sender_mutex_;
  std::optional<io_loop::CommandSender> sender_;

  std::thread io_thread_;
  std::thread ping_thread_;
  const std::optional<std::thread::id> io_thread_id_;
  io_loop::SpawnThread spawn_;

  ring::StreamConsumer consumer_;
};

// Opens a streaming session from settings: the checks of the settings, the
// walk over the hosts, then the login (connect_with_stream). Holds the
// credentials and the host list by reference until build().
class StreamingClientBuilder {
 public:
  static StreamingClientBuilder with_hosts(const auth::creds::Credentials& credentials, const config::HostList& hosts,
                                           const config::strave::StreamingConfig& streaming,
                                           const config::ReconnectConfig& reconnect);
  // with_hosts over the configuration's own host list.
  static StreamingClientBuilder from_config(const auth::creds::Credentials& credentials,
                                            const config::strave::StreamingConfig& streaming,
                                            const config::ReconnectConfig& reconnect);

  // Replaces the thread seams (tests).
  StreamingClientBuilder&& with_seams(SessionSeams seams) &&;
  // Lets `abort` end the walk over the hosts and the login wait, each
  // within one of their slices of it being raised (the flag, and its check,
  // must outlive build()). Without it the first connect cannot be aborted.
  StreamingClientBuilder&& abort_on(util::AbortFlag abort) &&;

  // Blocks for the whole connect and login. An abort ends it with
  // Stream/Disconnected, and nothing of the session is kept.
  std::expected<std::shared_ptr<StreamingClient>, StreamError> build() &&;

 private:
  StreamingClientBuilder(const auth::creds::Credentials& credentials, const config::HostList& hosts,
                         const config::strave::StreamingConfig& streaming, const config::ReconnectConfig& reconnect);

  const auth::creds::Credentials* credentials_;
  const config::HostList* hosts_;
  config::strave::StreamingConfig streaming_;  // its own host list is not used
  config::ReconnectConfig reconnect_;
  SessionSeams seams_;
  util::AbortFlag abort_;
};

}  // namespace vantrel::strave
