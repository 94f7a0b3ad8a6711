// The streaming connection: host order, the walk over hosts, the pinned
// handshake, the stream's reads and writes; against the fake streaming
// service over real TLS. The pinning rules on their own, and the trust seam
// that supplies test names and pins, are strave_pinning_test.cpp's.

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "observability/log.hpp"
#include "strave/connection.hpp"
#include "strave/framing.hpp"
#include "strave/pinning.hpp"
#include "support/eventually.hpp"
#include "support/fake_strave.hpp"
#include "support/host_names.hpp"
#include "support/pins.hpp"
#include "support/own_process.hpp"
#include "util/tls_gate.hpp"
#include "util/trust.hpp"

namespace strave_connection_test {

using namespace vantrel;
using namespace std::chrono_literals;
namespace conn = strave::connection;
namespace pinning = strave::pinning;
namespace vlog = observability::log;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "vantrel::strave::connection";

config::HostList hosts_of(std::initializer_list<std::pair<const char*, std::uint16_t>> list) {
  config::HostList out;
  for (const auto& [h, p] : list) out.push_back(config::HostPort{h, p});
  return out;
}

std::vector<std::uint16_t> ports_of(const config::HostList& hosts) {
  std::vector<std::uint16_t> out;
  for (const auto& h : hosts) out.push_back(h.port);
  return out;
}

const error::Error::Stream* stream_error(const error::Error& e) { return e.get_if<error::Error::Stream>(); }

std::string addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// --- host order --------------------------------------------------------------

TEST(StraveConnection, OrdersHostsWithThePreferredFirst) {
  const auto four = hosts_of({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
  struct Case {
    const char* name;
    config::HostList hosts;
    std::optional<std::size_t> preferred;
    std::vector<std::uint16_t> expected;
  };
  const std::vector<Case> cases = {
      {"preferred in the middle", four, 2, {3, 1, 2, 4}},
      {"preferred last", four, 3, {4, 1, 2, 3}},
      {"preferred first", four, 0, {1, 2, 3, 4}},
      {"preferred past the end", four, 4, {1, 2, 3, 4}},
      {"no preference", four, std::nullopt, {1, 2, 3, 4}},
      {"empty list", {}, 0, {}},
      {"one host", hosts_of({{"x", 9}}), 0, {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ordered = conn::order_hosts(c.hosts, c.preferred);
    EXPECT_EQ(ports_of(ordered), c.expected);
    if (c.preferred && *c.preferred < c.hosts.size()) {
      EXPECT_EQ(ordered.front().host, c.hosts[*c.preferred].host);
    }
  }
}

// --- connecting to the fake ----------------------------------------------------

class StraveConnect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new test::FakeStrave(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    fake_->reset();
    trust_fake({"127.0.0.1"});
  }
  void TearDown() override { util::trust::restore_production_trust(); }

  static void trust_fake(std::vector<std::string> hosts, std::optional<util::trust::SpkiPin> pin = std::nullopt) {
    util::trust::TrustPolicy policy;
    policy.streaming_hosts = std::move(hosts);
    policy.spki_sha256_pin = pin ? *pin : fake_->pin();
    ASSERT_TRUE(util::trust::install_trust_policy(std::move(policy)).has_value());
  }

  static std::uint16_t port(const char* listener) { return fake_->port(listener); }

  static std::expected<conn::Connection, error::Error> connect(const config::HostList& hosts,
                                                               std::chrono::nanoseconds connect_timeout = 5s,
                                                               std::chrono::nanoseconds read_timeout = 10s,
                                                               const std::atomic<bool>* flag = nullptr) {
    static const std::atomic<bool> never{false};
    return conn::connect_to_servers(hosts, connect_timeout, read_timeout, 10s, conn::KeepAlive{},
                                    flag != nullptr ? *flag : never);
  }

  // The fake's records of one listener, once none is mid-handshake.
  static std::vector<json> records_of(const std::string& listener, std::size_t at_least) {
    std::vector<json> out;
    fake_->wait_for([&](const json& all) {
      out.clear();
      for (const auto& c : all) {
        if (c.at("listener") == listener) out.push_back(c);
      }
      if (out.size() < at_least) return false;
      for (const auto& c : out) {
        if (c.at("handshake") == "pending") return false;
      }
      return true;
    });
    return out;
  }

  static test::FakeStrave* fake_;
};
test::FakeStrave* StraveConnect::fake_ = nullptr;

TEST_F(StraveConnect, PinnedServersAreAcceptedOverEitherTlsVersion) {
  struct Case {
    const char* listener;
    const char* version;  // the negotiated one; empty: either
  };
  // An expired certificate carrying the pinned key is accepted: dates are
  // not looked at.
  const std::vector<Case> cases = {{"good", ""}, {"tls12", "TLSv1.2"}, {"tls13", "TLSv1.3"}, {"expired", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listener);
    auto r = connect(hosts_of({{"127.0.0.1", port(c.listener)}}));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->server, addr(port(c.listener)));
    EXPECT_EQ(r->stream->server(), r->server);
    if (*c.version != '\0') {
      EXPECT_EQ(r->stream->protocol_version(), c.version);
    }
    // The stream carries frames both ways: the default script answers a
    // CREDENTIALS frame with METADATA.
    const std::string creds = "user";
    ASSERT_TRUE(strave::framing::write_raw_frame(*r->stream, 0, bytes_of(creds)).has_value());
    std::vector<std::uint8_t> payload;
    auto frame = strave::framing::read_frame_into_with_stall_timeout(*r->stream, payload, 5s);
    ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
    ASSERT_NE(frame->frame(), nullptr);
    EXPECT_EQ(frame->frame()->code, 3);
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "default permissions");
    const auto records = records_of(c.listener, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("handshake"), "ok");
    // An address is never sent as a server name.
    EXPECT_TRUE(records[0].at("sni").is_null());
    ASSERT_EQ(records[0].at("frames").size(), 1u);
    EXPECT_EQ(records[0].at("frames")[0].at("code"), 0);
    EXPECT_EQ(records[0].at("frames")[0].at("payload"), "75736572");
  }
}

TEST_F(StraveConnect, RefusedServersNeverReceiveAByte) {
  const std::string mismatch =
      "invalid peer certificate: SPKI pin mismatch: presented leaf SubjectPublicKeyInfo did not match the expected "
      "Orvalis pin for host \"127.0.0.1\"";
  struct Case {
    const char* name;
    const char* listener;
    std::vector<std::string> trusted;         // empty: production trust
    std::optional<util::trust::SpkiPin> pin;  // none: the fake's own
    std::string detail;                       // what the handshake error carries
  };
  const std::vector<Case> cases = {
      {"another key", "foreign", {"127.0.0.1"}, std::nullopt, mismatch},
      {"a pin off in its first byte", "good", {"127.0.0.1"}, test::flipped(fake_->pin(), 0), mismatch},
      {"a pin off in a middle byte", "good", {"127.0.0.1"}, test::flipped(fake_->pin(), 16), mismatch},
      {"a pin off in its last byte", "good", {"127.0.0.1"}, test::flipped(fake_->pin(), 31), mismatch},
      {"name not on the list", "good", {"localhost"}, std::nullopt,
       "invalid peer certificate: certificate not valid for name \"127.0.0.1\""},
      {"production names", "good", {}, std::nullopt,
       "invalid peer certificate: certificate not valid for name \"127.0.0.1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    util::trust::restore_production_trust();
    if (!c.trusted.empty()) trust_fake(c.trusted, c.pin);
    auto r = connect(hosts_of({{"127.0.0.1", port(c.listener)}}));
    ASSERT_FALSE(r.has_value());
    const auto* s = stream_error(r.error());
    ASSERT_NE(s, nullptr) << r.error().to_string();
    EXPECT_EQ(s->kind, error::StreamErrorKind::ConnectionRefused);
    EXPECT_EQ(s->message, "TLS handshake with " + addr(port(c.listener)) + " failed: " + c.detail);
    const auto records = records_of(c.listener, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("handshake"), "failed");
    EXPECT_EQ(records[0].at("received_bytes"), 0);
    EXPECT_TRUE(records[0].at("frames").empty());
  }
}

TEST_F(StraveConnect, ADnsNameIsSentAsTheServerNameAndMatchedAsWritten) {
  // Only the first resolved address is tried, and the fake listens on
  // 127.0.0.1 alone.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  ASSERT_EQ(::getaddrinfo("localhost", "1", &hints, &found), 0);
  const bool v4_first = found->ai_family == AF_INET &&
                        reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  ::freeaddrinfo(found);
  if (!v4_first) GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 first here";
  struct Case {
    const char* name;
    std::vector<std::string> trusted;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"name on the list", {"localhost"}, true},
      {"only the address on the list", {"127.0.0.1"}, false},
      {"the name in other letter case", {"LOCALHOST"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    util::trust::restore_production_trust();
    trust_fake(c.trusted);
    auto r = connect(hosts_of({{"localhost", port("good")}}));
    ASSERT_EQ(r.has_value(), c.accepted) << (r ? r->server : r.error().to_string());
    if (c.accepted) {
      EXPECT_EQ(r->server, "localhost:" + std::to_string(port("good")));
    } else {
      const auto* s = stream_error(r.error());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->message, "TLS handshake with localhost:" + std::to_string(port("good")) +
                                " failed: invalid peer certificate: certificate not valid for name \"localhost\"");
    }
    const auto records = records_of("good", 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("sni"), "localhost");
    EXPECT_EQ(records[0].at("handshake"), c.accepted ? "ok" : "failed");
  }
}

TEST_F(StraveConnect, AServerNameTheRuleRefusesIsRefusedBeforeAnyTraffic) {
  const std::atomic<bool> never{false};
  for (const auto& c : test::host_name_cases()) {
    SCOPED_TRACE(c.label);
    fake_->reset();
    const auto verifier = pinning::PinnedVerifier::create({{c.name}, fake_->pin(), false});
    auto r = conn::try_connect({c.name, port("good")}, 5s, 10s, 10s, conn::KeepAlive{}, never, verifier);
    const std::string refusal = "invalid TLS server name '" + c.name + "': ";
    if (c.problem == nullptr) {
      // Past the name check: connected, or failed further on.
      if (r) continue;
      const auto* s = stream_error(r.error());
      EXPECT_TRUE(s == nullptr || !s->message.starts_with(refusal)) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const auto* s = stream_error(r.error());
    ASSERT_NE(s, nullptr) << r.error().to_string();
    EXPECT_EQ(s->kind, error::StreamErrorKind::ConnectionRefused);
    EXPECT_EQ(s->message, refusal + c.problem);
    EXPECT_TRUE(records_of("good", 0).empty());
  }
}

TEST_F(StraveConnect, AMissingOrAllZeroPinRefusesEveryHandshake) {
  const std::atomic<bool> never{false};
  for (const auto& pin : {std::optional<util::trust::SpkiPin>{}, std::optional<util::trust::SpkiPin>{util::trust::SpkiPin{}}}) {
    SCOPED_TRACE(pin ? "all zeros" : "none");
    for (const char* listener : {"good", "tls12", "expired"}) {
      SCOPED_TRACE(listener);
      fake_->reset();
      const auto verifier = pinning::PinnedVerifier::create({{"127.0.0.1"}, pin, false});
      auto r = conn::try_connect({"127.0.0.1", port(listener)}, 5s, 10s, 10s, conn::KeepAlive{}, never, verifier);
      ASSERT_FALSE(r.has_value());
      const auto* s = stream_error(r.error());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->message, "TLS handshake with " + addr(port(listener)) +
                                " failed: invalid peer certificate: no SPKI pin is configured; refusing host \"127.0.0.1\"");
      const auto records = records_of(listener, 1);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].at("handshake"), "failed");
      EXPECT_EQ(records[0].at("received_bytes"), 0);
    }
  }
}

TEST_F(StraveConnect, WalksPastFailingHostsToTheFirstGoodOne) {
  const std::uint16_t closed1 = test::unused_port();
  const std::uint16_t closed2 = test::unused_port();
  vlog::ScopedCapture capture(vlog::Level::Trace);
  auto r = connect(hosts_of({{"127.0.0.1", closed1}, {"127.0.0.1", port("foreign")}, {"127.0.0.1", closed2},
                             {"127.0.0.1", port("good2")}, {"127.0.0.1", port("good")}}));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->server, addr(port("good2")));
  std::vector<std::string> attempted;
  std::vector<std::string> failed;
  std::vector<std::string> connected;
  for (const auto& ev : capture.events_with_target(kTarget)) {
    const auto* server = ev.field("server");
    ASSERT_NE(server, nullptr) << ev.message;
    const std::string s = vlog::to_string(*server);
    if (ev.message == "attempting STRAVE connection" && ev.level == vlog::Level::Debug) attempted.push_back(s);
    if (ev.message == "STRAVE connection failed" && ev.level == vlog::Level::Warn) {
      failed.push_back(s);
      ASSERT_NE(ev.field("error"), nullptr);
    }
    if (ev.message == "STRAVE connected" && ev.level == vlog::Level::Info) connected.push_back(s);
  }
  const std::vector<std::string> tried = {addr(closed1), addr(port("foreign")), addr(closed2), addr(port("good2"))};
  EXPECT_EQ(attempted, tried);
  EXPECT_EQ(failed, std::vector<std::string>(tried.begin(), tried.end() - 1));
  EXPECT_EQ(connected, std::vector<std::string>{addr(port("good2"))});
  // The host after the good one is never touched.
  EXPECT_TRUE(records_of("good", 0).empty());
}

