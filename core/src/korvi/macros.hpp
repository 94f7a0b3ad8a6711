#pragma once
// What happens between the attempts of one market-data request: whether a
// finished attempt is done, worth another try, or final; and the back-off
// sleep before another try.
//
// Guarantees:
// - Nothing here keeps state between calls. The only state touched is the
//   caller's `refreshed` flag, which lives for one attempt loop (one request,
//   or one band of a sharded request) and goes from false to true at most
//   once, so a loop refreshes its session at most once.
// - The awaitables complete on the awaiting coroutine's executor; cancelling
//   the awaiting coroutine abandons a pending refresh wait or sleep, and
//   nothing is left to undo.
// - Reference arguments are read while the call runs: keep them alive until
//   the awaitable completes (await it at once).
// - Log events are built only when the log facade wants them; counters are
//   process-wide and may be bumped from many tasks at once.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "auth/session.hpp"
#include "config/retry.hpp"
#include "error.hpp"
#include "observability/log.hpp"
#include "runtime/task_local.hpp"
#include "util/duration.hpp"

namespace vantrel::korvi::macros {

inline constexpr std::string_view kLogTarget = "vantrel::korvi::macros";

// The fields of the band a task fetches (its dates or times and its side),
// set around a band's attempts: a retry or restart it logs says which band
// it was, so one slow or failing window can be told from the others.
inline runtime::TaskLocal<std::vector<observability::log::Field>> BAND_LOG_FIELDS;

// Logs `message` with the calling band's fields (none outside a band) ahead
// of `fields`.
asio::awaitable<void> log_in_band(observability::log::Level level, std::string_view target, std::string_view message,
                                  std::vector<observability::log::Field> fields);

// What the attempt loop does next. `Retry` after a session refresh means
// "again at once"; otherwise the loop backs off first (sleep_for_retry).
template <class T>
struct AttemptOutcome {
  struct Done {
    T value;
  };
  struct Retry {
    error::Error error;
  };
  struct Fail {
    error::Error error;
  };
  std::variant<Done, Retry, Fail> value;
};

namespace detail {

// The class of a failed attempt, independent of the attempt's value type so
// that every AttemptOutcome<T> shares one compiled classification.
struct FailureClass {
  bool retry = false;
  error::Error error;
};

asio::awaitable<FailureClass> classify_failure(error::Error failure, const auth::session::SessionToken& session,
                                               const auth::session::SessionSnapshot& snapshot, bool& refreshed,
                                               std::string_view endpoint);

}  // namespace detail

// Classifies one attempt. Counts "vantrel.grpc.errors" (label `endpoint`)
// for every failure except an Unauthenticated status that the session
// refresh answered; emits no log event. `snapshot` is the session this
// attempt used, so the refresh knows which generation the server rejected.
// Never fails: every result maps to exactly one outcome.
template <class T>
asio::awaitable<AttemptOutcome<T>> classify_attempt(std::expected<T, error::Error> result,
                                                    const auth::session::SessionToken& session,
                                                    const auth::session::SessionSnapshot& snapshot, bool& refreshed,
                                                    std::string_view endpoint) {
  using Outcome = AttemptOutcome<T>;
  if (result) co_return Outcome{typename Outcome::Done{std::move(*result)}};
  // Created in its own statement: g++ 12 may destroy by-value temporaries
  // of a co_await expression twice.
  auto classify = detail::classify_failure(std::move(result.error()), session, snapshot, refreshed, endpoint);
  auto failure = co_await std::move(classify);
  if (failure.retry) co_return Outcome{typename Outcome::Retry{std::move(failure.error)}};
  co_return Outcome{typename Outcome::Fail{std::move(failure.error)}};
}

// Backs off before attempt `attempt` + 1 (`attempt` is the number of the
// attempt that just failed, the first being 1): the policy's ladder delay,
// raised to a gRPC status's server hint (capped at max_delay, never
// jittered), then cut to `remaining` when an envelope is given. Counts
// "vantrel.grpc.retries", logs the WARN with the final delay, then sleeps on
// a timer of the awaiting executor; a zero delay returns without a timer.
// Never fails.
asio::awaitable<void> sleep_for_retry(std::optional<util::Duration> remaining, config::retry::RetryPolicy policy,
                                      std::string_view endpoint, const error::Error& last_error,
                                      std::uint32_t attempt);

// What is left of the retry envelope of a loop that began at `started`:
// absent when the policy has no envelope (max_elapsed zero), zero once it
// has passed.
std::optional<util::Duration> remaining_elapsed_budget(const config::retry::RetryPolicy& policy,
                                                       std::chrono::steady_clock::time_point started) noexcept;

// True when the policy has an envelope and more than max_elapsed has passed
// since `started`.
bool envelope_passed(const config::retry::RetryPolicy& policy, std::chrono::steady_clock::time_point started) noexcept;

}  // namespace vantrel::korvi::macros
