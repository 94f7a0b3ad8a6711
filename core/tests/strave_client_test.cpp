// The streaming client and its builder against the fake streaming service
// over real TLS: the build's refusals, the first login and how its
// rejections reach the caller, the frames subscribes and unsubscribes put on
// the wire, the refusals that come before any state check, shutdown, the
// bounded command channel, and where destruction joins the session's
// threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "auth/creds.hpp"
#include "error.hpp"
#include "error_conversions.hpp"
#include "observability/log.hpp"
#include "strave/client.hpp"
#include "strave/connection.hpp"
#include "strave/io_loop/io_loop.hpp"
#include "strave/protocol/wire.hpp"
#include "support/fake_strave.hpp"
#include "support/streaming_checks.hpp"
#include "util/trust.hpp"

namespace strave_client_test {

using namespace vantrel;
using namespace std::chrono_literals;
using nlohmann::json;
using strave::StreamError;
using strave::StreamingClient;
using strave::StreamingClientBuilder;
using strave::events::IoCommand;
using strave::events::StreamControl;
using strave::events::StreamEvent;
using strave::protocol::contract::Contract;
using strave::protocol::subscription::FullSubscriptionKind;
using strave::protocol::subscription::Subscription;
using strave::protocol::subscription::SubscriptionKind;
using test::eventually;
using test::Gate;
using test::outcome_text;
using zelko::types::enums::SecType;
namespace vlog = observability::log;

namespace {

constexpr std::string_view kTarget = "vantrel::strave";
constexpr const char* kQueueFull =
    "command queue full (16384 pending); the I/O thread is draining slower than commands arrive \xE2\x80\x94 retry "
    "shortly";
constexpr const char* kHint =
    "STRAVE login failed. If your password contains special characters, try URL-encoding them.";

// user@example.com / pw in the user/password form.
const std::string kLoginHex = "000010" "75736572406578616d706c652e636f6d" "7077";
// The wire records of the contracts used below.
const std::string kAaplRecord = "07044141504c00";
const std::string kVixRecord = "06035649580" "2";
const std::string kSpyCallRecord = "0f03535059010135296201" "00086664";

Contract option_spy() {
  auto c = Contract::option("SPY", "2026-12-18", "550.5", "C");
  EXPECT_TRUE(c.has_value());
  return *c;
}

Contract rate(std::string_view root) {
  Contract c = Contract::stock(root);
  c.sec_type = SecType::Rate;
  return c;
}

std::string describe(const StreamEvent& e) {
  if (const auto* d = e.data()) return std::string(d->kind_name());
  const StreamControl& c = *e.control();
  if (const auto* v = std::get_if<StreamControl::LoginSuccess>(&c.value)) {
    return std::string(c.name()) + "(" + v->permissions + ")";
  }
  return std::string(c.name());
}

// (code, payload hex) of a record's frames, pings left out.
std::vector<std::pair<int, std::string>> frames_without_pings(const json& conn) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& f : conn.at("frames")) {
    const int code = f.at("code").get<int>();
    if (code != 10) out.emplace_back(code, f.at("payload").get<std::string>());
  }
  return out;
}

const error::Error::Stream* stream_error(const error::Error& e) { return e.get_if<error::Error::Stream>(); }

// The (field, value) of an invalid-value configuration error, with its message.
struct InvalidValue {
  std::string field;
  std::string value;
  std::string message;
  friend bool operator==(const InvalidValue&, const InvalidValue&) = default;
};
std::optional<InvalidValue> invalid_value(const error::Error& e) {
  const auto* c = e.get_if<error::Error::Config>();
  if (c == nullptr) return std::nullopt;
  const auto* v = std::get_if<error::ConfigErrorKind::InvalidValue>(&c->kind.value);
  if (v == nullptr) return std::nullopt;
  return InvalidValue{v->field, v->message, c->message};
}

std::size_t count_events(const std::vector<vlog::Event>& events, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.message == message ? 1 : 0;
  return n;
}

// Real monotonic time (the session's deadlines keep working) and a wall
// clock the test sets.
class SetWallClock final : public strave::clock::Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const noexcept override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wall_now() const noexcept override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(wall_ns.load())));
  }
  std::atomic<std::int64_t> wall_ns{0};
};

class StraveClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new test::FakeStrave("good,foreign"); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    fake_->reset();
    util::trust::TrustPolicy policy;
    policy.streaming_hosts = {"127.0.0.1"};
    policy.spki_sha256_pin = fake_->pin();
    ASSERT_TRUE(util::trust::install_trust_policy(std::move(policy)).has_value());
    hosts_ = {config::HostPort{"127.0.0.1", fake_->port("good")}};
  }
  void TearDown() override { util::trust::restore_production_trust(); }

  // Short settings: no client pings in the records, a read deadline no test
  // reaches, short slices, quick reconnects.
  static config::strave::StreamingConfig streaming() {
    auto s = config::strave::StreamingConfig::production_defaults();
    s.timeout_ms = 20000;
    s.connect_timeout_ms = 5000;
    s.ping_interval_ms = 300000;
    s.io_read_slice_ms = 10;
    s.ring_size = 1024;
    return s;
  }
  static config::ReconnectConfig reconnect() {
    config::ReconnectConfig r;
    r.wait_ms = 1;
    r.wait_max_ms = 5;
    r.wait_rate_limited_ms = 1;
    r.wait_server_restart_ms = 1;
    r.replay_pace_ms = 0;
    r.jitter = backoff::JitterMode::None;
    return r;
  }

  std::expected<std::shared_ptr<StreamingClient>, StreamError> build(
      const config::strave::StreamingConfig& s = streaming(), strave::SessionSeams seams = {}) {
    return StreamingClientBuilder::with_hosts(credentials_, hosts_, s, reconnect()).with_seams(std::move(seams)).build();
  }
  std::shared_ptr<StreamingClient> build_ok(const config::strave::StreamingConfig& s = streaming(),
                                            strave::SessionSeams seams = {}) {
    auto c = build(s, std::move(seams));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return c ? *c : nullptr;
  }

  // The frames (pings left out) of the only logged-in connection, once it
  // has at least `n` of them.
  static std::vector<std::pair<int, std::string>> frames_of_first(std::size_t n) {
    std::vector<std::pair<int, std::string>> out;
    fake_->wait_for([&](const json& all) {
      if (all.empty()) return false;
      out = frames_without_pings(all.at(0));
      return out.size() >= n;
    });
    return out;
  }

  // The same once the client has closed that connection.
  static std::vector<std::pair<int, std::string>> frames_of_first_once_closed() {
    std::vector<std::pair<int, std::string>> out;
    fake_->wait_for([&](const json& all) {
      if (all.empty() || !all.at(0).at("closed").get<bool>()) return false;
      out = frames_without_pings(all.at(0));
      return true;
    });
    return out;
  }

  // Shutting down races the I/O thread's next look at the stop flag: it
  // sends STOP only when it drains the command before that look. What was
  // queued earlier and already written stays; nothing follows STOP.
  static void expect_frames_then_maybe_stop(const std::vector<std::pair<int, std::string>>& frames,
                                            std::vector<std::pair<int, std::string>> expected) {
    if (frames.size() == expected.size() + 1) expected.emplace_back(32, "00");
    EXPECT_EQ(frames, expected);
  }

  static test::FakeStrave* fake_;
  auth::creds::Credentials credentials_ = auth::creds::Credentials::create("user@example.com", "pw");
  config::HostList hosts_;
};
test::FakeStrave* StraveClient::fake_ = nullptr;

// --- build ------------------------------------------------------------------------

TEST_F(StraveClient, BuildRefusesSettingsOutsideTheirRangesBeforeConnecting) {
  struct Case {
    std::function<void(config::strave::StreamingConfig&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& s) { s.ring_size = 100; },
       "strave.ring_size: ring_size 100 must be a power of two; nearest valid value is 128"},
      {[](auto& s) { s.timeout_ms = 99; }, "strave.read_timeout_ms: value 99 outside range [100, 60000]"},
      // The ring size is looked at before the ranges.
      {[](auto& s) {
         s.ring_size = 32;
         s.timeout_ms = 99;
       },
       "strave.ring_size: ring_size 32 is below the minimum of 64"},
      {[](auto& s) { s.io_read_slice_ms = 501; }, "strave.io_read_slice_ms: value 501 outside range [10, 500]"},
      {[](auto& s) { s.park_interval_us = 49; }, "strave.park_interval_us: value 49 outside range [50, 1000000]"},
  };
  for (const auto& c : cases) {
    auto s = streaming();
    c.change(s);
    auto r = build(s);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind, StreamError::Kind::Config) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_TRUE(fake_->connections().empty());
}

TEST_F(StraveClient, AnEmptyHostListFailsTheBuildAsARefusedConnection) {
  hosts_.clear();
  auto r = build();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StreamError::Kind::ConnectionRefused);
  EXPECT_EQ(r.error().message, "no servers configured");
}

