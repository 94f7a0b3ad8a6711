#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/creds.hpp"
#include "auth/pellam.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "runtime/blocking.hpp"
#include "support/fake_login.hpp"
#include "util/trust.hpp"

namespace auth_pellam_test {

using namespace vantrel;
using namespace std::chrono_literals;
using auth::creds::Credentials;
using auth::pellam::AuthEnv;
using auth::pellam::AuthResponse;
using auth::pellam::ExchangeSettings;
using error::AuthErrorKind;
namespace vlog = observability::log;
namespace metrics = observability::metrics;

namespace {

constexpr const char* kTerminalKey = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
constexpr const char* kSession = "3f2c1a9e-7b4d-4e21-9c0a-5d6e7f809a1b";

ExchangeSettings quick_settings() {
  ExchangeSettings s;
  s.terminal_key = kTerminalKey;
  s.attempt_timeout = 5s;
  s.connect_timeout = 2s;
  s.attempts = 3;
  s.retry_pause = 50ms;
  return s;
}

std::expected<AuthResponse, error::Error> login(const std::string& url, const Credentials& creds,
                                                std::optional<AuthEnv> env = std::nullopt,
                                                ExchangeSettings settings = quick_settings()) {
  return runtime::run_blocking(auth::pellam::authenticate_at(url, creds, env, std::move(settings)));
}

void expect_auth(const std::expected<AuthResponse, error::Error>& r, AuthErrorKind kind, const std::string& message) {
  ASSERT_FALSE(r.has_value());
  const auto* auth = r.error().get_if<error::Error::Auth>();
  ASSERT_NE(auth, nullptr) << r.error().to_string();
  EXPECT_EQ(auth->kind, kind) << auth->message;
  EXPECT_EQ(auth->message, message);
}

std::vector<vlog::Event> warns(const vlog::ScopedCapture& capture) {
  std::vector<vlog::Event> out;
  for (auto& e : capture.events_with_target("vantrel::auth::pellam")) {
    if (e.level == vlog::Level::Warn) out.push_back(e);
  }
  return out;
}

std::string header(const nlohmann::json& request, const std::string& name) {
  for (const auto& h : request.at("headers")) {
    std::string k = h[0].get<std::string>();
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k == name) return h[1].get<std::string>();
  }
  return "<absent>";
}

}  // namespace

// --- Pure functions ---------------------------------------------------------

TEST(AuthPellamUnit, RedactsEmails) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alexander@example.com", "ale...@example.com"}, {"ab@x.io", "ab...@x.io"},
      {"a@b@c", "a...@b@c"},                           {"ÉLÈVE@x.fr", "ÉLÈ...@x.fr"},
      {"no-at-sign", "<redacted>"},                    {"@x.io", "<redacted>"},
      {"abc@", "<redacted>"},                          {"", "<redacted>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(auth::pellam::redacted_email_prefix(in), out) << in;
  EXPECT_EQ(auth::pellam::server_error_message(302), "authentication failed (server returned HTTP 302)");
}

TEST(AuthPellamUnit, EncodesTheBody) {
  const auto ep = Credentials::create("me@x.io", "p\"w\\d\n\x01é");
  const auto key_with_email = Credentials::api_key_with_email("me@x.io", "KEY");
  const auto key = Credentials::api_key("KEY");
  struct Case {
    const char* name;
    const Credentials& creds;
    std::optional<AuthEnv> env;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"email and password, escaped", ep, std::nullopt,
       R"({"email":"me@x.io","password":"p\"w\\d\n\u0001é"})"},
      {"api key drops its email", key_with_email, std::nullopt, R"({"apiKey":"KEY"})"},
      {"staging", key, AuthEnv{}, R"({"apiKey":"KEY","authEnv":{"envType":"STAGE"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = auth::pellam::auth_request_body_bytes(auth::pellam::AuthRequest::from(c.creds, c.env));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)->bytes(), c.body);
  }
  auth::pellam::AuthRequest empty;
  EXPECT_EQ((*auth::pellam::auth_request_body_bytes(empty))->bytes(), "{}");
  const auto bad = Credentials::create("me@x.io", "\xff");
  auto failed = auth::pellam::auth_request_body_bytes(auth::pellam::AuthRequest::from(bad, std::nullopt));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().get_if<error::Error::Auth>()->kind, AuthErrorKind::ServerError);
  EXPECT_EQ(failed.error().get_if<error::Error::Auth>()->message,
            "failed to encode auth request: member password is not valid UTF-8");
}

