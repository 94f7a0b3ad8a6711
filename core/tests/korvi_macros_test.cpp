#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "config/retry.hpp"
#include "korvi/macros.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "runtime/blocking.hpp"
#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_login.hpp"
#include "support/session_fixture.hpp"

namespace korvi_macros_test {

using namespace vantrel;
using namespace std::chrono_literals;
using auth::creds::Credentials;
using auth::creds::SecretString;
using auth::session::SessionSnapshot;
using auth::session::SessionToken;
using error::Error;
using error::GrpcStatusKind;
using error::TransportErrorKind;
using korvi::macros::AttemptOutcome;
using util::Duration;
namespace vlog = observability::log;
namespace metrics = observability::metrics;

namespace {

using test::run;

auth::session::SessionToken make_token(const std::string& url, std::chrono::milliseconds failure_memory = 0ms) {
  return test::make_session_token(url, failure_memory, 20ms);
}


constexpr std::string_view kEndpoint = "calendar_open_today";
constexpr std::string_view kTarget = "vantrel::korvi::macros";
constexpr const char* kFirst = test::kFirstSession;
constexpr const char* kRenewed = test::kRenewedSession;
constexpr const char* kWarn = "transient gRPC error — retrying with backoff";
constexpr const char* kDebug = "raising retry delay to server-supplied RetryInfo hint";

constexpr Duration ms(std::uint64_t v) { return Duration::from_millis(v); }
constexpr Duration s(std::uint64_t v) { return Duration{v, 0}; }

void run_void(asio::awaitable<void> op) {
  run([](asio::awaitable<void> op) -> asio::awaitable<bool> {
    co_await std::move(op);
    co_return true;
  }(std::move(op)));
}

// A stand-in for a band's collected rows: a value that is not trivially
// copyable, so the classification must carry it, not rebuild it.
struct Band {
  std::vector<std::string> headers;
  std::vector<int> rows;
};

Error grpc(GrpcStatusKind kind, std::optional<Duration> retry_after = std::nullopt) {
  return Error::Grpc{kind, "status message", retry_after, std::nullopt};
}

Error transport(TransportErrorKind kind) { return Error::Transport{kind, "transport message"}; }

enum class Kind { Done, Retry, Fail };

template <typename T>
Kind kind_of(const AttemptOutcome<T>& o) {
  return static_cast<Kind>(o.value.index());
}

template <typename T>
const Error& error_of(const AttemptOutcome<T>& o) {
  if (const auto* r = std::get_if<typename AttemptOutcome<T>::Retry>(&o.value)) return r->error;
  return std::get<typename AttemptOutcome<T>::Fail>(o.value).error;
}

std::uint64_t errors(const metrics::ScopedCapture& m) {
  return m.counter(metrics::GRPC_ERRORS, {{"endpoint", kEndpoint}});
}
std::uint64_t retries(const metrics::ScopedCapture& m) {
  return m.counter(metrics::GRPC_RETRIES, {{"endpoint", kEndpoint}});
}

std::string field_text(const vlog::Event& e, std::string_view name) {
  const auto* v = e.field(name);
  return v == nullptr ? std::string("<missing>") : vlog::to_string(*v);
}

}  // namespace

TEST(KorviMacros, ClassifiesEveryAttemptResult) {
  test::FakeLogin fake(false);
  struct Case {
    std::string name;
    std::expected<Band, Error> result;
    Kind expected;
    std::uint64_t errors;
    bool refreshed_before = false;
    nlohmann::json login = nullptr;  // the login peer's answer to a refresh, when one is expected
    bool refreshed_after = false;
    std::optional<std::string> error_text = std::nullopt;  // when not the attempt's own error
  };
  std::vector<Case> cases;
  cases.push_back({"value", Band{{"date"}, {1, 2, 3}}, Kind::Done, 0});
  for (int code = 0; code <= 15; ++code) {
    const auto k = static_cast<GrpcStatusKind>(code);
    const bool transient = k == GrpcStatusKind::DeadlineExceeded || k == GrpcStatusKind::ResourceExhausted ||
                           k == GrpcStatusKind::Unavailable;
    cases.push_back({"grpc " + std::string(error::to_string(k)), std::unexpected(grpc(k)),
                     transient ? Kind::Retry : Kind::Fail, 1});
  }
  // A retry hint does not make a final status transient.
  cases.push_back({"grpc NotFound with a hint", std::unexpected(grpc(GrpcStatusKind::NotFound, s(1))), Kind::Fail, 1});
  for (int code = 0; code <= 7; ++code) {
    const auto k = static_cast<TransportErrorKind>(code);
    const bool transient = k == TransportErrorKind::H2StreamRefused || k == TransportErrorKind::ConnectionClosed;
    cases.push_back({"transport " + std::string(error::to_string(k)), std::unexpected(transport(k)),
                     transient ? Kind::Retry : Kind::Fail, 1});
  }
  cases.push_back({"unauthenticated, refresh succeeds", std::unexpected(grpc(GrpcStatusKind::Unauthenticated)),
                   Kind::Retry, 0, false, test::login_answer(kRenewed), true});
  cases.push_back({"unauthenticated, refresh fails", std::unexpected(grpc(GrpcStatusKind::Unauthenticated)), Kind::Fail,
                   0, false, nlohmann::json{{"status", 401}}, false,
                   "Authentication error (InvalidCredentials): invalid credentials (server returned 401/404)"});
  cases.push_back({"unauthenticated after a refresh", std::unexpected(grpc(GrpcStatusKind::Unauthenticated)),
                   Kind::Fail, 1, true, nullptr, true});
  cases.push_back({"decompress", std::unexpected(Error::decompress_unknown_algorithm(7)), Kind::Fail, 1});
  cases.push_back({"decode", std::unexpected(Error::decode_codec("bad cell")), Kind::Fail, 1});
  cases.push_back({"timeout", std::unexpected(Error(Error::Timeout{1500})), Kind::Fail, 1});
  cases.push_back({"handler reentrancy", std::unexpected(Error(Error::HandlerReentrancy{})), Kind::Fail, 1});
  cases.push_back({"auth", std::unexpected(Error(Error::Auth{error::AuthErrorKind::NetworkError, "down"})), Kind::Fail, 1});
  cases.push_back({"config", std::unexpected(Error::config_invalid("endpoint.params", "bad")), Kind::Fail, 1});
  cases.push_back({"stream",
                   std::unexpected(Error(Error::Stream{error::StreamErrorKind::Disconnected, "gone"})), Kind::Fail, 1});
  cases.push_back({"http", std::unexpected(Error(Error::Http{error::HttpError{7, "no route"}})), Kind::Fail, 1});
  cases.push_back({"io", std::unexpected(Error(Error::Io{error::IoError::other("disk")})), Kind::Fail, 1});
  cases.push_back({"tls", std::unexpected(Error(Error::Tls{error::TlsError{"handshake"}})), Kind::Fail, 1});
  cases.push_back({"flat files",
                   std::unexpected(Error(Error::FlatFilesUnavailable{
                       {flatfiles::types::FlatFilesUnavailableReason::RequestRejected{"no"}}})),
                   Kind::Fail, 1});
  cases.push_back({"partial shard fetch", std::unexpected(Error(Error::PartialShardFetch{})), Kind::Fail, 1});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    if (!c.login.is_null()) fake.script(nlohmann::json::array({c.login}));
    auto token = make_token(fake.url());
    const SessionSnapshot snapshot = run(token.snapshot());
    const std::optional<Error> attempt_error = c.result ? std::nullopt : std::optional<Error>(c.result.error());

    metrics::ScopedCapture m;
    vlog::ScopedCapture logs(vlog::Level::Trace);
    bool refreshed = c.refreshed_before;
    auto outcome =
        run(korvi::macros::classify_attempt(std::move(c.result), token, snapshot, refreshed, kEndpoint));

    ASSERT_EQ(kind_of(outcome), c.expected);
    if (c.expected == Kind::Done) {
      const auto& band = std::get<AttemptOutcome<Band>::Done>(outcome.value).value;
      EXPECT_EQ(band.headers, std::vector<std::string>{"date"});
      EXPECT_EQ(band.rows, (std::vector<int>{1, 2, 3}));
    } else {
      const Error& got = error_of(outcome);
      EXPECT_EQ(got.to_string(), c.error_text.value_or(attempt_error->to_string()));
      if (!c.error_text) {
        EXPECT_EQ(got.index(), attempt_error->index());
      }
    }
    EXPECT_EQ(errors(m), c.errors);
    EXPECT_EQ(m.counter_total(metrics::GRPC_ERRORS), c.errors);  // only ever with the endpoint label
    EXPECT_EQ(m.counter_total(metrics::GRPC_RETRIES), 0u);
    EXPECT_EQ(refreshed, c.refreshed_after);
    EXPECT_TRUE(logs.events_with_target(kTarget).empty());
    EXPECT_EQ(fake.requests().size(), c.login.is_null() ? 0u : 1u);
    const auto after = run(token.snapshot());
    EXPECT_EQ(after.version, c.refreshed_after && !c.refreshed_before ? 1u : 0u);
    EXPECT_EQ(after.session_uuid.expose_secret(), after.version == 1 ? kRenewed : kFirst);
  }
}