TEST_F(StraveClient, FromConfigWalksTheConfiguredHostsAndCredentialsGoOnlyToThePinnedServer) {
  auto s = streaming();
  s.hosts = {config::HostPort{"127.0.0.1", fake_->port("foreign")}, config::HostPort{"127.0.0.1", fake_->port("good")}};
  s.ping_interval_ms = 100;
  auto built = StreamingClientBuilder::from_config(credentials_, s, reconnect()).build();
  ASSERT_TRUE(built.has_value()) << built.error().message;
  auto client = *built;
  EXPECT_EQ(client->last_connected_addr(), fmt::format("127.0.0.1:{}", fake_->port("good")));
  // The session's ping thread asks for pings at the configured interval.
  json good;
  ASSERT_TRUE(fake_->wait_for([&](const json& all) {
    for (const auto& c : all) {
      if (c.at("listener") != "good") continue;
      good = c;
      for (const auto& f : c.at("frames")) {
        if (f.at("code").get<int>() == 10) return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(good.at("frames").at(0).at("code").get<int>(), 0);
  for (const auto& c : fake_->connections()) {
    if (c.at("listener") != "foreign") continue;
    EXPECT_NE(c.at("handshake"), "ok");
    EXPECT_TRUE(c.at("frames").empty());
  }
}

// --- login --------------------------------------------------------------------------

TEST_F(StraveClient, LoginRejectionsReachTheCallerByReason) {
  struct Case {
    std::string payload;  // DISCONNECTED payload
    StreamError::Kind kind;
    std::string message;
    bool hint;
  };
  const std::vector<Case> cases = {
      {"0000", StreamError::Kind::Authentication, "STRAVE server rejected login: InvalidCredentials", true},
      {"0001", StreamError::Kind::Authentication, "STRAVE server rejected login: InvalidLoginValues", true},
      {"0012", StreamError::Kind::Authentication, "STRAVE server rejected login: InvalidCredentialsNullUser", true},
      {"000c", StreamError::Kind::TooManyRequests, "server rejected login: TooManyRequests", false},
      {"0011", StreamError::Kind::Disconnected, "server rejected login: ServerUserDoesNotExist", false},
      {"", StreamError::Kind::Disconnected, "server rejected login: Unspecified", false},
  };
  for (const auto& c : cases) {
    fake_->reset();
    fake_->script(json::array({json::array({{{"op", "expect"}, {"code", 0}},
                                            {{"op", "disconnected"}, {"hex", c.payload}}})}));
    vlog::ScopedCapture capture(vlog::Level::Warn);
    auto r = build();
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind, c.kind) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(count_events(capture.events_with_target(kTarget), kHint), c.hint ? 1u : 0u) << c.message;
    // The core error the caller converts back keeps the class.
    const error::Error back = error::from(r.error());
    if (c.kind == StreamError::Kind::Authentication) {
      ASSERT_TRUE(back.is<error::Error::Auth>());
      EXPECT_EQ(back.get_if<error::Error::Auth>()->kind, error::AuthErrorKind::InvalidCredentials);
    }
    const auto frames = frames_of_first(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (std::pair<int, std::string>{0, kLoginHex}));
  }
}

TEST_F(StraveClient, AServerErrorDuringLoginRefusesTheConnection) {
  fake_->script(json::array(
      {json::array({{{"op", "expect"}, {"code", 0}}, {{"op", "error"}, {"text", "maintenance"}}})}));
  auto r = build();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StreamError::Kind::ConnectionRefused);
  EXPECT_EQ(r.error().message, "server error during login: maintenance");
}

TEST_F(StraveClient, AnAcceptedLoginStartsTheSessionWithWhatCameBeforeTheVerdict) {
  fake_->script(json::array({json::array({{{"op", "expect"}, {"code", 0}},
                                          {{"op", "frame"}, {"code", 4}, {"hex", ""}},
                                          {{"op", "ping"}, {"hex", "00"}},
                                          {{"op", "metadata"}, {"text", "stock.pro"}}})}));
  // Outlives the session, and the process's exit too (never destroyed): its
  // threads read it until they are joined, and a teardown on a slow machine
  // may leave that join to the joiner thread, which exit does not wait for.
  static SetWallClock& wall = *new SetWallClock;
  constexpr std::int64_t kLoginWall = 1'700'000'000'123'456'789;
  wall.wall_ns.store(kLoginWall);
  strave::SessionSeams seams;
  seams.io.clock = &wall;
  vlog::ScopedCapture capture(vlog::Level::Info);
  auto client = build_ok(streaming(), seams);
  ASSERT_TRUE(client);

  EXPECT_TRUE(client->is_authenticated());
  EXPECT_TRUE(client->check_connected().has_value());
  const std::string address = fmt::format("127.0.0.1:{}", fake_->port("good"));
  EXPECT_EQ(client->last_connected_addr(), address);
  EXPECT_EQ(client->server(), address);
  EXPECT_FALSE(client->on_io_thread());
  EXPECT_EQ(client->ring_capacity(), 1024u);
  // No frame has arrived since the login: the last event time is the login's,
  // and the time since counts from it (whole milliseconds, never negative).
  EXPECT_EQ(client->last_event_received_at_unix_nanos(), kLoginWall);
  wall.wall_ns.store(kLoginWall + 1'234'999'999);
  EXPECT_EQ(client->millis_since_last_event(), std::optional<std::uint64_t>(1234));
  wall.wall_ns.store(kLoginWall - 1'000'000'000);
  EXPECT_EQ(client->millis_since_last_event(), std::optional<std::uint64_t>(0));

  const auto logged = capture.events_with_target(kTarget);
  ASSERT_EQ(count_events(logged, "STRAVE login successful"), 1u);
  for (const auto& e : logged) {
    if (e.message != "STRAVE login successful") continue;
    ASSERT_NE(e.field("server"), nullptr);
    EXPECT_EQ(vlog::to_string(*e.field("server")), address);
    ASSERT_NE(e.field("permissions"), nullptr);
    EXPECT_EQ(vlog::to_string(*e.field("permissions")), "stock.pro");
  }

  // The handshake's control frames come first, then the login; a handler
  // that throws loses its own event only.
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    auto outcome = client->poll_batch([&](const StreamEvent& e) {
      seen.push_back(describe(e));
      if (seen.back() == "Ping") throw std::runtime_error("handler fault");
    });
    EXPECT_EQ(outcome.status, strave::ring::PollStatus::Running);
    return seen.size() >= 3;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"Connected", "Ping", "LoginSuccess(stock.pro)"}));
  EXPECT_EQ(client->panic_count(), 1u);
  EXPECT_EQ(client->dropped_count(), 0u);
  EXPECT_EQ(client->ring_occupancy(), 0u);
  EXPECT_EQ(client->terminal_poll_outcome(), strave::ring::PollStatus::Ended);

  // A frame from the server moves the last event time on.
  constexpr std::int64_t kFrameWall = kLoginWall + 5'000'000'000;
  wall.wall_ns.store(kFrameWall);
  fake_->push(json::array({{{"op", "ping"}, {"hex", "00"}}}));
  EXPECT_TRUE(eventually([&] { return client->last_event_received_at_unix_nanos() == kFrameWall; }));
  client.reset();
}

// An abort that comes with the login's verdict still wins: the connect
// fails with the abort error, starts no session and closes the connection.
// The flag is raised by the wait's own check from its second look on. The
// first is the login wait's before it reads the verdict, and it returns only
// once the server has sent that verdict: an empty METADATA, which the wait
// then reads in one go without looking again. The second comes once the
// verdict is in.
TEST_F(StraveClient, AnAbortThatComesWithTheVerdictEndsTheConnect) {
  fake_->script(json::array({json::array({{{"op", "expect"}, {"code", 0}}, {{"op", "metadata"}, {"text", ""}}})}));
  auto connected =
      strave::connection::connect_to_servers(hosts_, 5s, 20s, 20s, strave::connection::KeepAlive{}, {});
  ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
  std::atomic<bool> flag{false};
  int looks = 0;
  const std::function<void()> check = [&] {
    if (++looks >= 2) {
      flag.store(true);
      return;
    }
    EXPECT_TRUE(fake_->wait_for([](const json& all) { return all.size() == 1 && all.at(0).at("sent_bytes") == 2; }));
  };
  auto r = StreamingClient::connect_with_stream(std::move(*connected), credentials_,
                                                strave::SessionSettings::from(hosts_, streaming(), reconnect()), {},
                                                util::AbortFlag(flag, check));
  ASSERT_FALSE(r.has_value());
  const auto* s = stream_error(r.error());
  ASSERT_NE(s, nullptr) << r.error().to_string();
  EXPECT_EQ(s->kind, error::StreamErrorKind::Disconnected);
  EXPECT_EQ(s->message, "connection aborted: client shutting down");
  EXPECT_EQ(looks, 2);
  // Nothing but the login went out before the close.
  EXPECT_EQ(frames_of_first_once_closed(), (std::vector<std::pair<int, std::string>>{{0, kLoginHex}}));
}

TEST_F(StraveClient, ALoginBeforeTheEpochLeavesNoTimeSinceTheLastEvent) {
  static SetWallClock& wall = *new SetWallClock;  // as above
  wall.wall_ns.store(-5'000'000'000);
  strave::SessionSeams seams;
  seams.io.clock = &wall;
  auto client = build_ok(streaming(), seams);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->last_event_received_at_unix_nanos(), 0);
  wall.wall_ns.store(1'000'000'000);
  EXPECT_EQ(client->millis_since_last_event(), std::nullopt);
}

// --- subscribe and unsubscribe ------------------------------------------------------

TEST_F(StraveClient, SubscribesAndUnsubscribesGoOutWithTheirCodesAndRequestIds) {
  auto client = build_ok();
  ASSERT_TRUE(client);
  struct Case {
    Subscription subscription;
    bool unsubscribe;
    int code;
    std::string payload;  // after the request id
  };
  const Contract aapl = Contract::stock("AAPL");
  const Contract vix = Contract::index("VIX");
  const Contract spy = option_spy();
  const std::vector<Case> cases = {
      {aapl.quote(), false, 21, kAaplRecord},
      {aapl.trade(), false, 22, kAaplRecord},
      {vix.market_value(), false, 25, kVixRecord},
      {spy.open_interest(), false, 23, kSpyCallRecord},
      {aapl.quote(), true, 51, kAaplRecord},
      {Subscription::full(FullSubscriptionKind::Trades, SecType::Stock), false, 22, "00"},
      {Subscription::full(FullSubscriptionKind::OpenInterest, SecType::Option), false, 23, "01"},
      {Subscription::full(FullSubscriptionKind::Trades, SecType::Stock), true, 52, "00"},
      {spy.open_interest(), true, 53, kSpyCallRecord},
      {vix.trade(), true, 52, kVixRecord},
      {Subscription::full(FullSubscriptionKind::OpenInterest, SecType::Rate), true, 53, "03"},
  };
  std::vector<std::pair<int, std::string>> expected{{0, kLoginHex}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto r = c.unsubscribe ? client->unsubscribe(c.subscription) : client->subscribe(c.subscription);
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().to_string();
    expected.emplace_back(c.code, fmt::format("{:08x}{}", i + 1, c.payload));
  }
  EXPECT_EQ(frames_of_first(expected.size()), expected);

  using KC = std::pair<SubscriptionKind, Contract>;
  EXPECT_EQ(client->active_subscriptions(),
            (std::vector<KC>{{SubscriptionKind::Trade, aapl}, {SubscriptionKind::MarketValue, vix}}));
  using KS = std::pair<SubscriptionKind, SecType>;
  EXPECT_EQ(client->active_full_subscriptions(), (std::vector<KS>{{SubscriptionKind::OpenInterest, SecType::Option}}));
}

TEST_F(StraveClient, RequestIdsWrapFromTheLargestToZero) {
  auto client = build_ok();
  ASSERT_TRUE(client);
  // Start the id source at the last positive id.
  client->shared()->request_ids.reset_to(0x7FFFFFFF);
  const Contract aapl = Contract::stock("AAPL");
  ASSERT_TRUE(client->subscribe(aapl.trade()).has_value());
  ASSERT_TRUE(client->subscribe(aapl.quote()).has_value());
  ASSERT_TRUE(client->unsubscribe(aapl.quote()).has_value());
  const auto frames = frames_of_first(4);
  EXPECT_EQ(frames, (std::vector<std::pair<int, std::string>>{{0, kLoginHex},
                                                              {22, "7fffffff" + kAaplRecord},
                                                              {21, "00000000" + kAaplRecord},
                                                              {51, "00000001" + kAaplRecord}}));
}

TEST_F(StraveClient, RestoreResubscribesWhatItCanAndReportsTheRest) {
  auto client = build_ok();
  ASSERT_TRUE(client);
  const Contract aapl = Contract::stock("AAPL");
  const Contract vix = Contract::index("VIX");
  using KC = std::pair<SubscriptionKind, Contract>;
  using KS = std::pair<SubscriptionKind, SecType>;
  // An index quote is refused before it is sent; the rest goes out in order.
  auto restored = client->restore_subscriptions(
      {{SubscriptionKind::Trade, aapl}, {SubscriptionKind::Quote, vix}, {SubscriptionKind::Quote, aapl}},
      {{SubscriptionKind::Trade, SecType::Stock}});
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().to_string(), "partial reconnect: 1 subscription(s) failed to restore");
  const auto* failed = restored.error().get_if<vantrel::error::Error::PartialReconnect>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->failed, (std::vector<KC>{{SubscriptionKind::Quote, vix}}));
  EXPECT_EQ(frames_of_first(4), (std::vector<std::pair<int, std::string>>{{0, kLoginHex},
                                                                       {22, "00000001" + kAaplRecord},
                                                                       {21, "00000002" + kAaplRecord},
                                                                       {22, "0000000300"}}));
  EXPECT_EQ(client->active_subscriptions(),
            (std::vector<KC>{{SubscriptionKind::Trade, aapl}, {SubscriptionKind::Quote, aapl}}));
  EXPECT_EQ(client->active_full_subscriptions(), (std::vector<KS>{{SubscriptionKind::Trade, SecType::Stock}}));
}

TEST_F(StraveClient, SubscriptionsTheFeedNeverServesAreRefusedBeforeAnyStateCheck) {
  auto client = build_ok();
  ASSERT_TRUE(client);
  struct Case {
    Subscription subscription;
    bool unsubscribe;
    InvalidValue expected;
  };
  const std::string no_stream =
      "{0} contracts have no {1} stream upstream; the server accepts the subscribe and then never sends a tick. {0} "
      "publishes {2}.";
  const std::vector<Case> cases = {
      {Contract::index("VIX").quote(), false,
       {"Subscription::contract", fmt::format(fmt::runtime(no_stream), "Index", "Quote", "trade and market_value"),
        "unsupported per-contract subscription"}},
      {Contract::index("VIX").open_interest(), false,
       {"Subscription::contract",
        fmt::format(fmt::runtime(no_stream), "Index", "OpenInterest", "trade and market_value"),
        "unsupported per-contract subscription"}},
      {Contract::stock("AAPL").open_interest(), false,
       {"Subscription::contract",
        fmt::format(fmt::runtime(no_stream), "Stock", "OpenInterest", "quote, trade and market_value"),
        "unsupported per-contract subscription"}},
      {rate("SOFR").open_interest(), false,
       {"Subscription::contract",
        fmt::format(fmt::runtime(no_stream), "Rate", "OpenInterest", "quote, trade and market_value"),
        "unsupported per-contract subscription"}},
      {Contract::stock("ABCDEFGHIJKLMNOPQ").trade(), false,
       {"contract.symbol", "contract symbol too long: 17 bytes (wire format caps the encoded root at 16 bytes)",
        "contract.symbol: contract symbol too long: 17 bytes (wire format caps the encoded root at 16 bytes)"}},
      {Contract::stock("ABCDEFGHIJKLMNOPQ").trade(), true,
       {"contract.symbol", "contract symbol too long: 17 bytes (wire format caps the encoded root at 16 bytes)",
        "contract.symbol: contract symbol too long: 17 bytes (wire format caps the encoded root at 16 bytes)"}},
  };
  auto check_all = [&](const char* when) {
    for (const auto& c : cases) {
      auto r = c.unsubscribe ? client->unsubscribe(c.subscription) : client->subscribe(c.subscription);
      ASSERT_FALSE(r.has_value()) << when << ": " << c.expected.value;
      EXPECT_EQ(invalid_value(r.error()), std::optional(c.expected)) << when << ": " << r.error().to_string();
    }
  };
  check_all("live");
  // A root of exactly 16 bytes fits.
  ASSERT_TRUE(client->subscribe(Contract::stock("ABCDEFGHIJKLMNOP").trade()).has_value());
  const std::vector<std::pair<int, std::string>> sent{
      {0, kLoginHex}, {22, "00000001" "1310" "4142434445464748494a4b4c4d4e4f50" "00"}};
  ASSERT_EQ(frames_of_first(2), sent);
  client->shutdown();
  check_all("shut down");
  // An empty root is a missing field, whatever the state.
  auto empty = client->subscribe(Contract::stock("").trade());
  ASSERT_FALSE(empty.has_value());
  const auto* config = empty.error().get_if<error::Error::Config>();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->message, "missing required field: contract.symbol");
  // Full-stream subscriptions look at the state first.
  EXPECT_EQ(outcome_text(client->subscribe(Subscription::full(FullSubscriptionKind::Trades, SecType::Index))),
            "Disconnected: client is shut down");

  // Only the 16-byte root ever reached the server.
  expect_frames_then_maybe_stop(frames_of_first_once_closed(), sent);
}

