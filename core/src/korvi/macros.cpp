#include "korvi/macros.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "util/quote.hpp"

namespace vantrel::korvi::macros {

namespace log = observability::log;
namespace metrics = observability::metrics;
using error::Error;
using error::GrpcStatusKind;
using error::TransportErrorKind;

namespace {

void count_error(std::string_view endpoint) noexcept {
  metrics::increment_counter(metrics::GRPC_ERRORS, {{"endpoint", endpoint}});
}

// Statuses a server sends when it is overloaded, restarting or slow: the
// same request can succeed later.
bool transient_status(GrpcStatusKind kind) noexcept {
  return kind == GrpcStatusKind::DeadlineExceeded || kind == GrpcStatusKind::ResourceExhausted ||
         kind == GrpcStatusKind::Unavailable;
}

// A refused stream never reached the server's handler and a closed
// connection dropped it mid-way; every other transport failure (connect,
// TLS, a reset stream) would fail the same way again.
bool transient_transport(TransportErrorKind kind) noexcept {
  return kind == TransportErrorKind::H2StreamRefused || kind == TransportErrorKind::ConnectionClosed;
}

util::Duration elapsed_since(std::chrono::steady_clock::time_point started) noexcept {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // A start in the future (a caller's clock quirk) means nothing has elapsed.
  if (elapsed <= std::chrono::steady_clock::duration::zero()) return {};
  const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  return util::Duration{ns / 1'000'000'000u, static_cast<std::uint32_t>(ns % 1'000'000'000u)};
}

// a - b, or zero when b >= a.
util::Duration saturating_sub_duration(util::Duration a, util::Duration b) noexcept {
  if (b >= a) return {};
  if (a.nanos >= b.nanos) return util::Duration{a.seconds - b.seconds, a.nanos - b.nanos};
  return util::Duration{a.seconds - b.seconds - 1, a.nanos + 1'000'000'000u - b.nanos};
}

}  // namespace

namespace detail {

asio::awaitable<FailureClass> classify_failure(Error failure, const auth::session::SessionToken& session,
                                               const auth::session::SessionSnapshot& snapshot, bool& refreshed,
                                               std::string_view endpoint) {
  if (const auto* grpc = failure.get_if<Error::Grpc>()) {
    if (transient_status(grpc->kind)) {
      count_error(endpoint);
      co_return FailureClass{true, std::move(failure)};
    }
    if (grpc->kind == GrpcStatusKind::Unauthenticated && !refreshed) {
      // The refresh is single-flight per session generation, so a burst of
      // rejected requests costs one login; its id is picked up by the next
      // attempt's own snapshot.
      auto refresh = session.refresh(snapshot);
      auto renewed = co_await std::move(refresh);
      if (!renewed) co_return FailureClass{false, std::move(renewed.error())};
      refreshed = true;
      co_return FailureClass{true, std::move(failure)};
    }
  } else if (const auto* transport = failure.get_if<Error::Transport>()) {
    if (transient_transport(transport->kind)) {
      count_error(endpoint);
      co_return FailureClass{true, std::move(failure)};
    }
  }
  count_error(endpoint);
  co_return FailureClass{false, std::move(failure)};
}

}  // namespace detail

asio::awaitable<void> log_in_band(log::Level level, std::string_view target, std::string_view message,
                                  std::vector<log::Field> fields) {
  if (!log::enabled(level, target)) co_return;
  auto reading = BAND_LOG_FIELDS.get();
  std::optional<std::vector<log::Field>> band = co_await std::move(reading);
  if (band && !band->empty()) fields.insert(fields.begin(), band->begin(), band->end());
  log::emit_fields(level, target, std::string(message), std::move(fields));
}

asio::awaitable<void> sleep_for_retry(std::optional<util::Duration> remaining, config::retry::RetryPolicy policy,
                                      std::string_view endpoint, const Error& last_error, std::uint32_t attempt) {
  util::Duration delay = policy.delay_for_attempt(attempt);
  if (const auto* grpc = last_error.get_if<Error::Grpc>(); grpc != nullptr && grpc->retry_after) {
    // The server knows its own recovery time better than the ladder does,
    // but a hint never holds a request longer than the policy allows.
    const util::Duration hint = std::min(*grpc->retry_after, policy.max_delay);
    if (hint > delay) {
      auto logging = log_in_band(log::Level::Debug, kLogTarget, "raising retry delay to server-supplied RetryInfo hint",
                                 {log::field("endpoint", endpoint), log::field("hint_ms", hint.as_millis())});
      co_await std::move(logging);
      delay = hint;
    }
  }
  if (remaining) delay = std::min(delay, *remaining);

  metrics::increment_counter(metrics::GRPC_RETRIES, {{"endpoint", endpoint}});
  auto logging = log_in_band(log::Level::Warn, kLogTarget, "transient gRPC error — retrying with backoff",
                             {log::field("endpoint", endpoint), log::field("attempt", attempt),
                              log::field("delay_ms", delay.as_millis()),
                              log::field("error", util::escaped(last_error.to_string()))});
  co_await std::move(logging);

  // A retry at the very end of the envelope goes at once and costs no timer.
  if (delay == util::Duration{}) co_return;
  // to_chrono saturates and the timer saturates its expiry, so even a
  // centuries-long delay cannot overflow.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay.to_chrono()));
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
}

bool envelope_passed(const config::retry::RetryPolicy& policy, std::chrono::steady_clock::time_point started) noexcept {
  return policy.max_elapsed != util::Duration{} && elapsed_since(started) > policy.max_elapsed;
}

std::optional<util::Duration> remaining_elapsed_budget(const config::retry::RetryPolicy& policy,
                                                       std::chrono::steady_clock::time_point started) noexcept {
  if (policy.max_elapsed == util::Duration{}) return std::nullopt;
  return saturating_sub_duration(policy.max_elapsed, elapsed_since(started));
}

}  // namespace vantrel::korvi::macros
