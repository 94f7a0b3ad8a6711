#pragma once
// The attempt loops of a market-data request: the buffered loop, which runs
// attempts until one succeeds or the policy gives up, and the streamed loop,
// which also restarts from chunk zero after a session refresh. Both keep
// their attempt number, envelope and refresh in one loop state, so the
// rules they share are written once; each loop keeps only what it does
// after a refresh and, for a stream, after a delivered chunk.
//
// Guarantees:
// - A streamed request never hands a row to its handler twice: once a chunk
//   with a row has been delivered, no failure is retried or restarted.
// - A loop refreshes its session at most once, and the attempt after that
//   refresh goes at once, without a back-off and whatever the bounds say.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <utility>
#include <variant>

#include "auth/session.hpp"
#include "config/config.hpp"
#include "error.hpp"

namespace vantrel::korvi::request {

// The class of one attempt's result: Done (success), Restart (the session
// was refreshed for it, the first time in its loop), Retry (transient) or
// Fail (final), with the error where there is one.
struct StreamingAttemptOutcome {
  struct Done {};
  struct Restart {
    error::Error error;  // the Unauthenticated error the refresh answered
  };
  struct Retry {
    error::Error error;
  };
  struct Fail {
    error::Error error;
  };
  std::variant<Done, Restart, Retry, Fail> value;
};

// Classifies one attempt's result; sets `refreshed` when it refreshed the
// session. Both loops classify through it.
asio::awaitable<StreamingAttemptOutcome> classify_streaming_attempt(std::expected<void, error::Error> result,
                                                                    const auth::session::SessionToken& session,
                                                                    const auth::session::SessionSnapshot& snapshot,
                                                                    bool& refreshed, std::string_view endpoint);

namespace detail {

// A failed attempt, classified.
struct FailedAttempt {
  enum class Kind {
    Final,      // nothing retries it
    Refreshed,  // the session was refreshed for it: the next attempt is owed at once
    Transient,  // worth another attempt after a back-off, within the bounds
  } kind;
  error::Error error;  // what the loop ends with when no attempt follows
};

// The state of one attempt loop between its attempts: the attempt number,
// the envelope's start and whether the session was refreshed, with the
// classification, the attempt and envelope bounds and the back-off sleep.
// Independent of the attempt's value type, so it is compiled once.
class RetryLoopState {
 public:
  RetryLoopState(const auth::session::SessionToken& session, config::retry::RetryPolicy policy,
                 std::string_view endpoint);
  asio::awaitable<auth::session::SessionSnapshot> snapshot() const;
  // The number of the attempt that ran last, the first being 1.
  std::uint32_t attempt() const noexcept { return attempt_; }
  // Classifies a failed attempt run on `snapshot`: counts it, and refreshes
  // the session for the loop's first Unauthenticated one. Refreshed comes at
  // most once per loop.
  asio::awaitable<FailedAttempt> classify(error::Error failure, const auth::session::SessionSnapshot& snapshot);
  // Moves on to the attempt a refresh is owed: no bound, no back-off.
  void next_at_once() noexcept { ++attempt_; }
  // Moves on after a transient `failure` (kept alive by the caller until
  // this completes): false, with no back-off, once the attempts or the
  // envelope are used up; else backs off, and is false when the envelope
  // ran out meanwhile, true (the next attempt numbered) when it did not.
  asio::awaitable<bool> back_off(const error::Error& failure);

 private:
  const auth::session::SessionToken& session_;
  config::retry::RetryPolicy policy_;
  std::string_view endpoint_;
  std::uint32_t max_attempts_;
  std::chrono::steady_clock::time_point started_;
  std::uint32_t attempt_ = 1;
  bool refreshed_ = false;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// The buffered attempt loop

// One attempt of a buffered request or band, given the session snapshot.
template <class T>
using BufferedAttempt =
    std::move_only_function<asio::awaitable<std::expected<T, error::Error>>(auth::session::SessionSnapshot)>;

// Runs attempts until one succeeds, one fails for good, or the attempt
// count or the retry envelope is used up (then the last attempt's error,
// unchanged). An Unauthenticated attempt refreshes the session once per
// loop and is retried at once.
template <class T>
asio::awaitable<std::expected<T, error::Error>> run_buffered_retry_loop(BufferedAttempt<T> attempt,
                                                                        const auth::session::SessionToken& session,
                                                                        config::retry::RetryPolicy policy,
                                                                        std::string_view endpoint) {
  detail::RetryLoopState loop(session, std::move(policy), endpoint);
  for (;;) {
    auto take = loop.snapshot();
    const auth::session::SessionSnapshot snapshot = co_await std::move(take);
    auto run = attempt(snapshot);
    std::expected<T, error::Error> result = co_await std::move(run);
    if (result) co_return std::move(result);
    auto classify = loop.classify(std::move(result.error()), snapshot);
    detail::FailedAttempt failed = co_await std::move(classify);
    if (failed.kind == detail::FailedAttempt::Kind::Final) co_return std::unexpected(std::move(failed.error));
    // The new session is owed its attempt even when this was the last one:
    // the failure was the old session's, not the request's.
    if (failed.kind == detail::FailedAttempt::Kind::Refreshed) {
      loop.next_at_once();
      continue;
    }
    auto backing_off = loop.back_off(failed.error);
    const bool again = co_await std::move(backing_off);
    if (!again) co_return std::unexpected(std::move(failed.error));
  }
}

// ---------------------------------------------------------------------------
// The streamed attempt loop

using StreamAttempt =
    std::move_only_function<asio::awaitable<std::expected<void, error::Error>>(auth::session::SessionSnapshot)>;

// Runs streamed attempts: retries transient failures and restarts once from
// chunk zero after a session refresh, but only while `chunks_delivered` is
// clear; after that the first failure ends the call.
asio::awaitable<std::expected<void, error::Error>> run_streaming_retry_loop(const auth::session::SessionToken& session,
                                                                            config::retry::RetryPolicy retry,
                                                                            std::string_view endpoint,
                                                                            const bool& chunks_delivered,
                                                                            StreamAttempt attempt);

}  // namespace vantrel::korvi::request
