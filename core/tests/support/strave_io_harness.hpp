#pragma once
// A logged-in streaming session against the fake streaming service, with
// its I/O and ping threads running and the ring drained by the test thread:
// the first connect and login as the session start does them, then
// spawn_io_threads. Events are kept as short texts ("Disconnected(TimedOut)",
// "Reconnecting(Unspecified,1)", "LoginSuccess(default permissions)").

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/creds.hpp"
#include "strave/connection.hpp"
#include "strave/framing.hpp"
#include "strave/io_loop/io_loop.hpp"
#include "strave/io_loop/login.hpp"
#include "strave/protocol/subscription.hpp"
#include "strave/protocol/wire.hpp"
#include "strave/ring.hpp"
#include "strave/ring_consumer.hpp"
#include "fake_strave.hpp"
#include "fit_row.hpp"
#include "util/trust.hpp"

namespace vantrel::test {

namespace io = strave::io_loop;
using strave::events::IoCommand;
using strave::events::StreamControl;
using strave::events::StreamEvent;

inline std::string describe(const StreamEvent& e) {
  using namespace strave::events;
  if (const auto* d = e.data()) {
    return std::string(d->kind_name()) + "(" + (d->contract() ? std::string(d->contract()->symbol_text()) : "") + ")";
  }
  const StreamControl& c = *e.control();
  const std::string name(c.name());
  auto reason = [](RemoveReason r) { return std::string(zelko::types::enums::to_string(r)); };
  if (const auto* v = std::get_if<StreamControl::LoginSuccess>(&c.value)) return name + "(" + v->permissions + ")";
  if (const auto* v = std::get_if<StreamControl::Disconnected>(&c.value)) return name + "(" + reason(v->reason) + ")";
  if (const auto* v = std::get_if<StreamControl::Reconnecting>(&c.value)) {
    return name + "(" + reason(v->reason) + "," + std::to_string(v->attempt) + ")";
  }
  if (const auto* v = std::get_if<StreamControl::ReconnectsExhausted>(&c.value)) {
    return name + "(" + reason(v->reason) + "," + std::to_string(v->attempts) + ")";
  }
  if (const auto* v = std::get_if<StreamControl::ReqResponse>(&c.value)) {
    return name + "(" + std::to_string(v->req_id) + "," + std::string(zelko::types::enums::to_string(v->result)) + ")";
  }
  return name;
}

// Short settings: a 400 ms read deadline, 20 ms read slices, tiny
// reconnect waits without jitter, no replay pause.
inline io::IoSettings short_settings() {
  io::IoSettings s;
  s.timeout = std::chrono::milliseconds(400);
  s.read_slice = std::chrono::milliseconds(20);
  s.connect_timeout = std::chrono::milliseconds(1000);
  s.ping_interval = std::chrono::milliseconds(60000);
  s.reconnect.wait_ms = 1;
  s.reconnect.wait_max_ms = 5;
  s.reconnect.wait_rate_limited_ms = 1;
  s.reconnect.wait_server_restart_ms = 1;
  s.reconnect.replay_pace_ms = 0;
  s.reconnect.jitter = backoff::JitterMode::None;
  return s;
}

inline void trust_fake_strave(const FakeStrave& fake) {
  util::trust::TrustPolicy policy;
  policy.streaming_hosts = {"127.0.0.1"};
  policy.spki_sha256_pin = fake.pin();
  ASSERT_TRUE(util::trust::install_trust_policy(std::move(policy)).has_value());
}

inline std::string addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A suite sharing one fake streaming service, started on `Listeners` (a
// comma-separated list, in a static array) for the suite; reset and trusted
// (its pin, for "127.0.0.1") before each test, trust restored after it.
template <const char* Listeners>
class FakeStraveSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeStrave(Listeners); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    fake_->reset();
    trust_fake_strave(*fake_);
  }
  void TearDown() override { util::trust::restore_production_trust(); }

  inline static FakeStrave* fake_ = nullptr;
};

