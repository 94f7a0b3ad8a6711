#pragma once
// A unified client connected for real (fake login service, an h2c
// market-data peer) whose streaming hosts point at the fake streaming
// service over pinned TLS, and the helpers its streaming tests share.

#include <gtest/gtest.h>
#include <pthread.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../grpc_test_support.hpp"
#include "client/client.hpp"
#include "client/stream_surface.hpp"
#include "error.hpp"
#include "fake_strave.hpp"
#include "market_data_fixture.hpp"
#include "runtime/blocking.hpp"
#include "strave/events.hpp"
#include "streaming_checks.hpp"
#include "util/trust.hpp"

namespace vantrel::test {

inline std::string event_name(const strave::events::StreamEvent& e) {
  if (const auto* d = e.data()) return std::string(d->kind_name());
  return std::string(e.control()->name());
}

// The names of the events a handler saw, readable from any thread.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> names;
  void add(const strave::events::StreamEvent& e) {
    std::lock_guard lock(mutex);
    names.push_back(event_name(e));
  }
  std::size_t count(std::string_view name) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& s : names) n += s == name ? 1 : 0;
    return n;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return names.size();
  }
};

inline std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

class ClientStreamingFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    login_ = new FakeLogin(false);
    peer_ = new Peer("raw_h2_peer.py", nlohmann::json::object());
    strave_ = new FakeStrave("good");
  }
  static void TearDownTestSuite() {
    delete strave_;
    delete peer_;
    delete login_;
    strave_ = nullptr;
    peer_ = nullptr;
    login_ = nullptr;
  }
  void SetUp() override {
    strave_->reset();
    util::trust::TrustPolicy policy;
    policy.streaming_hosts = {"127.0.0.1"};
    policy.spki_sha256_pin = strave_->pin();
    ASSERT_TRUE(util::trust::install_trust_policy(std::move(policy)).has_value());
  }
  void TearDown() override { util::trust::restore_production_trust(); }

  static config::DirectConfig config() {
    auto c = client_config(*login_, peer_->port(), 1);
    const config::HostList hosts = {config::HostPort{"127.0.0.1", strave_->port("good")}};
    c.streaming_hosts_override = hosts;
    c.streaming.hosts = hosts;
    c.streaming.timeout_ms = 20000;
    c.streaming.connect_timeout_ms = 5000;
    c.streaming.ping_interval_ms = 300000;
    c.streaming.io_read_slice_ms = 10;
    c.streaming.ring_size = 1024;
    c.reconnect.wait_ms = 20;
    c.reconnect.wait_max_ms = 40;
    c.reconnect.wait_rate_limited_ms = 20;
    c.reconnect.wait_server_restart_ms = 20;
    c.reconnect.replay_pace_ms = 0;
    c.reconnect.jitter = backoff::JitterMode::None;
    return c;
  }

  static std::unique_ptr<client::Client> connect() {
    auto c = runtime::run_blocking(client::Client::connect(client_credentials(), config()));
    if (!c) throw std::runtime_error("client connect failed: " + c.error().to_string());
    return std::make_unique<client::Client>(std::move(*c));
  }

  // The connection records of logged-in sessions (those that sent
  // CREDENTIALS), in order.
  static std::vector<nlohmann::json> logged_in() {
    std::vector<nlohmann::json> out;
    for (const auto& c : strave_->connections()) {
      for (const auto& f : c.at("frames")) {
        if (f.at("code").get<int>() == 0) {
          out.push_back(c);
          break;
        }
      }
    }
    return out;
  }

  static FakeLogin* login_;
  static Peer* peer_;
  static FakeStrave* strave_;
};
inline FakeLogin* ClientStreamingFixture::login_ = nullptr;
inline Peer* ClientStreamingFixture::peer_ = nullptr;
inline FakeStrave* ClientStreamingFixture::strave_ = nullptr;

// A rejected login: CREDENTIALS answered with DISCONNECTED InvalidCredentials.
inline nlohmann::json rejecting_script() {
  return nlohmann::json::array(
      {nlohmann::json::array({{{"op", "expect"}, {"code", 0}}, {{"op", "disconnected"}, {"hex", "0000"}}})});
}

// `n` server pings pushed to the latest connection: `n` Ping events.
inline void push_pings(FakeStrave& fake, int n) {
  nlohmann::json steps = nlohmann::json::array();
  for (int i = 0; i < n; ++i) steps.push_back({{"op", "ping"}, {"hex", "00"}});
  fake.push(steps);
}

}  // namespace vantrel::test