// One loop run: the first rejection refreshes and retries, the second is
// final; the next attempt's snapshot carries the renewed session.
TEST(KorviMacros, OneRefreshPerLoopRun) {
  test::FakeLogin fake(false);
  fake.script(nlohmann::json::array({test::login_answer(kRenewed)}));
  auto token = make_token(fake.url());
  metrics::ScopedCapture m;
  bool refreshed = false;

  const auto first = run(token.snapshot());
  auto outcome = run(korvi::macros::classify_attempt<int>(std::unexpected(grpc(GrpcStatusKind::Unauthenticated)),
                                                          token, first, refreshed, kEndpoint));
  ASSERT_EQ(kind_of(outcome), Kind::Retry);
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(errors(m), 0u);

  const auto second = run(token.snapshot());
  EXPECT_EQ(second.version, 1u);
  EXPECT_EQ(second.session_uuid.expose_secret(), kRenewed);
  outcome = run(korvi::macros::classify_attempt<int>(std::unexpected(grpc(GrpcStatusKind::Unauthenticated)), token,
                                                     second, refreshed, kEndpoint));
  ASSERT_EQ(kind_of(outcome), Kind::Fail);
  EXPECT_EQ(error_of(outcome).to_string(), grpc(GrpcStatusKind::Unauthenticated).to_string());
  EXPECT_EQ(errors(m), 1u);
  EXPECT_EQ(fake.requests().size(), 1u);

  // A new loop run (a new request) may refresh again.
  bool next_run = false;
  fake.script(nlohmann::json::array({test::login_answer(kFirst)}));
  outcome = run(korvi::macros::classify_attempt<int>(std::unexpected(grpc(GrpcStatusKind::Unauthenticated)), token,
                                                     second, next_run, kEndpoint));
  ASSERT_EQ(kind_of(outcome), Kind::Retry);
  EXPECT_TRUE(next_run);
  EXPECT_EQ(run(token.snapshot()).version, 2u);
  EXPECT_EQ(fake.requests().size(), 2u);
}