TEST(AuthPellamUnit, ConcurrencyFromTiers) {
  using T = std::optional<std::int32_t>;
  struct Case {
    T stock, options, indices, rate;
    std::size_t expect;
    bool warns;
  };
  const std::vector<Case> cases = {
      {1, 3, std::nullopt, 0, 8, false}, {2, std::nullopt, std::nullopt, std::nullopt, 4, false},
      {0, std::nullopt, std::nullopt, std::nullopt, 1, false}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1, true},
      {-1, 7, std::nullopt, std::nullopt, 1, true},
  };
  for (const auto& c : cases) {
    vlog::ScopedCapture capture(vlog::Level::Warn);
    auth::pellam::AuthUser user{std::nullopt, c.stock, c.options, c.indices, c.rate};
    EXPECT_EQ(user.max_concurrent_requests(), c.expect);
    EXPECT_EQ(warns(capture).size(), c.warns ? 1u : 0u);
  }
}

TEST(AuthPellamUnit, ReadsAnswersStrictly) {
  const std::string sid = std::string("\"sessionId\":\"") + kSession + "\"";
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::size_t> concurrency;  // with ok: the user's, or nullopt for no user
  };
  const std::vector<Case> cases = {
      {"{" + sid + R"(,"user":{"stockSubscription":2,"x":[1,{"y":2}]},"sessionCreated":"t","extra":{"a":[]}})", true, 4},
      {"{" + sid + R"(,"user":null,"sessionCreated":null})", true, std::nullopt},
      {"{" + sid + "}\r\n\t ", true, std::nullopt},
      {"{" + sid + R"(,"junk":1,"junk":2})", true, std::nullopt},  // unnamed members are skipped, twice too
      {"", false, {}},
      {"{}", false, {}},
      {R"({"sessionId":null})", false, {}},
      {"{" + sid + "} x", false, {}},
      {"{" + sid + "}{}", false, {}},
      {"[" + sid + "]", false, {}},
      {"{" + sid + "," + sid + "}", false, {}},
      {"{" + sid + R"(,"user":{"stockSubscription":1,"stockSubscription":2}})", false, {}},
      {"{" + sid + R"(,"user":{"stockSubscription":1.5}})", false, {}},
      {"{" + sid + R"(,"user":{"stockSubscription":1.0}})", false, {}},
      {"{" + sid + R"(,"user":{"stockSubscription":2147483648}})", false, {}},
      {"{" + sid + R"(,"user":{"stockSubscription":-2147483649}})", false, {}},
      {"{" + sid + R"(,"user":{"stockSubscription":"1"}})", false, {}},
      {"{" + sid + R"(,"user":{"email":3}})", false, {}},
      {"{" + sid + R"(,"user":[]})", false, {}},
      {"{" + sid + R"(,"sessionCreated":5})", false, {}},
      {R"({"sessionId":5})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = auth::pellam::decode_auth_response(c.body);
    if (!c.ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().get_if<error::Error::Auth>()->message, "authentication response was malformed");
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->session_id.expose_secret(), kSession);
    ASSERT_EQ(r->user.has_value(), c.concurrency.has_value());
    if (c.concurrency) {
      EXPECT_EQ(r->user->max_concurrent_requests(), *c.concurrency);
    }
  }
}

// --- Against the fake login service ------------------------------------------

class AuthPellamLogin : public ::testing::Test {
 protected:
  void SetUp() override { util::trust::restore_production_trust(); }
  void TearDown() override { util::trust::restore_production_trust(); }
};

