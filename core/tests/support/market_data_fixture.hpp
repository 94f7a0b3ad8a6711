#pragma once
// A market-data client connected for real: logged in at the fake login
// service and holding h2c channels to a fake market-data peer on loopback.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "auth/creds.hpp"
#include "config/config.hpp"
#include "error.hpp"
#include "korvi/client.hpp"
#include "observability/metrics.hpp"
#include "fake_login.hpp"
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

// The schema the fake market-data peer decodes requests with; empty when
// the build has not generated it.
inline std::string schema_path() {
  const std::string p = std::string(VANTREL_TEST_GENERATED_PROTO_DIR) + "/beta_endpoints.proto";
  return std::filesystem::exists(p) ? p : std::string();
}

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