// Requests rejected with the same session generation share one login and
// its outcome, success or failure.
TEST(KorviMacros, ConcurrentRejectionsShareOneRefresh) {
  test::FakeLogin fake(false);
  struct Case {
    const char* name;
    nlohmann::json login;
    Kind expected;
  };
  const std::vector<Case> cases = {
      {"success", test::login_answer(kRenewed, 0.3), Kind::Retry},
      {"failure", {{"status", 401}, {"delay", 0.3}}, Kind::Fail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    fake.script(nlohmann::json::array({c.login}));
    auto token = make_token(fake.url(), 60'000ms);
    const auto stale = run(token.snapshot());
    metrics::ScopedCapture m;

    auto one = [](SessionToken token, SessionSnapshot snapshot) -> asio::awaitable<std::pair<Kind, bool>> {
      bool refreshed = false;
      auto classify = korvi::macros::classify_attempt<int>(std::unexpected(grpc(GrpcStatusKind::Unauthenticated)),
                                                           token, snapshot, refreshed, kEndpoint);
      auto outcome = co_await std::move(classify);
      co_return std::pair{kind_of(outcome), refreshed};
    };
    std::vector<std::future<std::pair<Kind, bool>>> futures;
    for (int i = 0; i < 6; ++i) {
      futures.push_back(
          asio::co_spawn(asio::make_strand(runtime::Runtime::instance().executor()), one(token, stale), asio::use_future));
    }
    for (auto& f : futures) {
      const auto [kind, refreshed] = f.get();
      EXPECT_EQ(kind, c.expected);
      EXPECT_EQ(refreshed, c.expected == Kind::Retry);
    }
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(errors(m), 0u);
  }
}

TEST(KorviMacros, ClassificationCarriesMoveOnlyValues) {
  auto token = make_token("http://127.0.0.1:" + std::to_string(test::unused_port()) + "/x");
  const auto snapshot = run(token.snapshot());
  bool refreshed = false;
  auto outcome = run(korvi::macros::classify_attempt<std::unique_ptr<int>>(std::make_unique<int>(7), token, snapshot,
                                                                           refreshed, kEndpoint));
  ASSERT_EQ(kind_of(outcome), Kind::Done);
  EXPECT_EQ(*std::get<AttemptOutcome<std::unique_ptr<int>>::Done>(outcome.value).value, 7);
}

TEST(KorviMacros, DefaultLadderWithoutJitter) {
  config::retry::RetryPolicy policy;
  policy.jitter = false;
  EXPECT_EQ(policy.delay_for_attempt(1), ms(250));
  EXPECT_EQ(policy.delay_for_attempt(3), s(1));
  EXPECT_EQ(policy.delay_for_attempt(7), s(16));
  EXPECT_EQ(policy.delay_for_attempt(8), s(30));
  EXPECT_EQ(policy.delay_for_attempt(9), s(30));
}

TEST(KorviMacros, BackoffDelayLadderHintAndEnvelope) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const Duration huge{std::uint64_t{1} << 63, 0};
  struct Case {
    const char* name;
    Duration initial, max;
    bool jitter;
    std::optional<Duration> remaining;
    Error last_error;
    std::uint32_t attempt;
    std::uint64_t delay_ms;             // kMax: jittered, checked against max_jitter_ms
    std::optional<std::uint64_t> hint_ms;  // the DEBUG event, when one is expected
    std::uint64_t max_jitter_ms = 0;
  };
  const Error unavailable = grpc(GrpcStatusKind::Unavailable);
  const std::vector<Case> cases = {
      {"ladder, attempt 1", ms(4), ms(40), false, std::nullopt, unavailable, 1, 4, std::nullopt},
      {"ladder, attempt 3", ms(4), ms(40), false, std::nullopt, unavailable, 3, 16, std::nullopt},
      {"ladder, attempt 9 is capped", ms(4), ms(40), false, std::nullopt, unavailable, 9, 40, std::nullopt},
      {"ladder on a transport error", ms(4), ms(40), false, std::nullopt,
       transport(TransportErrorKind::ConnectionClosed), 2, 8, std::nullopt},
      {"attempt 0 has no ladder step", ms(4), ms(40), false, std::nullopt, unavailable, 0, 0, std::nullopt},
      {"jittered step", ms(20), ms(40), true, std::nullopt, unavailable, 1, kMax, std::nullopt, 20},
      {"hint 45 s capped at max 30 s", ms(250), s(30), false, ms(0),
       grpc(GrpcStatusKind::ResourceExhausted, s(45)), 1, 0, 30000},
      {"hint 45 ms capped at max 30 ms", ms(4), ms(30), false, std::nullopt,
       grpc(GrpcStatusKind::ResourceExhausted, ms(45)), 1, 30, 30},
      {"hint below the ladder", ms(400), s(30), false, std::nullopt, grpc(GrpcStatusKind::Unavailable, ms(100)), 1, 400,
       std::nullopt},
      {"hint equal to the ladder", ms(8), ms(40), false, std::nullopt, grpc(GrpcStatusKind::Unavailable, ms(8)), 1, 8,
       std::nullopt},
      {"hint is never jittered", ms(4), ms(30), true, std::nullopt, grpc(GrpcStatusKind::DeadlineExceeded, ms(25)), 1,
       25, 25},
      {"hint of 2^63 s capped at max", ms(4), ms(20), false, std::nullopt, grpc(GrpcStatusKind::Unavailable, huge), 1,
       20, 20},
      {"hint of 2^63 s under a 2^63 s max", ms(4), huge, false, ms(0), grpc(GrpcStatusKind::Unavailable, huge), 1, 0,
       kMax},
      {"hint then envelope", ms(4), ms(30), false, ms(10), grpc(GrpcStatusKind::Unavailable, ms(25)), 1, 10, 25},
      {"envelope cuts the ladder", ms(40), ms(40), false, ms(5), unavailable, 1, 5, std::nullopt},
      {"envelope larger than the ladder", ms(4), ms(40), false, s(300), unavailable, 1, 4, std::nullopt},
      {"remainder zero", ms(4), ms(40), false, ms(0), unavailable, 3, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::retry::RetryPolicy policy;
    policy.initial_delay = c.initial;
    policy.max_delay = c.max;
    policy.jitter = c.jitter;

    metrics::ScopedCapture m;
    vlog::ScopedCapture logs(vlog::Level::Trace);
    const auto started = std::chrono::steady_clock::now();
    run_void(korvi::macros::sleep_for_retry(c.remaining, policy, kEndpoint, c.last_error, c.attempt));
    const auto slept = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(retries(m), 1u);
    EXPECT_EQ(m.counter_total(metrics::GRPC_RETRIES), 1u);
    EXPECT_EQ(m.counter_total(metrics::GRPC_ERRORS), 0u);
    const auto events = logs.events_with_target(kTarget);
    ASSERT_EQ(events.size(), c.hint_ms ? 2u : 1u);
    if (c.hint_ms) {
      EXPECT_EQ(events[0].level, vlog::Level::Debug);
      EXPECT_EQ(events[0].message, kDebug);
      ASSERT_EQ(events[0].fields.size(), 2u);
      EXPECT_EQ(field_text(events[0], "endpoint"), kEndpoint);
      EXPECT_EQ(field_text(events[0], "hint_ms"), std::to_string(*c.hint_ms));
    }
    const auto& warn = events.back();
    EXPECT_EQ(warn.level, vlog::Level::Warn);
    EXPECT_EQ(warn.message, kWarn);
    ASSERT_EQ(warn.fields.size(), 4u);
    EXPECT_EQ(warn.fields[0].name, "endpoint");
    EXPECT_EQ(warn.fields[1].name, "attempt");
    EXPECT_EQ(warn.fields[2].name, "delay_ms");
    EXPECT_EQ(warn.fields[3].name, "error");
    EXPECT_EQ(field_text(warn, "endpoint"), kEndpoint);
    EXPECT_EQ(field_text(warn, "attempt"), std::to_string(c.attempt));
    EXPECT_EQ(field_text(warn, "error"), c.last_error.to_string());
    const auto* delay = warn.field("delay_ms");
    ASSERT_NE(delay, nullptr);
    ASSERT_TRUE(std::holds_alternative<std::uint64_t>(*delay));
    const std::uint64_t delay_ms = std::get<std::uint64_t>(*delay);
    if (c.delay_ms == kMax) {
      EXPECT_LE(delay_ms, c.max_jitter_ms);
    } else {
      EXPECT_EQ(delay_ms, c.delay_ms);
    }
    EXPECT_GE(slept, std::chrono::milliseconds(delay_ms));
  }
}

// The WARN and the counter are the retry's record even when it goes at once;
// only the timer is skipped. Without a timer the sleep never yields to its
// context: a handler queued before it has not run when it returns.
TEST(KorviMacros, ZeroDelayArmsNoTimer) {
  config::retry::RetryPolicy policy;
  policy.jitter = false;
  const Error last = grpc(GrpcStatusKind::Unavailable);
  auto yielded = [&](Duration remaining) {
    asio::io_context ctx;
    std::optional<bool> result;
    auto probe = [](config::retry::RetryPolicy policy, Duration remaining,
                    const Error& last) -> asio::awaitable<bool> {
      // Shared: the queued handler still runs after this frame is gone. (The
      // executor is read in a statement of its own: g++ 12 mishandles a
      // lambda made in the same expression as a co_await.)
      auto queued_ran = std::make_shared<bool>(false);
      auto executor = co_await asio::this_coro::executor;
      asio::post(executor, [queued_ran] { *queued_ran = true; });
      auto sleep = korvi::macros::sleep_for_retry(remaining, policy, kEndpoint, last, 4);
      co_await std::move(sleep);
      co_return *queued_ran;
    };
    asio::co_spawn(ctx, probe(policy, remaining, last), [&](std::exception_ptr e, bool ran) {
      if (!e) result = ran;
    });
    ctx.run();
    EXPECT_TRUE(result.has_value());
    return result.value_or(true);
  };
  metrics::ScopedCapture m;
  vlog::ScopedCapture logs(vlog::Level::Warn);
  EXPECT_FALSE(yielded(Duration{}));
  EXPECT_TRUE(yielded(Duration{0, 1}));  // the smallest delay does wait on a timer
  EXPECT_EQ(retries(m), 2u);
  const auto events = logs.events_with_target(kTarget);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(field_text(events[0], "delay_ms"), "0");
  EXPECT_EQ(field_text(events[1], "delay_ms"), "0");  // 1 ns in whole milliseconds
}

// A request deadline that expires during the back-off abandons the sleep.
TEST(KorviMacros, CancellingTheSleepAbandonsIt) {
  config::retry::RetryPolicy policy;
  policy.jitter = false;
  policy.initial_delay = s(30);
  const Error last = grpc(GrpcStatusKind::Unavailable);
  metrics::ScopedCapture m;
  const bool in_time =
      run(runtime::with_deadline(korvi::macros::sleep_for_retry(std::nullopt, policy, kEndpoint, last, 1), 20ms));
  EXPECT_FALSE(in_time);
  EXPECT_EQ(retries(m), 1u);
}

TEST(KorviMacros, RemainingElapsedBudget) {
  using korvi::macros::remaining_elapsed_budget;
  const auto now = std::chrono::steady_clock::now();
  auto policy_with = [](Duration max_elapsed) {
    config::retry::RetryPolicy p;
    p.max_elapsed = max_elapsed;
    return p;
  };

  // No envelope: nothing to clamp, however long the loop has run.
  EXPECT_FALSE(remaining_elapsed_budget(policy_with(Duration{}), now).has_value());
  EXPECT_FALSE(remaining_elapsed_budget(policy_with(Duration{}), now - 1000s).has_value());

  // Passed, or just reached: zero.
  EXPECT_EQ(remaining_elapsed_budget(policy_with(s(300)), now - 301s), Duration{});
  EXPECT_EQ(remaining_elapsed_budget(policy_with(s(300)), now - 300s), Duration{});
  EXPECT_EQ(remaining_elapsed_budget(policy_with(ms(1)), now - 1h), Duration{});

  // Running: at most the envelope minus what has certainly elapsed.
  auto r = remaining_elapsed_budget(policy_with(s(300)), now);
  ASSERT_TRUE(r.has_value());
  EXPECT_LE(*r, s(300));
  EXPECT_GT(*r, s(290));
  r = remaining_elapsed_budget(policy_with(s(1)), now - 250ms);  // borrows a second for the nanoseconds
  ASSERT_TRUE(r.has_value());
  EXPECT_LE(*r, ms(750));
  EXPECT_LT(r->nanos, 1'000'000'000u);

  // A start in the future counts as nothing elapsed.
  EXPECT_EQ(remaining_elapsed_budget(policy_with(s(300)), now + 1h), s(300));

  // Envelopes beyond any chrono duration do not overflow.
  const Duration huge{std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  r = remaining_elapsed_budget(policy_with(huge), now - 10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_LE(*r, (Duration{huge.seconds - 10, huge.nanos}));
  EXPECT_GT(*r, (Duration{huge.seconds - 1000, 0}));
}

}  // namespace korvi_macros_test