TEST_F(AuthPellamLogin, LogsInAndSendsTheSpecifiedRequest) {
  test::FakeLogin fake(false);
  metrics::ScopedCapture m;
  vlog::ScopedCapture capture(vlog::Level::Trace);
  const auto creds = Credentials::create("Someone@Example.com", "hunter2 secret");
  auto r = login(fake.url(), creds);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->session_id.expose_secret(), kSession);
  ASSERT_TRUE(r->user.has_value());
  EXPECT_EQ(r->user->max_concurrent_requests(), 8u);  // stock 1, options 3
  EXPECT_EQ(r->session_created, "2024-05-01T12:00:00Z");
  EXPECT_EQ(m.counter(metrics::AUTH_REQUESTS), 1u);
  EXPECT_EQ(m.histogram(metrics::AUTH_LATENCY_MS).size(), 1u);

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/identity/terminal/auth_user");
  EXPECT_EQ(header(req, "orvalis-terminal-key"), kTerminalKey);
  EXPECT_EQ(header(req, "accept"), "application/json");
  EXPECT_EQ(header(req, "content-type"), "application/json");
  EXPECT_EQ(header(req, "user-agent"), "<absent>");
  EXPECT_EQ(header(req, "authorization"), "<absent>");
  EXPECT_EQ(req["raw_body"], R"({"email":"someone@example.com","password":"hunter2 secret"})");

  const auto events = capture.events_with_target("vantrel::auth::pellam");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "authenticating against Pellam API");
  EXPECT_EQ(vlog::to_string(*events[0].field("email_prefix")), "som...@example.com");
  EXPECT_EQ(events[1].message, "Pellam auth URL");
  EXPECT_EQ(vlog::to_string(*events[1].field("url")), fake.url());
  EXPECT_EQ(events[2].message, "authenticated successfully (session_id redacted)");
}

TEST_F(AuthPellamLogin, ApiKeyAndStagingBodies) {
  test::FakeLogin fake(false);
  struct Case {
    const char* name;
    Credentials creds;
    std::optional<AuthEnv> env;
    std::string body;
    std::string identity;
  };
  std::vector<Case> cases;
  cases.push_back({"api key with email", Credentials::api_key_with_email("Ops@Firm.io", "K-1"), std::nullopt,
                   R"({"apiKey":"K-1"})", "ops...@firm.io"});
  cases.push_back({"api key, staging", Credentials::api_key("K-2"), AuthEnv{}, R"({"apiKey":"K-2","authEnv":{"envType":"STAGE"}})",
                   "<api-key>"});
  cases.push_back({"email, staging", Credentials::create("a@b.c", "pw"), AuthEnv{},
                   R"({"email":"a@b.c","password":"pw","authEnv":{"envType":"STAGE"}})", "a...@b.c"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    vlog::ScopedCapture capture(vlog::Level::Debug);
    ASSERT_TRUE(login(fake.url(), c.creds, c.env).has_value());
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["raw_body"], c.body);
    EXPECT_EQ(vlog::to_string(*capture.events_with_target("vantrel::auth::pellam")[0].field("email_prefix")), c.identity);
  }
}

TEST_F(AuthPellamLogin, AnswersAreNeverRetried) {
  test::FakeLogin fake(false);
  const auto creds = Credentials::create("a@b.c", "pw");
  const std::string sid = std::string("\"sessionId\":\"") + kSession + "\"";
  const std::string malformed = "authentication response was malformed";
  struct Case {
    const char* name;
    nlohmann::json step;
    AuthErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"401", {{"status", 401}, {"body", "{}"}}, AuthErrorKind::InvalidCredentials, "invalid credentials (server returned 401/404)"},
      {"404", {{"status", 404}}, AuthErrorKind::InvalidCredentials, "invalid credentials (server returned 401/404)"},
      {"302 not followed", {{"status", 302}, {"headers", {{"Location", "/identity/terminal/auth_user"}}}},
       AuthErrorKind::ServerError, "authentication failed (server returned HTTP 302)"},
      {"429", {{"status", 429}}, AuthErrorKind::ServerError, "authentication failed (server returned HTTP 429)"},
      {"500", {{"status", 500}}, AuthErrorKind::ServerError, "authentication failed (server returned HTTP 500)"},
      {"503", {{"status", 503}}, AuthErrorKind::ServerError, "authentication failed (server returned HTTP 503)"},
      {"empty body", {{"status", 200}, {"body", ""}}, AuthErrorKind::ServerError, malformed},
      {"trailing garbage", {{"status", 200}, {"body", "{" + sid + "}x"}}, AuthErrorKind::ServerError, malformed},
      {"tier fraction", {{"status", 200}, {"body", "{" + sid + R"(,"user":{"optionsSubscription":2.5}})"}},
       AuthErrorKind::ServerError, malformed},
      {"oversized", {{"action", "oversized"}}, AuthErrorKind::ServerError, malformed},
      {"invalid uuid", {{"status", 200}, {"body", R"({"sessionId":"3f2c1a9e-7b4d-4e21-9c0a-5d6e7f809a1"})"}},
       AuthErrorKind::ServerError, "Pellam API returned invalid session UUID (redacted): uuid length must be 36"},
      {"closed without answer", {{"action", "close"}}, AuthErrorKind::ServerError, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    fake.script(nlohmann::json::array({c.step}));
    vlog::ScopedCapture capture(vlog::Level::Warn);
    auto r = login(fake.url(), creds);
    if (c.message.empty()) {
      ASSERT_FALSE(r.has_value());
      const auto* auth = r.error().get_if<error::Error::Auth>();
      ASSERT_NE(auth, nullptr);
      EXPECT_EQ(auth->kind, c.kind);
      EXPECT_EQ(auth->message.rfind("Pellam API request failed: ", 0), 0u) << auth->message;
    } else {
      expect_auth(r, c.kind, c.message);
    }
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_TRUE(warns(capture).empty());
  }
}

