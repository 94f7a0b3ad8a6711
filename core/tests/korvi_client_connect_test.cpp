// Connecting the market-data client for real: login at the fake login
// service, then one h2c connection per permit to a peer on loopback.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "grpc_test_support.hpp"
#include "auth/dotenv.hpp"
#include "config/env.hpp"
#include "korvi/client.hpp"
#include "korvi/endpoints.hpp"
#include "observability/log.hpp"
#include "support/market_data_fixture.hpp"

namespace vantrel::korvi::korvi_client_connect_test {
namespace {

using nlohmann::json;
using error::Error;

constexpr auto kAbsent = std::chrono::milliseconds(300);  // how long "nothing more happens" is watched

std::string login_body(const json& user) {
  json body = {{"sessionId", test::kFirstSession}};
  if (!user.is_null()) body["user"] = user;
  return body.dump();
}

// Reads `n` events of `name`, then watches briefly that no further one comes.
void expect_events(test::Peer& peer, const std::string& name, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(peer.next_event(name)) << name << " " << i;
  }
  EXPECT_FALSE(peer.next_event(name, kAbsent)) << "more than " << n << " " << name;
}

TEST(KorviConnect, PoolSizeFollowsTheSettingOrTheTier) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> setting;
    json user;  // null: no user record
    std::size_t pool;
    std::array<std::int32_t, 4> tiers;
  };
  const Case cases[] = {
      {"zero is one", 0u, json{{"stockSubscription", 1}}, 1, {1, -1, -1, -1}},
      {"32 on Free opens 32", 32u, json{{"stockSubscription", 0}}, 32, {0, -1, -1, -1}},
      {"no user record", std::nullopt, json(nullptr), 4, {-1, -1, -1, -1}},
      {"no recognised tier", std::nullopt, json{{"stockSubscription", 4}, {"optionsSubscription", 7}}, 1,
       {-1, -1, -1, -1}},
      {"stock Pro, others Free", std::nullopt,
       json{{"stockSubscription", 3}, {"optionsSubscription", 0}, {"indicesSubscription", 0},
            {"interestRateSubscription", 0}},
       8, {3, 0, 0, 0}},
  };
  test::FakeLogin login(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Peer peer("raw_h2_peer.py", json::object());
    login.script({{{"status", 200}, {"body", login_body(c.user)}}});
    auto client = test::connect_client(test::client_config(login, peer.port(), c.setting));
    ASSERT_TRUE(client) << client.error().to_string();
    EXPECT_EQ(client->pool().size(), c.pool);
    EXPECT_EQ(client->request_semaphore().available(), c.pool);
    EXPECT_EQ(client->subscription_tiers(), c.tiers);
    expect_events(peer, "accepted", c.pool);
  }
}

TEST(KorviConnect, AnOversizedPoolIsRefusedBeforeAnyLogin) {
  test::FakeLogin login(false);
  test::Peer peer("raw_h2_peer.py", json::object());
  auto client = test::connect_client(test::client_config(login, peer.port(), 65));
  ASSERT_FALSE(client);
  ASSERT_TRUE(client.error().get_if<Error::Config>()) << client.error().to_string();
  EXPECT_EQ(client.error().to_string(),
            "configuration error (market_data.max_concurrent_requests): value 65 outside range [1, 64]");
  EXPECT_TRUE(login.requests().empty());
  expect_events(peer, "accepted", 0);
}

TEST(KorviConnect, AMetricsPortWarnsOncePerConnectAndTheConnectGoesOn) {
  test::FakeLogin login(false);
  test::Peer peer("raw_h2_peer.py", json::object());
  for (const std::optional<std::uint16_t> port : {std::optional<std::uint16_t>(), std::optional<std::uint16_t>(9100)}) {
    SCOPED_TRACE(port ? "port set" : "no port");
    observability::log::ScopedCapture cap(observability::log::Level::Trace);
    auto config = test::client_config(login, peer.port(), 1);
    config.metrics_port = port;
    login.script({{{"status", 200}, {"body", login_body(json{{"stockSubscription", 1}})}}});
    auto client = test::connect_client(std::move(config));
    ASSERT_TRUE(client) << client.error().to_string();
    const auto warned = cap.events_with_target("vantrel::observability");
    ASSERT_EQ(warned.size(), port ? 1u : 0u);
    if (port) {
      EXPECT_EQ(warned[0].level, observability::log::Level::Warn);
      ASSERT_NE(warned[0].field("port"), nullptr);
      EXPECT_EQ(observability::log::to_string(*warned[0].field("port")), "9100");
    }
  }
}

TEST(KorviConnect, ARefusedLoginOpensNothing) {
  test::FakeLogin login(false);
  login.script({{{"status", 401}, {"body", R"({"error":"bad credentials"})"}}});
  test::Peer peer("raw_h2_peer.py", json::object());
  auto client = test::connect_client(test::client_config(login, peer.port(), 2));
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().get_if<Error::Auth>()) << client.error().to_string();
  expect_events(peer, "accepted", 0);
}

