#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/session.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_login.hpp"
#include "support/session_fixture.hpp"

namespace auth_session_test {

using namespace vantrel;
using namespace std::chrono_literals;
using auth::creds::Credentials;
using auth::creds::SecretString;
using auth::session::SessionSnapshot;
using auth::session::SessionToken;
using error::AuthErrorKind;
namespace vlog = observability::log;
namespace metrics = observability::metrics;

namespace {

using test::run;

auth::session::SessionToken make_token(const std::string& url, std::chrono::milliseconds failure_memory = 0ms) {
  return test::make_session_token(url, failure_memory);
}


constexpr const char* kTerminalKey = test::kSessionTerminalKey;
constexpr const char* kFirst = test::kFirstSession;
constexpr const char* kRenewed = test::kRenewedSession;
constexpr const char* kPassword = test::kSessionPassword;

using RefreshResult = std::expected<SessionSnapshot, error::Error>;

// N refreshes of one snapshot at once, each on its own strand of the runtime.
std::vector<RefreshResult> concurrent_refreshes(const SessionToken& token, const SessionSnapshot& stale, int n) {
  std::vector<std::future<RefreshResult>> futures;
  for (int i = 0; i < n; ++i) {
    futures.push_back(asio::co_spawn(asio::make_strand(runtime::Runtime::instance().executor()), token.refresh(stale),
                                     asio::use_future));
  }
  std::vector<RefreshResult> out;
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

void expect_auth(const RefreshResult& r, AuthErrorKind kind, const std::string& message) {
  ASSERT_FALSE(r.has_value());
  const auto* auth = r.error().get_if<error::Error::Auth>();
  ASSERT_NE(auth, nullptr) << r.error().to_string();
  EXPECT_EQ(auth->kind, kind);
  EXPECT_EQ(auth->message, message);
}

}  // namespace

TEST(AuthSession, ConcurrentRefreshesShareOneLogin) {
  test::FakeLogin fake(false);
  // Slow enough that every caller queues behind the one exchange.
  fake.script(nlohmann::json::array({test::login_answer(kRenewed, 0.3)}));
  auto token = make_token(fake.url());
  const SessionSnapshot first = run(token.snapshot());
  EXPECT_EQ(first.session_uuid.expose_secret(), kFirst);
  EXPECT_EQ(first.version, 0u);

  metrics::ScopedCapture m;
  vlog::ScopedCapture capture(vlog::Level::Info);
  const auto results = concurrent_refreshes(token, first, 8);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->version, 1u);
    EXPECT_EQ(r->session_uuid.expose_secret(), kRenewed);
  }
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(m.counter(metrics::AUTH_REFRESH), 1u);
  const auto events = capture.events_with_target("vantrel::auth::session");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "session refreshed after Unauthenticated");
  EXPECT_EQ(vlog::to_string(*events[0].field("version")), "1");

  // An out-of-date snapshot gets the current session at once.
  auto again = run(token.refresh(first));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->version, 1u);
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(run(token.current_uuid()).expose_secret(), kRenewed);
}

TEST(AuthSession, WaitersShareAFailure) {
  test::FakeLogin fake(false);
  struct Case {
    const char* name;
    nlohmann::json step;
    AuthErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"invalid credentials", {{"status", 401}, {"delay", 0.3}}, AuthErrorKind::InvalidCredentials,
       "invalid credentials (server returned 401/404)"},
      {"server error", {{"status", 503}, {"delay", 0.3}}, AuthErrorKind::ServerError,
       "authentication failed (server returned HTTP 503)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    fake.script(nlohmann::json::array({c.step}));
    auto token = make_token(fake.url());
    const auto stale = run(token.snapshot());
    for (const auto& r : concurrent_refreshes(token, stale, 5)) expect_auth(r, c.kind, c.message);
    EXPECT_EQ(fake.requests().size(), 1u);
    const auto history = run(token.history());
    EXPECT_EQ(history.version, 0u);
    EXPECT_EQ(history.refresh_attempts, 1u);
    ASSERT_TRUE(history.last_refresh_error.has_value());
    EXPECT_EQ(history.last_refresh_error->first, c.kind);
  }
  EXPECT_EQ(auth::session::coalesced_refresh_error(std::nullopt).to_string(),
            "Authentication error (ServerError): session refresh already failed for this token generation");
}

TEST(AuthSession, AFailureIsRememberedForItsWindowOnly) {
  test::FakeLogin fake(false);
  fake.script(nlohmann::json::array({{{"status", 401}}}));
  fake.set_default(test::login_answer(kRenewed));
  auto token = make_token(fake.url(), 1500ms);
  const auto stale = run(token.snapshot());

  expect_auth(run(token.refresh(stale)), AuthErrorKind::InvalidCredentials, "invalid credentials (server returned 401/404)");
  // Callers right after share the failure: no login storm.
  for (const auto& r : concurrent_refreshes(token, stale, 6)) {
    expect_auth(r, AuthErrorKind::InvalidCredentials, "invalid credentials (server returned 401/404)");
  }
  EXPECT_EQ(fake.requests().size(), 1u);

  std::this_thread::sleep_for(1600ms);  // past the remembered window
  auto renewed = run(token.refresh(stale));
  ASSERT_TRUE(renewed.has_value()) << renewed.error().to_string();
  EXPECT_EQ(renewed->version, 1u);
  EXPECT_EQ(fake.requests().size(), 2u);
  const auto history = run(token.history());
  EXPECT_EQ(history.refresh_attempts, 2u);
  EXPECT_FALSE(history.last_refresh_error.has_value());
}