TEST_F(StraveClient, FullStreamRefusalsNameTheSecurityTypeAndTheKind) {
  auto client = build_ok();
  ASSERT_TRUE(client);
  const std::string unknown =
      "Unknown is not a security type the feed publishes, so there is no full-stream {} broadcast to subscribe to or "
      "unsubscribe from.";
  const std::string none =
      "{} has no full-stream {} broadcast upstream; the server accepts the subscribe and then never sends a tick. {}";
  const std::string oi_tail = "Open interest is published only for options.";
  const std::string trades_tail =
      "Full-stream Trades is published for Stock and Option; subscribe per-contract instead (for example "
      "Contract::index(\"VIX\").trade()).";
  struct Case {
    FullSubscriptionKind kind;
    SecType sec_type;
    bool unsubscribe;
    std::string value;
  };
  const std::vector<Case> cases = {
      {FullSubscriptionKind::Trades, SecType::Unknown, false, fmt::format(fmt::runtime(unknown), "Trades")},
      {FullSubscriptionKind::OpenInterest, SecType::Unknown, true,
       fmt::format(fmt::runtime(unknown), "OpenInterest")},
      {FullSubscriptionKind::OpenInterest, SecType::Stock, false,
       fmt::format(fmt::runtime(none), "Stock", "OpenInterest", oi_tail)},
      {FullSubscriptionKind::Trades, SecType::Index, false,
       fmt::format(fmt::runtime(none), "Index", "Trades", trades_tail)},
      {FullSubscriptionKind::Trades, SecType::Rate, false,
       fmt::format(fmt::runtime(none), "Rate", "Trades", trades_tail)},
  };
  for (const auto& c : cases) {
    const auto s = Subscription::full(c.kind, c.sec_type);
    auto r = c.unsubscribe ? client->unsubscribe(s) : client->subscribe(s);
    ASSERT_FALSE(r.has_value()) << c.value;
    EXPECT_EQ(invalid_value(r.error()),
              std::optional(InvalidValue{"Subscription::full", c.value, "unsupported full-stream subscription"}));
  }
  EXPECT_TRUE(client->active_full_subscriptions().empty());
  EXPECT_EQ(frames_of_first(1).size(), 1u);
}