// The walk's error is the first host's failure, its text naming every host
// tried in order, each with its own failure; past four hosts the rest are
// counted.
TEST_F(StraveConnect, AWalkThatFailsEverywhereNamesEveryHostWithTheFirstHostsKind) {
  struct Case {
    const char* name;
    config::HostList hosts;
    std::function<void(const error::Error&)> check;
  };
  const std::uint16_t closed = test::unused_port();
  const std::string refused = "connect to " + addr(closed) + " failed: Connection refused (os error 111)";
  const std::string handshake = "TLS handshake with " + addr(port("foreign")) + " failed: ";
  const std::vector<Case> cases = {
      {"refused connect first", hosts_of({{"127.0.0.1", closed}, {"127.0.0.1", port("foreign")}}),
       [&](const error::Error& e) {
         const auto* io = e.get_if<error::Error::Io>();
         ASSERT_NE(io, nullptr) << e.to_string();
         EXPECT_EQ(io->error.kind, error::IoErrorKind::ConnectionRefused);
         EXPECT_EQ(io->error.message.rfind(refused + "; then " + handshake, 0), 0u) << io->error.message;
       }},
      {"handshake failure first", hosts_of({{"127.0.0.1", port("foreign")}, {"127.0.0.1", closed}}),
       [&](const error::Error& e) {
         const auto* s = stream_error(e);
         ASSERT_NE(s, nullptr) << e.to_string();
         EXPECT_EQ(s->kind, error::StreamErrorKind::ConnectionRefused);
         EXPECT_EQ(s->message.rfind(handshake, 0), 0u) << s->message;
         EXPECT_TRUE(s->message.ends_with("; then " + refused)) << s->message;
       }},
      {"six refusing hosts", hosts_of({{"127.0.0.1", closed}, {"127.0.0.1", closed}, {"127.0.0.1", closed},
                                       {"127.0.0.1", closed}, {"127.0.0.1", closed}, {"127.0.0.1", closed}}),
       [&](const error::Error& e) {
         const auto* io = e.get_if<error::Error::Io>();
         ASSERT_NE(io, nullptr) << e.to_string();
         EXPECT_EQ(io->error.message, fmt::format("{0}; then {0}; then {0}; then {0}; and 2 more hosts failed", refused));
       }},
      // A lookup that failed reached no host: no refusal, whatever follows.
      {"a name that does not resolve first", hosts_of({{"stream.vantrel.invalid", 20000}, {"127.0.0.1", closed}}),
       [&](const error::Error& e) {
         const auto* io = e.get_if<error::Error::Io>();
         ASSERT_NE(io, nullptr) << e.to_string();
         EXPECT_EQ(io->error.kind, error::IoErrorKind::InvalidInput);
         EXPECT_EQ(io->error.message, "stream.vantrel.invalid:20000: could not resolve to any address; then " + refused);
       }},
      {"no servers", {}, [](const error::Error& e) {
         const auto* s = stream_error(e);
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->kind, error::StreamErrorKind::ConnectionRefused);
         EXPECT_EQ(s->message, "no servers configured");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vlog::ScopedCapture capture(vlog::Level::Trace);
    auto r = connect(c.hosts);
    ASSERT_FALSE(r.has_value());
    c.check(r.error());
    std::size_t warns = 0;
    std::size_t attempts = 0;
    for (const auto& ev : capture.events_with_target(kTarget)) {
      warns += ev.level == vlog::Level::Warn && ev.message == "STRAVE connection failed";
      attempts += ev.message == "attempting STRAVE connection";
    }
    EXPECT_EQ(warns, c.hosts.size());
    EXPECT_EQ(attempts, c.hosts.size());
  }
}

TEST_F(StraveConnect, AHostThatNeverAcceptsTimesOutAndTheWalkGoesOn) {
  vlog::ScopedCapture capture(vlog::Level::Warn);
  auto r = connect(hosts_of({{"127.0.0.1", port("blackhole")}, {"127.0.0.1", port("good")}}), 200ms);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->server, addr(port("good")));
  const auto warns = capture.events_with_target(kTarget);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(vlog::to_string(*warns[0].field("server")), addr(port("blackhole")));
  EXPECT_EQ(vlog::to_string(*warns[0].field("error")),
            "IO error: connect to " + addr(port("blackhole")) + " timed out after 200 ms");
}