// A host that does not resolve (a name under .invalid never does) is
// fixed where it came from: the error names the setting and the file it
// was read from, the login's as a NetworkError, the channel's as Tcp.
TEST(KorviConnect, AHostThatDoesNotResolveNamesTheSettingAndWhereItWasRead) {
  struct Case {
    const char* name;
    const char* dotenv;  // the file's text
    std::string ends_with;
  };
  const std::string file = "/srv/job/orvalis.env";
  const Case cases[] = {
      {"login URL", "ORVALIS_PELLAM_URL=https://auth.orvalis-typo.invalid/identity/terminal/auth_user\n",
       "auth.orvalis-typo.invalid (the login URL came from ORVALIS_PELLAM_URL, read from " + file + ")"},
      {"market-data host", "ORVALIS_MARKET_DATA_HOST=md.orvalis-typo.invalid\n",
       "could not resolve to any address (the host came from ORVALIS_MARKET_DATA_HOST, read from " + file + ")"},
  };
  test::FakeLogin login(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    login.script({{{"status", 200}, {"body", login_body(json(nullptr))}}});
    auto config = test::client_config(login, 443, 1);
    // A name is reached over TLS only; its lookup comes first.
    config.market_data.tls = true;
    ASSERT_TRUE(config::env::apply_dotenv_overrides(config, auth::dotenv::parse(c.dotenv), file));
    auto client = test::connect_client(std::move(config));
    ASSERT_FALSE(client);
    const std::string text = client.error().to_string();
    EXPECT_TRUE(text.ends_with(c.ends_with)) << text;
    if (std::string_view(c.name) == "login URL") {
      const auto* a = client.error().get_if<Error::Auth>();
      ASSERT_TRUE(a) << text;
      EXPECT_EQ(a->kind, error::AuthErrorKind::NetworkError);
    } else {
      const auto* t = client.error().get_if<Error::Transport>();
      ASSERT_TRUE(t) << text;
      EXPECT_EQ(t->kind, error::TransportErrorKind::Tcp);
    }
  }
}

TEST(KorviConnect, ASilentThirdChannelTimesOutAndClosesTheOthers) {
  test::FakeLogin login(false);
  test::Peer peer("raw_h2_peer.py", json{{"connections", {"h2", "h2", "silent"}}});
  auto config = test::client_config(login, peer.port(), 4);
  config.market_data.connect_timeout_secs = 1;
  auto client = test::connect_client(std::move(config));
  ASSERT_FALSE(client);
  const auto* t = client.error().get_if<Error::Transport>();
  ASSERT_TRUE(t) << client.error().to_string();
  EXPECT_EQ(t->kind, error::TransportErrorKind::ConnectionClosed);
  EXPECT_EQ(t->message, "h2c connect to 127.0.0.1:" + std::to_string(peer.port()) + " timed out after 1s");
  // The silent connection is held by the peer and never reports a close.
  std::set<int> closed;
  while (!(closed.contains(0) && closed.contains(1))) {
    auto ev = peer.next_event("closed");
    ASSERT_TRUE(ev) << "the opened channels were not closed";
    closed.insert((*ev)["index"].get<int>());
  }
}

TEST(KorviConnect, ARefusedThirdChannelNamesItsIndex) {
  test::FakeLogin login(false);
  test::Peer peer("raw_h2_peer.py", json{{"accept_limit", 2}});
  auto client = test::connect_client(test::client_config(login, peer.port(), 4));
  ASSERT_FALSE(client);
  const auto* t = client.error().get_if<Error::Transport>();
  ASSERT_TRUE(t) << client.error().to_string();
  EXPECT_EQ(t->message.rfind("channel 2: ", 0), 0u) << t->message;
  EXPECT_EQ(t->kind, error::TransportErrorKind::Tcp) << t->message;
}

TEST(KorviConnect, EveryRequestCarriesTheQueryInfoAndTheWireArguments) {
  const std::string schema = test::schema_path();
  if (schema.empty()) GTEST_SKIP() << "the generated schema is not built";
  test::FakeLogin login(false);
  login.script({{{"status", 200}, {"body", login_body(json(nullptr))}}});
  test::Peer peer("fake_market_data.py", json{{"calls", {json::object()}}}, schema);
  auto config = test::client_config(login, peer.port(), 1);
  const std::string client_type = config.auth.client_type;
  auto client = test::connect_client(std::move(config));
  ASSERT_TRUE(client) << client.error().to_string();

  auto rows = runtime::run_blocking(client->stock_history_trade("AAPL").date("2024-03-15").into_future());
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_TRUE(rows->rows.empty());
  auto request = peer.next_event("request");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["method"], "/BetaEndpoints.BetaOrvalisTerminal/GetStockHistoryTrade");
  const json expected_info = {{"1", {{"present", true}, {"session", test::kFirstSession}}},
                              {"2", {{"client", "terminal"}}},
                              {"3", client_type},
                              {"4", ""},
                              {"5", "0.5.0"}};
  EXPECT_EQ((*request)["query_info"], expected_info);
  const json expected_params = {{"symbol", "AAPL"},         {"date", "20240315"}, {"start_time", "09:30:00"},
                                {"end_time", "16:00:00"}, {"venue", "nqb"}};
  EXPECT_EQ((*request)["params"], expected_params);
}

}  // namespace
}  // namespace vantrel::korvi::korvi_client_connect_test