// --- state ---------------------------------------------------------------------------

TEST_F(StraveClient, WhileTheSessionLogsInAgainCallsFailAsNotAuthenticated) {
  // The first connection logs in; the next one never answers its login.
  fake_->script(json::array({json::array({{{"op", "expect"}, {"code", 0}}, {{"op", "metadata"}, {"text", "p"}}}),
                             json::array({{{"op", "expect"}, {"code", 0}}})}));
  auto client = build_ok();
  ASSERT_TRUE(client);
  fake_->close_all("abort");
  ASSERT_TRUE(fake_->wait_for([](const json& all) {
    return all.size() >= 2 && !frames_without_pings(all.at(1)).empty();
  }));
  EXPECT_FALSE(client->is_authenticated());
  EXPECT_EQ(outcome_text(client->check_connected()), "Disconnected: not authenticated");
  EXPECT_EQ(outcome_text(client->subscribe(Contract::stock("AAPL").trade())), "Disconnected: not authenticated");
  EXPECT_TRUE(client->active_subscriptions().empty());
  client->shutdown();
  EXPECT_EQ(outcome_text(client->check_connected()), "Disconnected: client is shut down");
}

TEST_F(StraveClient, ShutdownStopsTheSessionOnceAndEmptiesItsLists) {
  auto client = build_ok();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->subscribe(Contract::stock("AAPL").trade()).has_value());
  ASSERT_TRUE(client->subscribe(Subscription::full(FullSubscriptionKind::Trades, SecType::Option)).has_value());
  ASSERT_EQ(client->active_subscriptions().size(), 1u);
  const auto before = frames_of_first(3);
  ASSERT_EQ(before.size(), 3u);

  {
    vlog::ScopedCapture capture(vlog::Level::Trace);
    client->shutdown();
    const auto logged = capture.events_with_target(kTarget);
    ASSERT_EQ(count_events(logged, "shutting down STRAVE client"), 1u);
    EXPECT_EQ(count_events(logged, "STRAVE shutdown signal sent"), 1u);
    for (const auto& e : logged) {
      if (e.message != "shutting down STRAVE client") continue;
      ASSERT_NE(e.field("server"), nullptr);
      EXPECT_EQ(vlog::to_string(*e.field("server")), client->server());
    }
  }
  EXPECT_FALSE(client->is_authenticated());
  EXPECT_TRUE(client->active_subscriptions().empty());
  EXPECT_TRUE(client->active_full_subscriptions().empty());
  EXPECT_EQ(outcome_text(client->subscribe(Contract::stock("MSFT").trade())), "Disconnected: client is shut down");
  EXPECT_EQ(outcome_text(client->unsubscribe(Contract::stock("AAPL").trade())), "Disconnected: client is shut down");
  {
    vlog::ScopedCapture capture(vlog::Level::Trace);
    client->shutdown();
    EXPECT_TRUE(capture.events_with_target(kTarget).empty());
  }
  // The I/O thread ends (writing STOP if it drains the command first);
  // later commands find it gone.
  expect_frames_then_maybe_stop(frames_of_first_once_closed(), before);
  EXPECT_TRUE(eventually([&] {
    return outcome_text(client->send_cmd(IoCommand::write_frame(10, {0}))) == "Disconnected: I/O thread has exited";
  }));
  // The ring ends for the consumer once the I/O thread is gone.
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    return strave::ring::is_terminal(client->poll_batch([&](const StreamEvent& e) { seen.push_back(describe(e)); })
                                         .status);
  }));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "LoginSuccess(default permissions)");
  // This thread drained the ring, so the join goes to a thread of its own.
  const auto joined = client->threads_joined_flag();
  EXPECT_FALSE(joined->load());
  client.reset();
  EXPECT_TRUE(eventually([&] { return joined->load(); }));
}