TEST_F(StraveConnect, AServerSilentInTheHandshakeFailsAfterTheReadTimeout) {
  auto r = connect(hosts_of({{"127.0.0.1", port("silent")}}), 5s, 200ms);
  ASSERT_FALSE(r.has_value());
  const auto* s = stream_error(r.error());
  ASSERT_NE(s, nullptr) << r.error().to_string();
  EXPECT_EQ(s->kind, error::StreamErrorKind::ConnectionRefused);
  EXPECT_EQ(s->message, "TLS handshake with " + addr(port("silent")) + " failed: " + error::IoError::from_errno(ETIMEDOUT).message);
  // It did get the client's hello.
  EXPECT_TRUE(fake_->wait_for([](const json& all) {
    for (const auto& c : all) {
      if (c.at("listener") == "silent" && c.at("received_bytes").get<int>() > 0) return true;
    }
    return false;
  }));
}

TEST_F(StraveConnect, TheShutdownFlagEndsTheWalkWhereverItWaits) {
  struct Case {
    const char* name;
    const char* listener;
    const char* seen_by;  // set the flag once the fake records this listener's connection; nullptr: before the call
    std::chrono::milliseconds after;  // or this long after the call began
  };
  const std::vector<Case> cases = {
      {"before the call", "good", nullptr, 0ms},
      {"during a TCP connect that never completes", "blackhole", nullptr, 150ms},
      {"during a handshake the server never answers", "silent", "silent", 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    std::atomic<bool> flag{c.after == 0ms && c.seen_by == nullptr};
    std::thread setter;
    if (!flag.load()) {
      setter = std::thread([&] {
        if (c.seen_by != nullptr) {
          fake_->wait_for([&](const json& all) {
            for (const auto& rec : all) {
              if (rec.at("listener") == c.seen_by) return true;
            }
            return false;
          });
        } else {
          std::this_thread::sleep_for(c.after);
        }
        flag.store(true);
      });
    }
    vlog::ScopedCapture capture(vlog::Level::Trace);
    // Limits far beyond any test's patience: only the flag can end these waits.
    auto r = connect(hosts_of({{"127.0.0.1", port(c.listener)}, {"127.0.0.1", port("good")}}), 120s, 120s, &flag);
    if (setter.joinable()) setter.join();
    ASSERT_FALSE(r.has_value());
    const auto* s = stream_error(r.error());
    ASSERT_NE(s, nullptr) << r.error().to_string();
    EXPECT_EQ(s->kind, error::StreamErrorKind::Disconnected);
    EXPECT_EQ(s->message, "connection aborted: client shutting down");
    // No host after the interrupted one is tried, and no failure is logged.
    std::size_t attempts = 0;
    for (const auto& ev : capture.events_with_target(kTarget)) {
      attempts += ev.message == "attempting STRAVE connection";
      EXPECT_NE(ev.message, "STRAVE connection failed");
      EXPECT_NE(ev.message, "STRAVE connected");
    }
    EXPECT_EQ(attempts, c.seen_by == nullptr && c.after == 0ms ? 0u : 1u);
    EXPECT_TRUE(records_of("good", 0).empty());
  }
}

// A flag nobody else sets, raised by the caller's own check (as a Python
// call raises it from its signal check): the check runs on the waiting
// thread, over and over while the handshake waits, and the walk ends as it
// does for a shutdown.
TEST_F(StraveConnect, ACheckOnTheWaitingThreadCanRaiseTheFlag) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> flag{false};
  int looks = 0;
  bool elsewhere = false;
  const std::function<void()> check = [&] {
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
    // Raised once the silent listener holds the connection, and not at the
    // first look: the check keeps running while the handshake waits.
    if (++looks > 3 && !records_of("silent", 1).empty()) flag.store(true);
  };
  // Limits of a few seconds: the flag ends the handshake's wait long before,
  // and a check that never ran lets the walk reach the good host, which the
  // assertions catch, instead of waiting out ctest's limit.
  auto r = conn::connect_to_servers(hosts_of({{"127.0.0.1", port("silent")}, {"127.0.0.1", port("good")}}), 5s, 5s,
                                    10s, conn::KeepAlive{}, util::AbortFlag(flag, check));
  ASSERT_FALSE(r.has_value());
  const auto* s = stream_error(r.error());
  ASSERT_NE(s, nullptr) << r.error().to_string();
  EXPECT_EQ(s->message, "connection aborted: client shutting down");
  EXPECT_FALSE(elsewhere);
  EXPECT_GT(looks, 3);
  EXPECT_TRUE(records_of("good", 0).empty());
}