class IoSession {
 public:
  struct Options {
    std::uint16_t port = 0;                // where the first login goes
    config::HostList hosts;                // the I/O thread's list; empty: the first login's server
    io::IoSettings settings = short_settings();
    io::IoSeams seams = {};
    io::SpawnThread spawn = io::default_spawn();
    std::uint64_t ring_size = 4096;
    std::chrono::milliseconds write_timeout = std::chrono::seconds(5);  // the stream's, from its connect
  };

  explicit IoSession(Options o) : credentials_(auth::creds::Credentials::create("user@example.com", "pw")) {
    const config::HostList first{config::HostPort{"127.0.0.1", o.port}};
    std::atomic<bool> never{false};
    auto connected = strave::connection::connect_to_servers(first, std::chrono::seconds(5), std::chrono::seconds(5),
                                                            o.write_timeout, {}, never);
    if (!connected) {
      ADD_FAILURE() << "first connect: " << connected.error().to_string();
      return;
    }
    auto payload = strave::protocol::wire::build_login_payload(credentials_);
    EXPECT_TRUE(payload.has_value());
    EXPECT_TRUE(strave::framing::write_raw_frame(*connected->stream, 0,
                                                 std::span<const std::uint8_t>(payload->data(), payload->size())));
    std::vector<StreamControl> control;
    auto verdict = io::login::wait_for_login(*connected->stream, control, std::chrono::seconds(5), nullptr);
    if (!verdict || !std::holds_alternative<io::login::Accepted>(*verdict)) {
      ADD_FAILURE() << "first login failed";
      return;
    }
    connected->stream->set_read_timeout(o.settings.read_slice);
    shared = std::make_shared<io::SessionShared>();
    shared->set_last_connected_address(connected->server);
    auto ring = strave::ring::build_poller_producer<StreamEvent>(o.ring_size, cursors_);
    EXPECT_TRUE(ring.has_value());
    io::SessionParts parts{std::move(connected->stream),
                           &credentials_,
                           o.hosts.empty() ? first : o.hosts,
                           std::get<io::login::Accepted>(*verdict).permissions,
                           std::move(control),
                           shared,
                           std::move(ring->producer),
                           std::move(ring->poller),
                           o.settings,
                           std::move(o.seams),
                           std::move(o.spawn)};
    auto running = io::spawn_io_threads(std::move(parts));
    if (!running) {
      spawn_error = running.error().to_string();
      return;
    }
    sender_ = std::make_unique<io::CommandSender>(std::move(running->sender));
    io_thread_ = std::move(running->io_thread);
    ping_thread_ = std::move(running->ping_thread);
    consumer_ = std::make_unique<strave::ring::StreamConsumer>(std::move(running->poller), std::nullopt, panics_,
                                                              alias_panicked());
  }

  ~IoSession() { stop(); }

  bool running() const { return consumer_ != nullptr; }

  // The client's non-blocking send.
  std::expected<void, error::Error> send(IoCommand c) {
    if (!sender_) return std::unexpected(error::Error::config_internal("no sender"));
    auto r = sender_->try_send(std::move(c));
    if (r) return {};
    return std::unexpected(error::Error(error::Error::Stream{error::StreamErrorKind::Disconnected,
                                                             r.error() == io::SendError::Full
                                                                 ? "command queue full"
                                                                 : "I/O thread has exited"}));
  }
  io::SendCommand sender() {
    return [this](IoCommand c) { return send(std::move(c)); };
  }
  io::CommandSender* raw_sender() { return sender_.get(); }

