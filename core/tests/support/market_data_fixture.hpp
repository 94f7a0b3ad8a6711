#pragma once
// A market-data client connected for real: logged in at the fake login
// service and holding h2c channels to a fake market-data peer on loopback;
// and the rig of a suite that drives one such client against scripted calls.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/creds.hpp"
#include "config/config.hpp"
#include "error.hpp"
#include "korvi/client.hpp"
#include "observability/metrics.hpp"
#include "event_peer.hpp"
#include "fake_login.hpp"
#include "generated_schema.hpp"
#include "session_fixture.hpp"
#include "util/duration.hpp"

namespace vantrel::test {

// A validated-to-be configuration for a client of the peer on `port`, its
// login at `login`, `pool` channels, short retry delays without jitter.
inline config::DirectConfig client_config(const FakeLogin& login, std::uint16_t port,
                                          std::optional<std::uint32_t> pool = 1) {
  auto c = config::DirectConfig::production_defaults();
  c.market_data_host_override = "127.0.0.1";
  c.market_data.host = "127.0.0.1";
  c.market_data.port = port;
  c.market_data.tls = false;
  c.market_data.connect_timeout_secs = 10;
  c.market_data.max_concurrent_requests = pool;
  c.auth.pellam_url = login.url();
  c.auth.terminal_key = kSessionTerminalKey;
  c.auth.login_attempts = 1;
  c.auth.login_attempt_timeout_ms = 5000;
  c.auth.login_connect_timeout_ms = 2000;
  c.auth.login_retry_pause_ms = 0;
  c.retry.initial_delay = util::Duration::from_millis(20);
  c.retry.max_delay = util::Duration::from_millis(80);
  c.retry.jitter = false;
  return c;
}

inline auth::creds::Credentials client_credentials() {
  return auth::creds::Credentials::create("a@b.c", kSessionPassword);
}

// Connects through the runtime's blocking driver.
inline std::expected<korvi::MarketDataClient, error::Error> connect_client(config::DirectConfig config) {
  auto creds = client_credentials();
  return runtime::run_blocking(korvi::MarketDataClient::connect(std::move(config), creds));
}

// What a suite changes in client_config's settings before its client
// connects.
using ConfigTweak = std::function<void(config::DirectConfig&)>;

// A client of the market-data peer on `port` with client_config's settings
// (one channel) as `tweak` leaves them, logged in at `login`, which is
// scripted to answer with kFirstSession. Throws when it does not connect.
inline korvi::MarketDataClient connected_client(FakeLogin& login, std::uint16_t port, const ConfigTweak& tweak = {}) {
  auto config = client_config(login, port, 1);
  if (tweak) tweak(config);
  login.script(nlohmann::json::array({login_answer(kFirstSession)}));
  auto connected = connect_client(std::move(config));
  if (!connected) throw std::runtime_error(connected.error().to_string());
  return std::move(*connected);
}

// The fake market-data service playing `scenario`, a login service of its
// own, and a client of both (connected_client's, changed by `tweak`). The
// service's "request" events tell the calls it saw, in arrival order.
struct ConnectedService {
  FakeLogin login{false};
  Peer peer;
  korvi::MarketDataClient client;

  explicit ConnectedService(const nlohmann::json& scenario, const ConfigTweak& tweak = {})
      : peer("fake_market_data.py", scenario, schema_path()), client(connected_client(login, peer.port(), tweak)) {}

  // The next `n` calls (fewer when fewer come within the safety limit).
  std::vector<nlohmann::json> calls(std::size_t n) {
    std::vector<nlohmann::json> seen;
    for (std::size_t i = 0; i < n; ++i) {
      auto ev = peer.next_event("request");
      if (!ev) break;
      seen.push_back(std::move(*ev));
    }
    return seen;
  }
  bool no_more_calls() { return !peer.next_event("request", std::chrono::milliseconds(200)); }
};

// The request metrics of one endpoint.
struct Counts {
  std::uint64_t requests, errors, retries;
  std::size_t latencies;
  bool operator==(const Counts&) const = default;
};
inline Counts counts(const observability::metrics::ScopedCapture& m, std::string_view endpoint) {
  namespace metrics = observability::metrics;
  const std::initializer_list<metrics::Label> l = {{"endpoint", endpoint}};
  return {m.counter(metrics::GRPC_REQUESTS, l), m.counter(metrics::GRPC_ERRORS, l),
          m.counter(metrics::GRPC_RETRIES, l), m.histogram(metrics::GRPC_LATENCY_MS, l).size()};
}
inline std::ostream& operator<<(std::ostream& o, const Counts& c) {
  return o << "{requests " << c.requests << ", errors " << c.errors << ", retries " << c.retries << ", latencies "
           << c.latencies << "}";
}

}  // namespace vantrel::test