TEST_F(StraveConnect, TheSocketCarriesNoDelayAndTheKeepAliveSettings) {
  const std::atomic<bool> never{false};
  const conn::KeepAlive keepalive{7, 3, 4};
  vlog::ScopedCapture capture(vlog::Level::Warn);
  auto r = conn::connect_to_servers(hosts_of({{"127.0.0.1", port("good")}}), 5s, 10s, 10s, keepalive, never);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(capture.events_with_target(kTarget).empty());
  const int fd = r->stream->native_handle();
  ASSERT_GE(fd, 0);
  struct Opt {
    const char* name;
    int level;
    int option;
    int expected;
  };
  for (const auto& o : {Opt{"no-delay", IPPROTO_TCP, TCP_NODELAY, 1}, Opt{"keep-alive", SOL_SOCKET, SO_KEEPALIVE, 1},
                        Opt{"idle", IPPROTO_TCP, TCP_KEEPIDLE, 7}, Opt{"interval", IPPROTO_TCP, TCP_KEEPINTVL, 3},
                        Opt{"probes", IPPROTO_TCP, TCP_KEEPCNT, 4}}) {
    SCOPED_TRACE(o.name);
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(::getsockopt(fd, o.level, o.option, &value, &len), 0);
    EXPECT_EQ(value, o.expected);
  }
  EXPECT_EQ(r->stream->read_timeout(), std::chrono::nanoseconds(10s));
  EXPECT_EQ(r->stream->write_timeout(), std::chrono::nanoseconds(10s));
}