  // Drains the ring until `pred(events)` holds or the ring ends; false when
  // neither happens within the watchdog.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& pred,
                  std::chrono::milliseconds watchdog = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + watchdog;
    for (;;) {
      if (pred(events)) return true;
      if (ended) return pred(events);
      const auto outcome = consumer_->poll_batch([&](const StreamEvent& e) { events.push_back(describe(e)); });
      if (strave::ring::is_terminal(outcome.status)) {
        ended = true;
        end_status = outcome.status;
        continue;
      }
      if (outcome.delivered == 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }
  bool wait_for(const std::string& event, std::size_t times = 1,
                std::chrono::milliseconds watchdog = std::chrono::seconds(20)) {
    return wait_until([&](const auto&) { return count(event) >= times; }, watchdog);
  }
  bool wait_end(std::chrono::milliseconds watchdog = std::chrono::seconds(20)) {
    return wait_until([&](const auto&) { return ended; }, watchdog);
  }
  std::size_t count(const std::string& event) const { return std::count(events.begin(), events.end(), event); }

  // Shuts the session down as the client does and joins both threads.
  void stop() {
    if (!shared) return;
    shared->stop.store(true);
    if (sender_) (void)send(IoCommand::shutdown());
    join();
  }
  // Joins the I/O thread (which must be ending by itself) and notes the
  // stop flag it left; then stops the ping thread as the client's shutdown
  // does (it outlives an I/O thread that gave up) and joins it.
  void join() {
    if (io_thread_.joinable()) {
      io_thread_.join();
      stop_at_io_end = shared->stop.load();
    }
    shared->stop.store(true);
    if (ping_thread_.joinable()) ping_thread_.join();
  }

  std::shared_ptr<io::SessionShared> shared;
  std::vector<std::string> events;
  bool ended = false;
  strave::ring::PollStatus end_status = strave::ring::PollStatus::Running;
  std::string spawn_error;
  bool stop_at_io_end = false;

 private:
  std::shared_ptr<std::atomic<bool>> alias_panicked() {
    return std::shared_ptr<std::atomic<bool>>(shared, &shared->io_panicked);
  }

  auth::creds::Credentials credentials_;
  std::shared_ptr<strave::ring::RingCursors> cursors_ = std::make_shared<strave::ring::RingCursors>();
  std::shared_ptr<std::atomic<std::uint64_t>> panics_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<io::CommandSender> sender_;
  std::thread io_thread_;
  std::thread ping_thread_;
  std::unique_ptr<strave::ring::StreamConsumer> consumer_;
};

// A FakeStraveSuite whose sessions log in first at its listener "good".
template <const char* Listeners>
class IoSessionSuite : public FakeStraveSuite<Listeners> {
 protected:
  static IoSession::Options options() {
    IoSession::Options o;
    o.port = FakeStraveSuite<Listeners>::fake_->port("good");
    return o;
  }
};

// A contract subscribe under request id `id`, as the client makes it:
// tracked as in flight (so the answer finds its entry) before it is sent.
inline void subscribe_contract(IoSession& s, std::int32_t id, io::SubscriptionKind kind, const io::Contract& c) {
  auto payload = strave::protocol::wire::build_subscribe_payload(id, c);
  ASSERT_TRUE(payload);
  const auto code = static_cast<std::uint8_t>(strave::protocol::subscription::subscribe_code(kind));
  ASSERT_TRUE(io::track_inflight_subscribe(s.shared->pending, s.shared->contract_subscriptions, kind, c, id,
                                           IoCommand::write_frame(code, *payload), s.sender()));
}

// A contract's wire record as hex: how the fake's records show it inside
// a subscribe payload.
inline std::string record_hex(const strave::protocol::contract::Contract& c) {
  std::string out;
  for (std::uint8_t b : c.encode_unchecked()) out += fmt::format("{:02x}", b);
  return out;
}

// The frames a connection record holds with this code, as hex payloads.
inline std::vector<std::string> frames_with_code(const nlohmann::json& conn, int code) {
  std::vector<std::string> out;
  for (const auto& f : conn.at("frames")) {
    if (f.at("code").get<int>() == code) out.push_back(f.at("payload").get<std::string>());
  }
  return out;
}

// The codes of a record's frames, pings left out.
inline std::vector<int> codes_without_pings(const nlohmann::json& conn) {
  std::vector<int> out;
  for (const auto& f : conn.at("frames")) {
    const int code = f.at("code").get<int>();
    if (code != 10) out.push_back(code);
  }
  return out;
}

// How many of the records completed their handshake.
inline std::size_t logged_connections_in(const nlohmann::json& conns) {
  std::size_t n = 0;
  for (const auto& c : conns) n += c.at("handshake") == "ok" ? 1 : 0;
  return n;
}

// The connections that completed their handshake.
inline std::vector<nlohmann::json> logged_connections(FakeStrave& fake) {
  std::vector<nlohmann::json> out;
  for (const auto& c : fake.connections()) {
    if (c.at("handshake") == "ok") out.push_back(c);
  }
  return out;
}

}  // namespace vantrel::test