TEST(AuthSession, CancellingTheRefreshingCallerLeavesNoTrace) {
  test::FakeLogin fake(false);
  fake.script(nlohmann::json::array({{{"action", "hang"}}, test::login_answer(kRenewed)}));
  auto token = make_token(fake.url());
  const auto stale = run(token.snapshot());

  asio::io_context ctx;
  asio::cancellation_signal cancel_first;
  bool first_aborted = false;
  std::optional<RefreshResult> second;
  asio::co_spawn(ctx, token.refresh(stale),
                 asio::bind_cancellation_slot(cancel_first.slot(),
                                              [&](std::exception_ptr e, RefreshResult) { first_aborted = e != nullptr; }));
  asio::co_spawn(ctx, token.refresh(stale), [&](std::exception_ptr e, RefreshResult r) {
    if (!e) second.emplace(std::move(r));
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (fake.requests().empty() && std::chrono::steady_clock::now() < deadline) ctx.run_for(20ms);
  ASSERT_EQ(fake.requests().size(), 1u);
  cancel_first.emit(asio::cancellation_type::terminal);
  while (!second && std::chrono::steady_clock::now() < deadline) ctx.run_for(20ms);

  EXPECT_TRUE(first_aborted);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value()) << second->error().to_string();
  EXPECT_EQ((*second)->version, 1u);
  const auto history = run(token.history());
  EXPECT_EQ(history.refresh_attempts, 1u);  // the abandoned exchange did not count
  EXPECT_EQ(fake.requests().size(), 2u);
}

// The whole login and refresh flow, successes and failures: no captured
// event and no error text carries a secret.
TEST(AuthSession, NoSecretReachesLogsOrErrors) {
  test::FakeLogin fake(false);
  const std::string api_key = "ak-7c1e55f0-secret-key";
  const std::string echoed = std::string(R"({"sessionId":")") + kRenewed + R"(","password":")" + kPassword + "\"}";
  fake.script(nlohmann::json::array({
      {{"status", 200}, {"body", std::string(R"({"sessionId":")") + kFirst + R"("})"}},  // login
      {{"status", 500}, {"body", echoed}},                                                 // failed refresh
      {{"status", 200}, {"body", echoed + "x"}},                                           // malformed refresh
      {{"status", 200}, {"body", R"({"sessionId":")" + std::string(kRenewed).substr(1) + "\"}"}},  // invalid uuid
      test::login_answer(kRenewed),                                                                    // good refresh
      {{"status", 401}, {"body", echoed}},                                                 // api-key login
  }));
  vlog::ScopedCapture capture(vlog::Level::Trace);
  std::vector<std::string> errors;

  auto settings = auth::pellam::ExchangeSettings{};
  settings.terminal_key = kTerminalKey;
  const auto creds = Credentials::create("person@example.com", kPassword);
  auto first = runtime::run_blocking(auth::pellam::authenticate_at(fake.url(), creds, std::nullopt, settings));
  ASSERT_TRUE(first.has_value());
  auto token = SessionToken::create(std::move(first->session_id), fake.url(), std::nullopt, creds.clone(), settings, 0ms);
  auto stale = run(token.snapshot());
  for (int i = 0; i < 4; ++i) {
    auto r = run(token.refresh(stale));
    if (!r) errors.push_back(r.error().to_string());
  }
  ASSERT_EQ(run(token.snapshot()).version, 1u);
  const auto key = Credentials::api_key(api_key);
  auto denied = runtime::run_blocking(auth::pellam::authenticate_at(fake.url(), key, std::nullopt, settings));
  ASSERT_FALSE(denied.has_value());
  errors.push_back(denied.error().to_string());
  auto refused = runtime::run_blocking(auth::pellam::authenticate_at(
      "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/x", creds, std::nullopt, [&] {
        auto s = settings;
        s.retry_pause = 10ms;
        return s;
      }()));
  ASSERT_FALSE(refused.has_value());
  errors.push_back(refused.error().to_string());
  ASSERT_EQ(errors.size(), 5u);

  std::vector<std::string> texts = errors;
  const auto events = capture.events();
  ASSERT_GE(events.size(), 10u);
  for (const auto& e : events) {
    texts.push_back(e.message);
    for (const auto& f : e.fields) texts.push_back(f.name + "=" + vlog::to_string(f.value));
  }
  const std::vector<std::string> secrets = {kPassword, api_key, kFirst, kRenewed, std::string(kRenewed).substr(1),
                                            kTerminalKey, R"("password":)"};
  for (const auto& text : texts) {
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

}  // namespace auth_session_test