TEST_F(StraveConnect, AKeepAliveThePlatformRefusesStillGivesAUsableConnection) {
  const std::atomic<bool> never{false};
  // Linux takes idle times of 1 to 32767 seconds only.
  for (const auto& keepalive : {conn::KeepAlive{0, 2, 2}, conn::KeepAlive{40000, 2, 2}}) {
    SCOPED_TRACE(keepalive.idle_secs);
    fake_->reset();
    vlog::ScopedCapture capture(vlog::Level::Warn);
    auto r = conn::connect_to_servers(hosts_of({{"127.0.0.1", port("good")}}), 5s, 10s, 10s, keepalive, never);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const auto warns = capture.events_with_target(kTarget);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].message, "failed to arm TCP keepalive on STRAVE socket; relying on application-level timeouts only");
    ASSERT_NE(warns[0].field("error"), nullptr);
    const std::string creds = "user";
    ASSERT_TRUE(strave::framing::write_raw_frame(*r->stream, 0, bytes_of(creds)).has_value());
    std::vector<std::uint8_t> payload;
    auto frame = strave::framing::read_frame_into_with_stall_timeout(*r->stream, payload, 5s);
    ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
    ASSERT_NE(frame->frame(), nullptr);
    EXPECT_EQ(frame->frame()->code, 3);
  }
}

