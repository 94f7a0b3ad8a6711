#pragma once
// The I/O thread of a streaming session (`strave-io`) and the start of the
// session's two threads.
//
// The I/O thread owns the TLS connection once the session is logged in: it
// reads frames in short slices, decodes them, keeps the subscription
// bookkeeping in step with the server's answers, publishes every event into
// the ring, writes the commands other threads queue (subscribes, pings, the
// final STOP), notices a dead or silent server and reconnects on its own
// (reconnect_attempt.hpp). It never lets an exception out: the outermost
// catch releases the ring through the producer's panic path, so the consumer
// sees the session end abnormally.
//
// Shared state lives in SessionShared, held by the streaming client, the I/O
// thread and the ping thread alike.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/creds.hpp"
#include "config/config.hpp"
#include "config/reconnect.hpp"
#include "error.hpp"
#include "strave/clock.hpp"
#include "strave/connection.hpp"
#include "strave/events.hpp"
#include "strave/io_loop/channel.hpp"
#include "strave/io_loop/reconnect.hpp"
#include "strave/io_loop/subscriptions.hpp"
#include "strave/protocol/wire.hpp"
#include "strave/ring.hpp"

namespace vantrel::strave::io_loop {

inline constexpr std::size_t COMMAND_CHANNEL_CAPACITY = 16384;
inline constexpr std::string_view kIoLogTarget = "vantrel::strave::io_loop";

using CommandSender = Sender<events::IoCommand>;
using CommandReceiver = Receiver<events::IoCommand>;

// The state of one session that several threads share. Flags and counters
// are atomics (sequentially consistent); the address and the lists have
// their own locks (lock order in subscriptions.hpp).
struct SessionShared {
  std::atomic<bool> stop{false};
  std::atomic<bool> authenticated{true};  // the session starts logged in
  std::atomic<bool> reconnects_exhausted{false};
  std::atomic<bool> io_panicked{false};
  std::atomic<std::uint64_t> dropped_events{0};
  // Set as the I/O thread ends, its connection closed: a close that waited
  // too long can tell a thread the server holds from a busy callback.
  std::atomic<bool> io_ended{false};
  // Wall-clock ns since the Unix epoch of the last received known frame.
  std::atomic<std::int64_t> last_event_unix_nanos{0};
  protocol::wire::RequestIds request_ids;
  PendingSubscribes pending;
  ContractSubscriptions contract_subscriptions;
  FullSubscriptions full_subscriptions;

  std::string last_connected_address() const {
    std::lock_guard lock(address_mutex_);
    return last_connected_address_;
  }
  void set_last_connected_address(std::string address) {
    std::lock_guard lock(address_mutex_);
    last_connected_address_ = std::move(address);
  }

 private:
  mutable std::mutex address_mutex_;
  std::string last_connected_address_;
};

// The flags and counter of `shared` that the ring's producer side touches,
// as pointers that keep the whole session state alive.
ring::ProducerShared producer_shared(const std::shared_ptr<SessionShared>& shared);

// What the I/O thread reads of the configuration.
struct IoSettings {
  std::chrono::milliseconds timeout{10000};          // read deadline, stall limit, re-login timeouts
  std::chrono::milliseconds read_slice{25};          // socket read timeout while the loop runs
  std::chrono::milliseconds connect_timeout{2000};   // per server, on reconnect
  std::chrono::milliseconds ping_interval{100};
  connection::KeepAlive keepalive;
  config::ReconnectConfig reconnect;

  static IoSettings from(const config::strave::StreamingConfig& streaming, const config::ReconnectConfig& reconnect);
};

// The seams of the timing rules; the defaults are the real ones.
struct IoSeams {
  const clock::Clock* clock = &clock::system_clock();
  RandomDuration random = default_random();
  Sleep sleep = default_sleep();
};

// Everything the I/O thread owns, moved to it at the thread's start.
struct IoInputs {
  std::unique_ptr<connection::TlsStream> stream;  // logged in, read timeout = read slice
  CommandReceiver commands;
  ring::StreamGuardedProducer producer;
  std::shared_ptr<SessionShared> shared;
  auth::creds::Credentials credentials;  // for a re-login
  config::HostList hosts;
  std::string permissions;                             // of the login
  std::vector<events::StreamControl> login_control;   // collected during the login
  IoSettings settings;
  IoSeams seams;
};

// The thread body. Returns when the session ends (shutdown command, stop
// flag, command channel gone, permanent disconnect, reconnecting given up);
// nothing escapes it.
void io_loop(IoInputs inputs) noexcept;

// The index of the first host whose "host:port" text equals `address`.
std::optional<std::size_t> host_index(const config::HostList& hosts, std::string_view address);

// Wall-clock ns since the Unix epoch: 0 before the epoch, saturating at the
// largest signed 64-bit value.
std::int64_t unix_nanos_now(const clock::Clock& clock = clock::system_clock()) noexcept;

// Sets the reconnects-exhausted flag and publishes ReconnectsExhausted
// (counted and warned when the ring is full). Every give-up ends this way.
void mark_and_publish_exhausted(std::atomic<bool>& exhausted, ring::StreamGuardedProducer& producer,
                                events::RemoveReason reason, std::uint32_t attempts);

// --- the start of a session's threads ----------------------------------------

// Starts one thread named `name` running `body`, or says why it could not.
using SpawnThread = std::function<std::expected<std::thread, std::string>(std::string_view name,
                                                                          std::function<void()> body)>;
// std::thread; the failure text is the operating system's.
SpawnThread default_spawn() noexcept;

// What the session start hands over once the login has succeeded.
struct SessionParts {
  std::unique_ptr<connection::TlsStream> stream;  // read timeout already the read slice
  const auth::creds::Credentials* credentials;    // copied for the I/O thread
  config::HostList hosts;                         // copied for the I/O thread
  std::string permissions;
  std::vector<events::StreamControl> login_control;
  std::shared_ptr<SessionShared> shared;
  ring::StreamProducer producer;
  ring::StreamPollerState poller;
  IoSettings settings;
  IoSeams seams = {};
  SpawnThread spawn = default_spawn();
};

// The running session as the streaming client takes it over.
struct RunningSession {
  CommandSender sender;
  std::thread io_thread;
  std::thread ping_thread;
  ring::StreamPollerState poller;
  std::shared_ptr<SessionShared> shared;
};

// Creates the command channel and starts "strave-io" (io_loop) and
// "strave-ping" (the ping loop over a clone of the sender). A thread that
// cannot start fails with Stream/ConnectionRefused "failed to spawn {name}
// thread: {}". When only the ping thread fails, the I/O thread is left
// running unjoined: every sender is gone by then, so it ends by itself.
std::expected<RunningSession, error::Error> spawn_io_threads(SessionParts parts);

}  // namespace vantrel::strave::io_loop
