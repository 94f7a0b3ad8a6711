#include "korvi/retry_loop.hpp"

#include "korvi/macros.hpp"
#include "observability/log.hpp"
#include "util/quote.hpp"

namespace vantrel::korvi::request {

namespace log = observability::log;
using error::Error;

namespace detail {

RetryLoopState::RetryLoopState(const auth::session::SessionToken& session, config::retry::RetryPolicy policy,
                               std::string_view endpoint)
    : session_(session),
      policy_(std::move(policy)),
      endpoint_(endpoint),
      max_attempts_(policy_.max_attempts == 0 ? 1 : policy_.max_attempts),
      started_(std::chrono::steady_clock::now()) {}

asio::awaitable<auth::session::SessionSnapshot> RetryLoopState::snapshot() const { return session_.snapshot(); }

asio::awaitable<FailedAttempt> RetryLoopState::classify(Error failure,
                                                        const auth::session::SessionSnapshot& snapshot) {
  auto classify = classify_streaming_attempt(std::unexpected(std::move(failure)), session_, snapshot, refreshed_,
                                             endpoint_);
  StreamingAttemptOutcome outcome = co_await std::move(classify);
  using Outcome = StreamingAttemptOutcome;
  if (auto* restart = std::get_if<Outcome::Restart>(&outcome.value)) {
    co_return FailedAttempt{FailedAttempt::Kind::Refreshed, std::move(restart->error)};
  }
  if (auto* retry = std::get_if<Outcome::Retry>(&outcome.value)) {
    co_return FailedAttempt{FailedAttempt::Kind::Transient, std::move(retry->error)};
  }
  co_return FailedAttempt{FailedAttempt::Kind::Final, std::move(std::get<Outcome::Fail>(outcome.value).error)};
}

asio::awaitable<bool> RetryLoopState::back_off(const Error& failure) {
  if (attempt_ >= max_attempts_ || macros::envelope_passed(policy_, started_)) co_return false;
  auto sleeping = macros::sleep_for_retry(macros::remaining_elapsed_budget(policy_, started_), policy_, endpoint_,
                                          failure, attempt_);
  co_await std::move(sleeping);
  if (macros::envelope_passed(policy_, started_)) co_return false;
  ++attempt_;
  co_return true;
}

}  // namespace detail

// The one classification of a failed attempt, for both loops. The refreshed
// flag goes from clear to set once per loop, so Restart comes at most once.
asio::awaitable<StreamingAttemptOutcome> classify_streaming_attempt(std::expected<void, Error> result,
                                                                    const auth::session::SessionToken& session,
                                                                    const auth::session::SessionSnapshot& snapshot,
                                                                    bool& refreshed, std::string_view endpoint) {
  if (result) co_return StreamingAttemptOutcome{StreamingAttemptOutcome::Done{}};
  const bool refreshed_before = refreshed;
  auto classify = macros::detail::classify_failure(std::move(result.error()), session, snapshot, refreshed, endpoint);
  macros::detail::FailureClass cls = co_await std::move(classify);
  if (!cls.retry) co_return StreamingAttemptOutcome{StreamingAttemptOutcome::Fail{std::move(cls.error)}};
  if (!refreshed_before && refreshed) {
    co_return StreamingAttemptOutcome{StreamingAttemptOutcome::Restart{std::move(cls.error)}};
  }
  co_return StreamingAttemptOutcome{StreamingAttemptOutcome::Retry{std::move(cls.error)}};
}

asio::awaitable<std::expected<void, Error>> run_streaming_retry_loop(const auth::session::SessionToken& session,
                                                                     config::retry::RetryPolicy retry,
                                                                     std::string_view endpoint,
                                                                     const bool& chunks_delivered,
                                                                     StreamAttempt attempt) {
  using Result = std::expected<void, Error>;
  using Kind = detail::FailedAttempt::Kind;
  detail::RetryLoopState loop(session, std::move(retry), endpoint);
  for (;;) {
    auto take = loop.snapshot();
    const auth::session::SessionSnapshot snapshot = co_await std::move(take);
    auto run = attempt(snapshot);
    Result result = co_await std::move(run);
    if (result) co_return Result();
    auto classify = loop.classify(std::move(result.error()), snapshot);
    detail::FailedAttempt failed = co_await std::move(classify);
    // A row the handler has seen can never be taken back, so neither a
    // restart nor a retry is safe after the first one.
    if (failed.kind == Kind::Final || chunks_delivered) co_return Result(std::unexpected(std::move(failed.error)));
    if (failed.kind == Kind::Refreshed) {
      auto logging = macros::log_in_band(log::Level::Warn, macros::kLogTarget,
                                         "session refresh during stream — restarting from chunk zero",
                                         {log::field("endpoint", endpoint), log::field("attempt", loop.attempt()),
                                          log::field("error", util::escaped(failed.error.to_string()))});
      co_await std::move(logging);
      loop.next_at_once();
      continue;
    }
    auto backing_off = loop.back_off(failed.error);
    const bool again = co_await std::move(backing_off);
    if (!again) co_return Result(std::unexpected(std::move(failed.error)));
  }
}

}  // namespace vantrel::korvi::request