// --- the stream ------------------------------------------------------------------

TEST_F(StraveConnect, TheStreamReportsHowTheServerEndedIt) {
  struct Case {
    const char* name;
    json steps;
    std::size_t bytes;  // what arrives before the end
    std::optional<error::IoErrorKind> error;  // nullopt: a clean end (a read of 0)
  };
  const std::vector<Case> cases = {
      {"close alert", json::array({{{"op", "frame"}, {"code", 3}, {"text", "abc"}}, {{"op", "close"}}}), 5, std::nullopt},
      {"socket closed without the alert", json::array({{{"op", "frame"}, {"code", 3}, {"text", "abc"}}, {{"op", "abort"}}}), 5,
       error::IoErrorKind::UnexpectedEof},
      {"reset", json::array({{{"op", "frame"}, {"code", 3}, {"text", "abc"}}, {{"op", "sleep"}, {"seconds", 0.2}}, {{"op", "reset"}}}), 5,
       error::IoErrorKind::ConnectionReset},
      {"cut inside a frame",
       json::array({{{"op", "cut"}, {"after", 3}, {"steps", json::array({{{"op", "metadata"}, {"text", "abcdef"}}})}}}), 3,
       error::IoErrorKind::UnexpectedEof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    fake_->script(json::array({c.steps}));
    auto r = connect(hosts_of({{"127.0.0.1", port("good")}}));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    std::size_t total = 0;
    std::expected<std::size_t, error::IoError> last = std::size_t{0};
    std::array<std::uint8_t, 64> buf{};
    for (int i = 0; i < 100; ++i) {
      last = r->stream->read_some(buf);
      if (!last || *last == 0) break;
      total += *last;
    }
    EXPECT_EQ(total, c.bytes);
    if (c.error) {
      ASSERT_FALSE(last.has_value());
      EXPECT_EQ(last.error().kind, *c.error) << last.error().message;
    } else {
      ASSERT_TRUE(last.has_value()) << last.error().message;
      EXPECT_EQ(*last, 0u);
    }
  }
}

TEST_F(StraveConnect, AReadThatTimesOutLeavesTheStreamUsable) {
  fake_->script(json::array({json::array({{{"op", "expect"}, {"code", 0}}})}));
  auto r = connect(hosts_of({{"127.0.0.1", port("good")}}));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto& stream = *r->stream;
  std::array<std::uint8_t, 16> buf{};
  for (int i = 0; i < 5; ++i) {
    auto idle = stream.read_some_for(buf, 20ms);
    ASSERT_FALSE(idle.has_value());
    EXPECT_EQ(idle.error().kind, error::IoErrorKind::WouldBlock);
  }
  const std::string hello = "hello";
  ASSERT_TRUE(strave::framing::write_raw_frame(stream, 0, bytes_of(hello)).has_value());
  fake_->push(json::array({{{"op", "ping"}, {"hex", "00"}}, {{"op", "metadata"}, {"text", "ok"}}}));
  std::vector<std::uint8_t> payload;
  stream.set_read_timeout(5s);
  std::vector<int> codes;
  for (int i = 0; i < 2; ++i) {
    auto frame = strave::framing::read_frame_into_with_stall_timeout(stream, payload, 5s);
    ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
    ASSERT_NE(frame->frame(), nullptr);
    codes.push_back(frame->frame()->code);
  }
  EXPECT_EQ(codes, (std::vector<int>{10, 3}));
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "ok");
}

