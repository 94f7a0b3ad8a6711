#include "auth/session.hpp"

#include <limits>

#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "runtime/mutex.hpp"
#include "runtime/rwlock.hpp"

namespace vantrel::auth::session {

namespace log = observability::log;
namespace metrics = observability::metrics;
using error::AuthErrorKind;
using error::Error;

struct SessionToken::State {
  runtime::AsyncRwLock lock;
  // Guarded by `lock`.
  creds::Credentials credentials;
  creds::SecretString session_uuid;
  std::string auth_url;
  std::optional<pellam::AuthEnv> auth_env;
  pellam::ExchangeSettings exchange;
  std::chrono::milliseconds failure_memory{0};
  std::uint64_t version = 0;
  std::uint64_t refresh_attempts = 0;
  std::optional<RecordedRefreshError> last_refresh_error;
  // When the latest re-authentication of the current generation failed.
  std::optional<std::chrono::steady_clock::time_point> failed_at;

  State(creds::Credentials c, creds::SecretString uuid, std::string url, std::optional<pellam::AuthEnv> env,
        pellam::ExchangeSettings ex, std::chrono::milliseconds memory)
      : credentials(std::move(c)),
        session_uuid(std::move(uuid)),
        auth_url(std::move(url)),
        auth_env(env),
        exchange(std::move(ex)),
        failure_memory(memory) {}

  SessionSnapshot copy_snapshot() const { return SessionSnapshot{session_uuid, version}; }

  bool failure_remembered(std::chrono::steady_clock::time_point now) const {
    return failed_at && now - *failed_at < failure_memory;
  }
};

Error coalesced_refresh_error(const std::optional<RecordedRefreshError>& recorded) {
  if (recorded) return Error::Auth{recorded->first, recorded->second};
  return Error::Auth{AuthErrorKind::ServerError, "session refresh already failed for this token generation"};
}

SessionToken SessionToken::create(creds::SecretString session_uuid, std::string auth_url,
                                  std::optional<pellam::AuthEnv> auth_env, creds::Credentials credentials,
                                  pellam::ExchangeSettings exchange, std::chrono::milliseconds failure_memory) {
  return SessionToken(std::make_shared<State>(std::move(credentials), std::move(session_uuid), std::move(auth_url),
                                              auth_env, std::move(exchange), failure_memory),
                      std::make_shared<runtime::AsyncMutex>());
}

namespace {

using StatePtr = std::shared_ptr<SessionToken::State>;
using MutexPtr = std::shared_ptr<runtime::AsyncMutex>;

std::uint64_t saturating_increment(std::uint64_t v) noexcept {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

asio::awaitable<SessionSnapshot> snapshot_of(StatePtr state) {
  auto guard = co_await state->lock.read();
  co_return state->copy_snapshot();
}

asio::awaitable<creds::SecretString> uuid_of(StatePtr state) {
  auto guard = co_await state->lock.read();
  co_return state->session_uuid;
}

asio::awaitable<RefreshHistory> history_of(StatePtr state) {
  auto guard = co_await state->lock.read();
  co_return RefreshHistory{state->version, state->refresh_attempts, state->last_refresh_error};
}

asio::awaitable<std::expected<SessionSnapshot, Error>> refresh_of(StatePtr state, MutexPtr refresh_lock,
                                                                  SessionSnapshot stale) {
  const std::uint64_t v = stale.version;
  std::uint64_t attempts_seen = 0;
  {
    auto read = co_await state->lock.read();
    if (state->version != v) co_return state->copy_snapshot();
    if (state->failure_remembered(std::chrono::steady_clock::now())) {
      co_return std::unexpected(coalesced_refresh_error(state->last_refresh_error));
    }
    attempts_seen = state->refresh_attempts;
  }

  auto mutex = co_await refresh_lock->lock();
  std::optional<std::string> url;
  std::optional<creds::Credentials> credentials;
  std::optional<pellam::AuthEnv> auth_env;
  std::optional<pellam::ExchangeSettings> exchange;
  {
    auto read = co_await state->lock.read();
    if (state->version != v) co_return state->copy_snapshot();
    if (state->refresh_attempts != attempts_seen) {
      co_return std::unexpected(coalesced_refresh_error(state->last_refresh_error));
    }
    url.emplace(state->auth_url);
    credentials.emplace(state->credentials.clone());
    auth_env = state->auth_env;
    exchange.emplace(state->exchange);
  }

  // Cancellation here unwinds before anything below is stored.
  // Created in its own statement: g++ 12 may destroy by-value temporaries
  // of a co_await expression twice.
  auto exchange_op = pellam::authenticate_at(std::move(*url), *credentials, auth_env, std::move(*exchange));
  auto outcome = co_await std::move(exchange_op);

  std::optional<SessionSnapshot> renewed;
  {
    auto write = co_await state->lock.write();
    state->refresh_attempts = saturating_increment(state->refresh_attempts);
    if (outcome) {
      state->last_refresh_error.reset();
      state->failed_at.reset();
      state->session_uuid = std::move(outcome->session_id);
      state->version += 1;
      renewed.emplace(state->copy_snapshot());
    } else {
      if (const auto* auth = outcome.error().get_if<Error::Auth>()) {
        state->last_refresh_error.emplace(auth->kind, auth->message);
      }
      state->failed_at = std::chrono::steady_clock::now();
    }
  }
  credentials.reset();
  mutex.unlock();

  if (!renewed) co_return std::unexpected(std::move(outcome.error()));
  metrics::increment_counter(metrics::AUTH_REFRESH);
  VANTREL_INFO("vantrel::auth::session", "session refreshed after Unauthenticated",
               log::field("version", renewed->version));
  co_return std::move(*renewed);
}

}  // namespace

asio::awaitable<SessionSnapshot> SessionToken::snapshot() const { return snapshot_of(inner_); }

asio::awaitable<std::expected<SessionSnapshot, Error>> SessionToken::refresh(SessionSnapshot stale) const {
  return refresh_of(inner_, refresh_lock_, std::move(stale));
}

asio::awaitable<creds::SecretString> SessionToken::current_uuid() const { return uuid_of(inner_); }

asio::awaitable<RefreshHistory> SessionToken::history() const { return history_of(inner_); }

}  // namespace vantrel::auth::session
