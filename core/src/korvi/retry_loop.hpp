#pragma once
// The attempt loops of a market-data request: the buffered loop, which runs
// attempts until one succeeds or the policy gives up, and the streamed loop,
// which also restarts from chunk zero after a session refresh.
//
// Guarantees:
// - A streamed request never hands a row to its handler twice: once a chunk
//   with a row has been delivered, no failure is retried or restarted.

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

// ---------------------------------------------------------------------------
// The buffered attempt loop

// One attempt of a buffered request or band, given the session snapshot.
template <class T>
using BufferedAttempt =
    std::move_only_function<asio::awaitable<std::expected<T, error::Error>>(auth::session::SessionSnapshot)>;

namespace detail {

// What the loop does after a failed attempt.
struct BufferedStep {
  enum class Kind { Again, Fail } kind;
  error::Error error;  // the failure (Fail) or the attempt's own error
};

// The loop's state between attempts: classification, the refresh retry,
// the attempt and envelope bounds and the back-off sleep. Shared by every
// value type, so the loop body itself is compiled once.
class BufferedLoopState {
 public:
  BufferedLoopState(const auth::session::SessionToken& session, config::retry::RetryPolicy policy,
                    std::string_view endpoint);
  asio::awaitable<auth::session::SessionSnapshot> snapshot() const;
  // Classifies a failed attempt and, when it is to be retried, backs off.
  asio::awaitable<BufferedStep> after_failure(error::Error failure, const auth::session::SessionSnapshot& snapshot);

 private:
  const auth::session::SessionToken& session_;
  config::retry::RetryPolicy policy_;
  std::string_view endpoint_;
  std::uint32_t max_attempts_;
  std::chrono::steady_clock::time_point started_;
  std::uint32_t attempt_ = 1;
  bool refreshed_ = false;
  bool refresh_retry_used_ = false;
};

}  // namespace detail

// Runs attempts until one succeeds, one fails for good, or the attempt
// count or the retry envelope is used up (then the last attempt's error,
// unchanged). An Unauthenticated attempt refreshes the session once per
// loop and is retried at once.
template <class T>
asio::awaitable<std::expected<T, error::Error>> run_buffered_retry_loop(BufferedAttempt<T> attempt,
                                                                        const auth::session::SessionToken& session,
                                                                        config::retry::RetryPolicy policy,
                                                                        std::string_view endpoint) {
  detail::BufferedLoopState loop(session, policy, endpoint);
  for (;;) {
    auto take = loop.snapshot();
    const auth::session::SessionSnapshot snapshot = co_await std::move(take);
    auto run = attempt(snapshot);
    std::expected<T, error::Error> result = co_await std::move(run);
    if (result) co_return std::move(result);
    auto decide = loop.after_failure(std::move(result.error()), snapshot);
    detail::BufferedStep step = co_await std::move(decide);
    if (step.kind == detail::BufferedStep::Kind::Fail) co_return std::unexpected(std::move(step.error));
  }
}

// ---------------------------------------------------------------------------
// The streamed attempt loop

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

asio::awaitable<StreamingAttemptOutcome> classify_streaming_attempt(std::expected<void, error::Error> result,
                                                                    const auth::session::SessionToken& session,
                                                                    const auth::session::SessionSnapshot& snapshot,
                                                                    bool& refreshed, std::string_view endpoint);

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