TEST_F(StraveConnect, AServerThatStopsReadingMakesWritesFailAfterTheWriteTimeout) {
  fake_->script(json::array({json::array({{{"op", "pause_reading"}}})}));
  const std::atomic<bool> never{false};
  auto r = conn::connect_to_servers(hosts_of({{"127.0.0.1", port("good")}}), 5s, 10s, 100ms, conn::KeepAlive{}, never);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  std::vector<std::uint8_t> block(64 * 1024, 0x42);
  std::optional<error::IoError> failure;
  // Loopback buffers hold a few MiB at most; the bound only guards the loop.
  for (int i = 0; i < 4096 && !failure; ++i) {
    auto w = r->stream->write_all(block);
    if (!w) failure = w.error();
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, error::IoErrorKind::WouldBlock) << failure->message;
  auto again = r->stream->write_all(block);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, error::IoErrorKind::NotConnected);
}

// --- the exit's TLS gate ---------------------------------------------------------
// The gate is process-wide and its closing for good: each test that closes
// it runs in a process of its own.

namespace {

bool parked_at_least(std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (util::tls_gate::parked() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Whether thread `tid` of this process sits in the kernel's wait for its
// sockets (the reactor's epoll wait), as /proc reports its current system
// call.
bool waits_for_sockets(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(file >> number)) return false;
  return number == SYS_epoll_wait || number == SYS_epoll_pwait
#ifdef SYS_epoll_pwait2
         || number == SYS_epoll_pwait2
#endif
      ;
}

}  // namespace

TEST_F(StraveConnect, AConnectBegunAfterTheGateClosedReachesNoServer) {
  vantrel::test::in_own_process([&] {
    ASSERT_TRUE(util::tls_gate::close_and_wait(5s));
    std::atomic<bool> returned{false};
    std::thread connecting([&] {
      (void)connect(hosts_of({{"127.0.0.1", port("silent")}, {"127.0.0.1", port("good")}}));
      returned.store(true);
    });
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (util::tls_gate::parked() < 1 && !returned.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(util::tls_gate::parked(), 1u);
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(fake_->connections(), json::array());
    connecting.detach();
  });
}

// A silent server holds the handshake until the read timeout (a minute
// here); the gate's closing ends the wait at once, and the connect closes
// its socket before its thread parks.
TEST_F(StraveConnect, AConnectInASilentHandshakeEndsWhenTheGateClosesAndClosesItsSocket) {
  vantrel::test::in_own_process([&] {
    std::atomic<bool> returned{false};
    std::thread connecting([&] {
      (void)connect(hosts_of({{"127.0.0.1", port("silent")}}), 5s, 60s);
      returned.store(true);
    });
    ASSERT_TRUE(fake_->wait_for([](const json& all) {
      for (const auto& c : all) {
        if (c.at("listener") == "silent" && c.at("received_bytes").get<int>() > 0) return true;
      }
      return false;
    }));
    EXPECT_TRUE(util::tls_gate::close_and_wait(5s));
    EXPECT_TRUE(parked_at_least(1));
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(fake_->wait_for([](const json& all) {
      return all.size() == 1 && all[0].at("closed").get<bool>();
    })) << fake_->connections().dump();
    connecting.detach();
  });
}

// A read on a server that never writes waits its own limit (half a minute
// here), and no flag is given to it; the gate's closing still ends the wait
// at once, and the reading thread parks instead of going on.
TEST_F(StraveConnect, AReadOnAQuietStreamEndsWhenTheGateClosesAndItsThreadParks) {
  vantrel::test::in_own_process([&] {
    fake_->script(json::array({json::array({{{"op", "stall"}}})}));
    auto r = connect(hosts_of({{"127.0.0.1", port("good")}}));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    std::atomic<pid_t> reader_tid{0};
    std::atomic<bool> returned{false};
    // Never freed: the parked thread keeps it.
    auto* stream = r->stream.release();
    std::thread reading([&, stream] {
      reader_tid.store(static_cast<pid_t>(::gettid()));
      std::array<std::uint8_t, 64> buf{};
      (void)stream->read_some_for(buf, 30s);
      returned.store(true);
    });
    // Inside the read: the thread waits for its socket.
    ASSERT_TRUE(vantrel::test::eventually([&] {
      const pid_t tid = reader_tid.load();
      return tid != 0 && waits_for_sockets(tid);
    }));
    const std::size_t parked_before = util::tls_gate::parked();
    EXPECT_TRUE(util::tls_gate::close_and_wait(2s));
    EXPECT_TRUE(parked_at_least(parked_before + 1));
    EXPECT_FALSE(returned.load());
    reading.detach();
  });
}

}  // namespace strave_connection_test
