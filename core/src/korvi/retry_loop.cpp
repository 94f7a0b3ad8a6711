#include "korvi/retry_loop.hpp"

#include "korvi/macros.hpp"
#include "observability/log.hpp"
#include "util/quote.hpp"

namespace vantrel::korvi::request {

namespace log = observability::log;
using error::Error;

namespace detail {

BufferedLoopState::BufferedLoopState(const auth::session::SessionToken& session, config::retry::RetryPolicy policy,
                                     std::string_view endpoint)
    : session_(session),
      policy_(std::move(policy)),
      endpoint_(endpoint),
      max_attempts_(policy_.max_attempts == 0 ? 1 : policy_.max_attempts),
      started_(std::chrono::steady_clock::now()) {}

asio::awaitable<auth::session::SessionSnapshot> BufferedLoopState::snapshot() const { return session_.snapshot(); }

asio::awaitable<BufferedStep> BufferedLoopState::after_failure(Error failure,
                                                               const auth::session::SessionSnapshot& snapshot) {
  const bool refreshed_before = refreshed_;
  auto classify = macros::detail::classify_failure(std::move(failure), session_, snapshot, refreshed_, endpoint_);
  macros::detail::FailureClass cls = co_await std::move(classify);
  if (!cls.retry) co_return BufferedStep{BufferedStep::Kind::Fail, std::move(cls.error)};
  // The retry right after a refresh is owed to the new session: it goes at
  // once, once per loop, even on the last attempt.
  const bool refresh_retry = !refreshed_before && refreshed_ && !refresh_retry_used_;
  if (refresh_retry) {
    refresh_retry_used_ = true;
    ++attempt_;
    co_return BufferedStep{BufferedStep::Kind::Again, std::move(cls.error)};
  }
  if (attempt_ >= max_attempts_) co_return BufferedStep{BufferedStep::Kind::Fail, std::move(cls.error)};
  if (macros::envelope_passed(policy_, started_)) {
    co_return BufferedStep{BufferedStep::Kind::Fail, std::move(cls.error)};
  }
  auto sleeping = macros::sleep_for_retry(macros::remaining_elapsed_budget(policy_, started_), policy_, endpoint_,
                                          cls.error, attempt_);
  co_await std::move(sleeping);
  if (macros::envelope_passed(policy_, started_)) {
    co_return BufferedStep{BufferedStep::Kind::Fail, std::move(cls.error)};
  }
  ++attempt_;
  co_return BufferedStep{BufferedStep::Kind::Again, std::move(cls.error)};
}

}  // namespace detail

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
  using Outcome = StreamingAttemptOutcome;
  const std::uint32_t max_attempts = retry.max_attempts == 0 ? 1 : retry.max_attempts;
  const auto started = std::chrono::steady_clock::now();
  std::uint32_t number = 1;
  bool refreshed = false;
  bool restarted = false;
  for (;;) {
    auto take = session.snapshot();
    const auth::session::SessionSnapshot snapshot = co_await std::move(take);
    auto run = attempt(snapshot);
    Result result = co_await std::move(run);
    auto classify = classify_streaming_attempt(std::move(result), session, snapshot, refreshed, endpoint);
    Outcome outcome = co_await std::move(classify);
    if (std::holds_alternative<Outcome::Done>(outcome.value)) co_return Result();
    if (auto* fail = std::get_if<Outcome::Fail>(&outcome.value)) co_return Result(std::unexpected(std::move(fail->error)));
    if (auto* restart = std::get_if<Outcome::Restart>(&outcome.value)) {
      // A row the handler has seen can never be taken back, so a restart
      // is only safe before the first one.
      if (restarted || chunks_delivered) co_return Result(std::unexpected(std::move(restart->error)));
      restarted = true;
      auto logging = macros::log_in_band(log::Level::Warn, macros::kLogTarget,
                                         "session refresh during stream — restarting from chunk zero",
                                         {log::field("endpoint", endpoint), log::field("attempt", number),
                                          log::field("error", util::escaped(restart->error.to_string()))});
      co_await std::move(logging);
      ++number;
      continue;
    }
    Error last_error = std::move(std::get<Outcome::Retry>(outcome.value).error);
    if (number >= max_attempts || macros::envelope_passed(retry, started) || chunks_delivered) {
      co_return Result(std::unexpected(std::move(last_error)));
    }
    auto sleeping =
        macros::sleep_for_retry(macros::remaining_elapsed_budget(retry, started), retry, endpoint, last_error, number);
    co_await std::move(sleeping);
    if (macros::envelope_passed(retry, started)) co_return Result(std::unexpected(std::move(last_error)));
    ++number;
  }
}

}  // namespace vantrel::korvi::request