TEST_F(StraveClient, AFullCommandChannelFailsTheCallAndQueuesNothing) {
  // The I/O thread is held in its reconnect wait, where it drains nothing.
  struct HeldSleep {
    Gate gate;
    std::atomic<bool> entered{false};
  };
  auto held = std::make_shared<HeldSleep>();
  strave::SessionSeams seams;
  seams.io.sleep = [held](std::chrono::nanoseconds) {
    held->entered.store(true);
    held->gate.wait();
  };
  auto client = build_ok(streaming(), seams);
  ASSERT_TRUE(client);
  const Contract aapl = Contract::stock("AAPL");
  ASSERT_TRUE(client->subscribe(aapl.trade()).has_value());
  ASSERT_EQ(frames_of_first(2).size(), 2u);
  fake_->close_all("abort");
  ASSERT_TRUE(eventually([&] { return held->entered.load(); }));

  std::size_t queued = 0;
  std::optional<error::Error> failure;
  while (!failure && queued <= 16384) {
    auto r = client->send_cmd(IoCommand::write_frame(10, {0}));
    if (r) {
      ++queued;
    } else {
      failure = r.error();
    }
  }
  EXPECT_EQ(queued, 16384u);
  ASSERT_TRUE(failure.has_value());
  ASSERT_NE(stream_error(*failure), nullptr) << failure->to_string();
  EXPECT_EQ(stream_error(*failure)->kind, error::StreamErrorKind::Disconnected);
  EXPECT_EQ(stream_error(*failure)->message, kQueueFull);

  // Subscribe and unsubscribe meet the full channel too once past the state
  // check (the flag set as a logged-in session has it) and leave the
  // bookkeeping as it was.
  client->shared()->authenticated.store(true);
  const std::size_t pending = client->shared()->pending.size();
  const std::string full = std::string("Disconnected: ") + kQueueFull;
  EXPECT_EQ(outcome_text(client->subscribe(Contract::stock("MSFT").trade())), full);
  EXPECT_EQ(outcome_text(client->unsubscribe(aapl.trade())), full);
  EXPECT_EQ(outcome_text(client->subscribe(Subscription::full(FullSubscriptionKind::Trades, SecType::Stock))), full);
  EXPECT_EQ(client->active_subscriptions(),
            (std::vector<std::pair<SubscriptionKind, Contract>>{{SubscriptionKind::Trade, aapl}}));
  EXPECT_TRUE(client->active_full_subscriptions().empty());
  EXPECT_EQ(client->shared()->pending.size(), pending);

  client->shutdown();
  held->gate.release();
  const auto joined = client->threads_joined_flag();
  client.reset();
  EXPECT_TRUE(joined->load());
}

