// The flat-file frames and login session against the fake flat-file service
// over real TLS.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "flatfiles/framing.hpp"
#include "flatfiles/session.hpp"
#include "runtime/blocking.hpp"
#include "support/fake_flatfiles.hpp"
#include "support/flatfile_bytes.hpp"
#include "support/flatfiles_fixture.hpp"
#include "support/host_names.hpp"
#include "support/pins.hpp"
#include "util/trust.hpp"

namespace vantrel::flatfiles::flatfiles_session_test {
namespace {

using nlohmann::json;
using test::flatfile::auth_rejected;
using test::flatfile::tag;

std::string server_error(const std::string& message) {
  return "other: Authentication error (ServerError): " + message;
}

class FlatFilesSession : public test::FakeFlatFilesSuite {
 protected:
  // Logs in and returns the bundle. The session itself is dropped inside
  // the operation: its socket belongs to run_blocking's context, which is
  // gone once run_blocking returns.
  static std::expected<std::string, error::Error> login_to(const std::string& host, std::uint16_t port,
                                                           auth::creds::Credentials creds = test::flatfile_test_credentials()) {
    auto op = [](std::string h, std::uint16_t p, auth::creds::Credentials c)
        -> asio::awaitable<std::expected<std::string, error::Error>> {
      auto logging_in = session::connect_and_login(session::KorviHost{std::move(h), p}, c);
      auto s = co_await std::move(logging_in);
      if (!s) co_return std::unexpected(std::move(s.error()));
      co_return std::move(s->bundle);
    };
    return runtime::run_blocking(op(host, port, std::move(creds)));
  }
  static std::expected<std::string, error::Error> login_a() { return login_to("127.0.0.1", fake_->port("a")); }
};

TEST(FlatFilesFraming, VersionPayloadIsTheCountThenTheFixedJson) {
  const std::string text = R"({"terminal.version":"1.8.6-A","client":"vantrel"})";
  const auto payload = session::build_version_payload();
  ASSERT_EQ(payload.size(), 53u);
  EXPECT_EQ(payload[0], 0);
  EXPECT_EQ(payload[1], 0);
  EXPECT_EQ(payload[2], 0);
  EXPECT_EQ(payload[3], text.size());
  EXPECT_EQ(std::string(payload.begin() + 4, payload.end()), text);
}

TEST(FlatFilesFraming, HeaderRoundTripAndCap) {
  struct Case {
    std::uint32_t len;
    bool ok;
  };
  for (const Case c : {Case{0, true}, Case{67108864, true}, Case{67108865, false}, Case{0xFFFFFFFF, false}}) {
    const auto raw = framing::encode_header(c.len, 217, 0x8000000000000001ULL);
    auto h = framing::decode_header(raw);
    ASSERT_EQ(h.has_value(), c.ok) << c.len;
    if (c.ok) {
      EXPECT_EQ(h->payload_len, c.len);
      EXPECT_EQ(h->msg_code, 217);
      // Ids print as signed numbers.
      EXPECT_EQ(h->request_id, static_cast<std::int64_t>(0x8000000000000001ULL));
    } else {
      EXPECT_EQ(tag(h.error()), fmt::format("internal: flatfiles: server frame size {} exceeds 67108864", c.len));
    }
  }
  const std::uint8_t one[] = {0x00};
  const std::uint8_t two[] = {0x00, 0x0C};
  const std::uint8_t three[] = {0x01, 0x02, 0x03};
  EXPECT_EQ(framing::disconnect_ordinal({}), 65535);
  EXPECT_EQ(framing::disconnect_ordinal(one), 65535);
  EXPECT_EQ(framing::disconnect_ordinal(two), 12);
  EXPECT_EQ(framing::disconnect_ordinal(three), 0x0102);
}

TEST(FlatFilesTrust, FlatFilePinningPolicy) {
  const util::trust::SpkiPin pin = *util::trust::parse_spki_pin(std::string(64, 'a'));
  struct Case {
    std::string name;
    util::trust::TrustPolicy policy;
    std::string refusal;  // empty: installed
  };
  auto policy = [&](std::vector<std::string> hosts, std::vector<util::trust::PinnedEndpoint> eps,
                    std::optional<util::trust::SpkiPin> p) {
    util::trust::TrustPolicy t;
    t.flatfile_hosts = std::move(hosts);
    t.flatfile_endpoints = std::move(eps);
    t.spki_sha256_pin = p;
    return t;
  };
  const std::vector<Case> cases = {
      {"hosts, endpoints and pin", policy({"h1", "h2"}, {{"h2", 1}, {"h1", 2}}, pin), ""},
      {"a pin with flat-file hosts only", policy({"h1"}, {}, pin), ""},
      {"hosts without pin", policy({"h1"}, {{"h1", 1}}, std::nullopt),
       "invalid trust_policy: pinned flat-file hosts need an SPKI SHA-256 pin"},
      {"endpoint of an unlisted host", policy({"h1"}, {{"h1", 1}, {"h3", 2}}, pin),
       "invalid trust_policy: flat-file endpoint 2 names a host that is not a pinned flat-file host"},
      {"empty host", policy({"h1", ""}, {}, pin), "invalid trust_policy: flat-file host 2 is empty"},
      {"pin without any host", policy({}, {}, pin), "invalid trust_policy: an SPKI SHA-256 pin needs at least one pinned host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected_hosts = c.policy.flatfile_hosts;
    const auto expected_eps = c.policy.flatfile_endpoints;
    auto r = util::trust::install_trust_policy(c.policy);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      const auto active = util::trust::flatfile_pinning();
      EXPECT_EQ(active.hosts, expected_hosts);
      EXPECT_EQ(active.pin, pin);
      EXPECT_FALSE(active.production);
      if (!expected_eps.empty()) {
        EXPECT_EQ(util::trust::flatfile_endpoints(), expected_eps);
      }
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(tag(r.error()), c.refusal);
    }
    util::trust::restore_production_trust();
  }
  // Production: the two built-in names, each on 12000 then 12001, and the
  // verifier's list holds the same two names.
  const auto prod = util::trust::flatfile_pinning();
  EXPECT_TRUE(prod.production);
  ASSERT_EQ(prod.hosts.size(), 2u);
  const std::vector<util::trust::PinnedEndpoint> walk = {
      {prod.hosts[0], 12000}, {prod.hosts[0], 12001}, {prod.hosts[1], 12000}, {prod.hosts[1], 12001}};
  EXPECT_EQ(util::trust::flatfile_endpoints(), walk);
}

// Login replies in every order the service may use, and each refusal.
TEST_F(FlatFilesSession, LoginReplyOrders) {
  const json login = {{"op", "login"}};
  const json meta = {{"op", "metadata"}, {"text", "bundle-1"}};
  const json token = {{"op", "session_token"}};
  const json connected = {{"op", "connected"}};
  const json ignored = {{"op", "ignored"}};
  struct Case {
    std::string name;
    json steps;
    std::optional<std::string> bundle;  // success with this bundle
    std::string error;                  // else this error
  };
  const std::vector<Case> cases = {
      {"metadata then token", {login, meta, token, {{"op", "stall"}}}, "bundle-1", ""},
      {"token then metadata", {login, token, meta, {{"op", "stall"}}}, "bundle-1", ""},
      {"connected for token", {login, connected, meta, {{"op", "stall"}}}, "bundle-1", ""},
      {"ignored between", {login, ignored, meta, ignored, token, {{"op", "stall"}}}, "bundle-1", ""},
      {"later metadata wins",
       {login, meta, {{"op", "metadata"}, {"text", "bundle-2"}}, token, {{"op", "stall"}}},
       "bundle-2",
       ""},
      {"empty metadata", {login, {{"op", "metadata"}, {"text", ""}}, token, {{"op", "stall"}}}, "", ""},
      {"invalid utf-8 bundle",
       {login, {{"op", "frame"}, {"code", 3}, {"hex", "41ff42"}}, token, {{"op", "stall"}}},
       "A\xEF\xBF\xBD" "B",
       ""},
      {"five ignored then metadata",
       {login, ignored, ignored, ignored, ignored, ignored, meta, {{"op", "stall"}}},
       std::nullopt,
       server_error("market-data auth did not return SESSION_TOKEN")},
      {"six ignored",
       {login, ignored, ignored, ignored, ignored, ignored, ignored, {{"op", "stall"}}},
       std::nullopt,
       server_error("market-data auth did not return METADATA bundle")},
      {"disconnected ordinal 12",
       {login, {{"op", "disconnected"}, {"reason", 12}}, {{"op", "stall"}}},
       std::nullopt,
       auth_rejected(12)},
      {"disconnected one byte",
       {login, {{"op", "disconnected"}, {"hex", "0c"}}, {{"op", "stall"}}},
       std::nullopt,
       auth_rejected(65535)},
      {"disconnected empty", {login, {{"op", "disconnected"}, {"hex", ""}}, {{"op", "stall"}}}, std::nullopt,
       auth_rejected(65535)},
      {"disconnected after metadata",
       {login, meta, {{"op", "disconnected"}, {"reason", 0}}, {{"op", "stall"}}},
       std::nullopt,
       auth_rejected(0)},
      {"rejected is unexpected in login",
       {login, {{"op", "frame"}, {"code", 101}, {"text", "nope"}}, {{"op", "stall"}}},
       std::nullopt,
       server_error("unexpected historical frame during login: msg=101 size=4")},
      {"code 2 is unexpected",
       {login, meta, {{"op", "frame"}, {"code", 2}, {"hex", ""}}, {{"op", "stall"}}},
       std::nullopt,
       server_error("unexpected historical frame during login: msg=2 size=0")},
      {"a data frame is unexpected",
       {login, {{"op", "frame"}, {"code", 217}, {"hex", "0102"}, {"id", 7}}, {{"op", "stall"}}},
       std::nullopt,
       server_error("unexpected historical frame during login: msg=217 size=2")},
      {"closed after 10 header bytes",
       {login, {{"op", "cut"}, {"after", 10}, {"steps", json::array({meta})}}},
       std::nullopt,
       "io UnexpectedEof: early eof"},
      {"closed inside a payload",
       {login, {{"op", "cut"}, {"after", 16}, {"steps", json::array({meta})}}},
       std::nullopt,
       "io UnexpectedEof: early eof"},
      {"closed cleanly before any reply", {login, {{"op", "close"}}}, std::nullopt,
       "io UnexpectedEof: early eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    fake_->script(json::array({c.steps}));
    auto s = login_a();
    if (c.bundle) {
      ASSERT_TRUE(s.has_value()) << s.error().to_string();
      EXPECT_EQ(*s, *c.bundle);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(tag(s.error()), c.error);
    }
    const json conns = fake_->connections();
    ASSERT_EQ(conns.size(), 1u);
    const json& conn = conns[0];
    // Whatever the answer, the client sent the test credentials and the
    // exact version payload, both under the login id.
    EXPECT_EQ(conn["credentials_ok"], true);
    EXPECT_EQ(conn["version_ok"], true);
    EXPECT_EQ(conn["sni"], nullptr);  // an address carries no SNI
    ASSERT_GE(conn["frames"].size(), 2u);
    EXPECT_EQ(conn["frames"][0]["code"], 0);
    EXPECT_EQ(conn["frames"][1]["code"], 5);
    EXPECT_EQ(conn["frames"][0]["id"].get<std::uint64_t>(), ~std::uint64_t{0});
    EXPECT_EQ(conn["frames"][1]["id"].get<std::uint64_t>(), ~std::uint64_t{0});
  }
}

// A refused login sends the TLS close notification: the service sees a
// clean end from the client.
TEST_F(FlatFilesSession, DisconnectedLoginClosesTheConnection) {
  fake_->script(json::array({json::array({{{"op", "login"}}, {{"op", "disconnected"}, {"reason", 3}}, {{"op", "stall"}}})}));
  auto s = login_a();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(tag(s.error()), auth_rejected(3));
  EXPECT_TRUE(fake_->wait_for([](const json& c) { return c.size() == 1 && c[0]["closed"] == true; }));
  EXPECT_EQ(fake_->connections()[0]["closed_by"], "client");
}

TEST_F(FlatFilesSession, WrongCredentialsAreAnsweredWithDisconnected) {
  // The fake refuses a payload other than the test credentials' with
  // InvalidCredentials, as the service does.
  auto s = login_to("127.0.0.1", fake_->port("a"),
                    auth::creds::Credentials::create("someone-else@example.com", "ff-test-password"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(tag(s.error()), auth_rejected(0));
  EXPECT_EQ(fake_->connections()[0]["credentials_ok"], false);
}

// Connection-level refusals and their exact errors.
TEST_F(FlatFilesSession, ConnectRefusals) {
  const std::string mismatch =
      "io InvalidData: invalid peer certificate: SPKI pin mismatch: presented leaf SubjectPublicKeyInfo did not "
      "match the expected Orvalis pin for host \"127.0.0.1\"";
  struct Case {
    std::string name;
    std::string host;
    std::string listener;
    std::optional<util::trust::SpkiPin> pin;  // none: the fake's own
    std::string prefix;                       // the error's tag starts with this
  };
  const std::vector<Case> cases = {
      {"nothing listening", "127.0.0.1", "refused", std::nullopt, "io ConnectionRefused: "},
      {"foreign key", "127.0.0.1", "foreign", std::nullopt, mismatch},
      {"a pin off in its first byte", "127.0.0.1", "a", test::flipped(fake_->pin(), 0), mismatch},
      {"a pin off in a middle byte", "127.0.0.1", "a", test::flipped(fake_->pin(), 16), mismatch},
      {"a pin off in its last byte", "127.0.0.1", "a", test::flipped(fake_->pin(), 31), mismatch},
      {"name not pinned", "localhost", "a", std::nullopt,
       "io InvalidData: invalid peer certificate: certificate not valid for name"},
      {"unusable server name", "bad host!", "a", std::nullopt, "invalid korvi.sni: invalid SNI bad host!: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->install_walk({"a", "b", "c", "d"}, c.pin);
    auto s = login_to(c.host, fake_->port(c.listener));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(tag(s.error()).substr(0, c.prefix.size()), c.prefix) << tag(s.error());
  }
  // A refused server never saw an application byte.
  for (const auto& conn : fake_->connections()) EXPECT_TRUE(conn["frames"].empty());
}

TEST_F(FlatFilesSession, AServerNameTheRuleRefusesIsRefusedBeforeAnyTraffic) {
  for (const auto& c : test::host_name_cases()) {
    SCOPED_TRACE(c.label);
    fake_->reset();
    auto s = login_to(c.name, fake_->port("a"));
    ASSERT_FALSE(s.has_value());  // the fake's certificate names 127.0.0.1 alone
    const std::string refusal = "invalid korvi.sni: invalid SNI " + c.name + ": ";
    if (c.problem == nullptr) {
      EXPECT_FALSE(tag(s.error()).starts_with(refusal)) << tag(s.error());
      continue;
    }
    EXPECT_EQ(tag(s.error()), refusal + c.problem);
    EXPECT_TRUE(fake_->connections().empty());
  }
}

TEST_F(FlatFilesSession, SessionStreamCarriesLaterFramesUnread) {
  // Frames after the login stay in the stream for the transfer.
  fake_->script(json::array({json::array({{{"op", "login"}},
                                          {{"op", "metadata"}, {"text", "m"}},
                                          {{"op", "session_token"}},
                                          {{"op", "connected"}},
                                          {{"op", "frame"}, {"code", 217}, {"hex", ""}, {"id", 5}},
                                          {{"op", "stall"}}})}));
  auto run = [](std::uint16_t port) -> asio::awaitable<std::expected<std::vector<framing::FlatFrame>, error::Error>> {
    auto creds = test::flatfile_test_credentials();
    auto logging_in = session::connect_and_login(session::KorviHost{"127.0.0.1", port}, creds);
    auto s = co_await std::move(logging_in);
    if (!s) co_return std::unexpected(std::move(s.error()));
    std::vector<framing::FlatFrame> frames;
    for (int i = 0; i < 2; ++i) {
      auto reading = framing::read_frame(*s->stream);
      auto f = co_await std::move(reading);
      if (!f) co_return std::unexpected(std::move(f.error()));
      frames.push_back(std::move(*f));
    }
    co_return frames;
  };
  auto frames = runtime::run_blocking(run(fake_->port("a")));
  ASSERT_TRUE(frames.has_value()) << frames.error().to_string();
  EXPECT_EQ((*frames)[0].msg_code, 4);
  EXPECT_EQ((*frames)[1].msg_code, 217);
  EXPECT_EQ((*frames)[1].request_id, 5);
  EXPECT_TRUE((*frames)[1].payload.empty());
}

TEST_F(FlatFilesSession, OversizedHeaderIsRefusedBeforeItsPayload) {
  // The service announces 64 MiB + 1 and then sends nothing: a reader that
  // waited for the payload would hang here until the watchdog.
  fake_->script(json::array({json::array({{{"op", "login"}},
                                          {{"op", "header"}, {"code", 3}, {"length", 67108865}},
                                          {{"op", "stall"}}})}));
  auto s = login_a();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(tag(s.error()), "internal: flatfiles: server frame size 67108865 exceeds 67108864");
}

}  // namespace
}  // namespace vantrel::flatfiles::flatfiles_session_test