TEST_F(AuthPellamLogin, RetriesConnectionFailuresAndTimeouts) {
  test::FakeLogin fake(false);
  const auto creds = Credentials::create("a@b.c", "pw");
  auto settings = quick_settings();
  settings.attempt_timeout = 400ms;
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/identity/terminal/auth_user";
  const nlohmann::json hang = {{"action", "hang"}};
  const nlohmann::json slow = {{"status", 200}, {"delay", 5}};
  struct Case {
    const char* name;
    std::string url;
    nlohmann::json script;
    std::optional<AuthErrorKind> kind;  // nullopt: success
    std::size_t warnings;
    std::size_t requests;  // recorded by the fake
  };
  const std::vector<Case> cases = {
      {"refused every time", refused_url, {}, AuthErrorKind::NetworkError, 2, 0},
      {"timed out every time", fake.url(), {hang, hang, slow}, AuthErrorKind::Timeout, 2, 3},
      {"timed out once", fake.url(), {slow}, std::nullopt, 1, 2},
      {"unparseable url", "http://[::1/identity", {}, AuthErrorKind::ServerError, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    if (!c.script.empty()) fake.script(c.script);
    metrics::ScopedCapture m;
    vlog::ScopedCapture capture(vlog::Level::Warn);
    auto r = login(c.url, creds, std::nullopt, settings);
    if (c.kind) {
      ASSERT_FALSE(r.has_value());
      const auto* auth = r.error().get_if<error::Error::Auth>();
      ASSERT_NE(auth, nullptr);
      EXPECT_EQ(auth->kind, *c.kind) << auth->message;
      EXPECT_EQ(auth->message.rfind("Pellam API request failed: ", 0), 0u) << auth->message;
      EXPECT_TRUE(m.histogram(metrics::AUTH_LATENCY_MS).empty());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    EXPECT_EQ(m.counter(metrics::AUTH_REQUESTS), 1u);
    EXPECT_EQ(fake.requests().size(), c.requests);
    const auto w = warns(capture);
    ASSERT_EQ(w.size(), c.warnings);
    for (std::size_t i = 0; i < w.size(); ++i) {
      EXPECT_EQ(w[i].message, "Pellam auth request failed (transient), retrying");
      EXPECT_EQ(vlog::to_string(*w[i].field("attempt")), std::to_string(i + 1));
      EXPECT_EQ(vlog::to_string(*w[i].field("max")), "3");
      EXPECT_EQ(vlog::to_string(*w[i].field("delay_secs")), "0");  // 50 ms, in whole seconds
      EXPECT_FALSE(vlog::to_string(*w[i].field("error")).empty());
    }
  }
}

TEST_F(AuthPellamLogin, DroppingTheCallAbandonsTheAttempt) {
  test::FakeLogin fake(false);
  fake.script(nlohmann::json::array({{{"action", "hang"}}}));
  const auto creds = Credentials::create("a@b.c", "pw");
  metrics::ScopedCapture m;
  const auto started = std::chrono::steady_clock::now();
  // Interrupt as soon as the fake holds the request: the blocking driver
  // cancels the operation, as dropping it would.
  auto r = runtime::run_blocking(auth::pellam::authenticate_at(fake.url(), creds, std::nullopt, quick_settings()),
                                 [&]() -> std::optional<error::Error> {
                                   if (fake.requests().empty()) return std::nullopt;
                                   return error::Error::config_internal("interrupted");
                                 });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "configuration error (internal): interrupted");
  // The call returned well before the 5 s attempt limit (a generous bound).
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // The abandoned attempt ends on its blocking thread and releases its
  // connection and body.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (auth::pellam::detail::attempts_in_flight() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(auth::pellam::detail::attempts_in_flight(), 0u);
  EXPECT_EQ(m.counter(metrics::AUTH_REQUESTS), 1u);
  EXPECT_TRUE(m.histogram(metrics::AUTH_LATENCY_MS).empty());
}

TEST_F(AuthPellamLogin, HttpsWithTheTestRootAndWithoutIt) {
  test::FakeLogin fake(true);
  const auto creds = Credentials::create("a@b.c", "pw");
  {
    vlog::ScopedCapture capture(vlog::Level::Warn);
    ASSERT_TRUE(util::trust::install_trust_policy({{test::read_text_file(fake.ca_pem_path())}}).has_value());
    auto r = login(fake.url(), creds);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->session_id.expose_secret(), kSession);
    EXPECT_EQ(capture.events_with_target("vantrel::util::trust").size(), 1u);
  }
  ASSERT_EQ(fake.requests().size(), 1u);

  util::trust::restore_production_trust();
  vlog::ScopedCapture capture(vlog::Level::Warn);
  auto r = login(fake.url(), creds);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get_if<error::Error::Auth>()->kind, AuthErrorKind::NetworkError) << r.error().to_string();
  EXPECT_EQ(warns(capture).size(), 2u);  // the handshake failure is retried like a refused connection
  EXPECT_EQ(fake.requests().size(), 1u);  // nothing more reached the service
}