// --- destruction ----------------------------------------------------------------------

// Seams that record the threads started and hold the I/O thread's end at a
// gate, so that a join of it cannot finish before the test says so.
struct HeldThreads {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<std::atomic<bool>> io_done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> names_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> names = std::make_shared<std::vector<std::string>>();
  bool refuse_detach = false;

  strave::SessionSeams seams() const {
    strave::SessionSeams s;
    s.spawn = [gate = gate, done = io_done, m = names_mutex, names = names, refuse = refuse_detach](
                  std::string_view name, std::function<void()> body) -> std::expected<std::thread, std::string> {
      {
        std::lock_guard lock(*m);
        names->emplace_back(name);
      }
      if (refuse && name == "strave-shutdown-detach") return std::unexpected("no more threads");
      if (name == "strave-io") {
        body = [body = std::move(body), gate, done] {
          body();
          gate->wait();
          done->store(true);
        };
      }
      return std::thread(std::move(body));
    };
    return s;
  }
  std::vector<std::string> started() const {
    std::lock_guard lock(*names_mutex);
    return *names;
  }
};

TEST_F(StraveClient, DestructionJoinsOnTheCallingThreadUnlessThatThreadDrainsTheRing) {
  for (const bool on_drainer : {true, false}) {
    SCOPED_TRACE(on_drainer ? "destroyed on the drainer" : "destroyed on another thread");
    fake_->reset();
    HeldThreads held;
    auto client = build_ok(streaming(), held.seams());
    ASSERT_TRUE(client);
    const auto joined = client->threads_joined_flag();
    std::atomic<bool> returned{false};
    std::thread owner([&, client = std::move(client)]() mutable {
      if (on_drainer) (void)client->poll_batch([](const StreamEvent&) {});
      client.reset();
      returned.store(true);
    });
    client.reset();
    if (on_drainer) {
      // The join is left to another thread: the destructor returns while the
      // I/O thread is still held.
      EXPECT_TRUE(eventually([&] { return returned.load(); }));
      EXPECT_FALSE(joined->load());
      held.gate->release();
      EXPECT_TRUE(eventually([&] { return joined->load(); }));
      const auto names = held.started();
      EXPECT_EQ(std::count(names.begin(), names.end(), "strave-shutdown-detach"), 1);
    } else {
      held.gate->release();
      EXPECT_TRUE(eventually([&] { return returned.load(); }));
      // Joined inline: the flag is set before the destructor returns.
      EXPECT_TRUE(joined->load());
      const auto names = held.started();
      EXPECT_EQ(std::count(names.begin(), names.end(), "strave-shutdown-detach"), 0);
    }
    held.gate->release();
    owner.join();
    EXPECT_TRUE(held.io_done->load());
  }
}

TEST_F(StraveClient, WithoutADetachThreadTheHandlesAreLetGoUnjoined) {
  HeldThreads held;
  held.refuse_detach = true;
  auto client = build_ok(streaming(), held.seams());
  ASSERT_TRUE(client);
  const auto joined = client->threads_joined_flag();
  vlog::ScopedCapture capture(vlog::Level::Warn);
  std::thread drainer([client = std::move(client)]() mutable {
    (void)client->poll_batch([](const StreamEvent&) {});
    client.reset();
  });
  drainer.join();
  const auto logged = capture.events_with_target(kTarget);
  const std::string warning =
      "failed to spawn strave-shutdown-detach; handles will be leaked rather than attempting an inline join that "
      "would deadlock the current thread";
  ASSERT_EQ(count_events(logged, warning), 1u);
  for (const auto& e : logged) {
    if (e.message != warning) continue;
    ASSERT_NE(e.field("error"), nullptr);
    EXPECT_EQ(vlog::to_string(*e.field("error")), "no more threads");
  }
  // The threads run on detached and end by themselves.
  held.gate->release();
  EXPECT_TRUE(eventually([&] { return held.io_done->load(); }));
  EXPECT_FALSE(joined->load());
}

}  // namespace

}  // namespace strave_client_test