// The login speaks HTTP/1.1 alone. A service that speaks HTTP/2 alone
// answers it in HTTP/2 all the same, which libcurl takes for a bare HTTP/0.9
// answer; one whose TLS stack selects the protocol refuses the handshake
// with the no_application_protocol alert. Either error says what the
// service must accept, libcurl's own text after it, and is not retried. A
// URL of another scheme never connects: its unsupported protocol is
// libcurl's plain text.
TEST_F(AuthPellamLogin, OnlyAServiceWithoutHttp11IsToldToAcceptIt) {
  using Protocols = test::FakeLogin::Protocols;
  const std::string hint = "Pellam API request failed: the login service must accept HTTP/1.1: ";
  struct Case {
    const char* name;
    std::optional<Protocols> protocols;  // nullopt: an ftp:// URL, no service
    std::string lead;                    // the message's start
    std::string curl_text;               // found after it
  };
  const std::vector<Case> cases = {
      {"speaks HTTP/2 to every client", Protocols::Http2Only, hint, "HTTP/0.9"},
      {"refuses HTTP/1.1 in the handshake", Protocols::Http2RefusingOthers, hint, "no application protocol"},
      {"another scheme", std::nullopt, "Pellam API request failed: ", "Protocol \\\"ftp\\\" not supported or disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test::FakeLogin> fake;
    std::string url = "ftp://127.0.0.1:" + std::to_string(test::unused_port()) + test::FakeLogin::kLoginPath;
    if (c.protocols) {
      fake.emplace(true, *c.protocols);
      ASSERT_TRUE(util::trust::install_trust_policy({{test::read_text_file(fake->ca_pem_path())}}).has_value());
      url = fake->url();
    }
    vlog::ScopedCapture capture(vlog::Level::Warn);
    auto r = login(url, Credentials::create("a@b.c", "pw"));
    util::trust::restore_production_trust();
    ASSERT_FALSE(r.has_value());
    const auto* auth = r.error().get_if<error::Error::Auth>();
    ASSERT_NE(auth, nullptr) << r.error().to_string();
    EXPECT_EQ(auth->kind, AuthErrorKind::ServerError) << auth->message;
    EXPECT_EQ(auth->message.rfind(c.lead, 0), 0u) << auth->message;
    EXPECT_NE(auth->message.find(c.curl_text, c.lead.size()), std::string::npos) << auth->message;
    EXPECT_EQ(auth->message.find("HTTP/1.1", c.lead.size()), std::string::npos) << auth->message;
    EXPECT_TRUE(warns(capture).empty());
    if (!fake) continue;
    EXPECT_TRUE(fake->requests().empty());  // the service read no request
    // One attempt reached the refusing service, offering HTTP/1.1 alone.
    const auto refused = fake->refused();
    if (*c.protocols == Protocols::Http2RefusingOthers) {
      EXPECT_EQ(refused, nlohmann::json::parse(R"([["http/1.1"]])"));
    } else {
      EXPECT_EQ(refused, nlohmann::json::array());
    }
  }
}

}  // namespace auth_pellam_test
