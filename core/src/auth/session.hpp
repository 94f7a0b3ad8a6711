#pragma once
// The client's shared, refreshable market-data session.
//
// Guarantees:
// - Copies of a SessionToken share one state; it lives as long as any copy.
//   Operations keep the state alive for their own duration, so a token may be
//   dropped while one of its operations is pending.
// - An asynchronous read/write lock guards the session; an asynchronous
//   refresh mutex, always taken before it, admits one re-authentication at a
//   time. The exchange runs outside the read/write lock, so requests keep
//   taking snapshots while a refresh is slow or failing.
// - One re-authentication per generation: callers that queued behind it
//   share its outcome, and a caller whose snapshot is out of date gets the
//   current session at once.
// - A failed re-authentication is remembered for `failure_memory` (the retry
//   ladder's maximum delay): callers of the same generation within that time
//   share the failure instead of each starting a new login.
// - Cancelling a caller releases its waits and locks; an exchange that had
//   not completed leaves no trace.
// - No log event or error text carries the session id. Logging happens after
//   every lock is released.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "auth/creds.hpp"
#include "auth/pellam.hpp"
#include "error.hpp"

namespace vantrel::runtime {
class AsyncMutex;
}

namespace vantrel::auth::session {

// What one request attempt carries: the session id and its generation.
struct SessionSnapshot {
  creds::SecretString session_uuid;
  std::uint64_t version = 0;
};

using RecordedRefreshError = std::pair<error::AuthErrorKind, std::string>;

// The error handed to callers that waited behind a failed re-authentication:
// the recorded Auth kind and message, or ServerError with "session refresh
// already failed for this token generation".
error::Error coalesced_refresh_error(const std::optional<RecordedRefreshError>& recorded);

// Diagnostics of the refresh history.
struct RefreshHistory {
  std::uint64_t version = 0;
  std::uint64_t refresh_attempts = 0;  // completed re-authentications, saturating
  std::optional<RecordedRefreshError> last_refresh_error;
};

class SessionToken {
 public:
  // Version 0, no refresh yet. (`new` is a keyword in C++; `create` stands
  // in for it.) `exchange` and `failure_memory` come from the client's
  // configuration (auth timings, retry.max_delay).
  static SessionToken create(creds::SecretString session_uuid, std::string auth_url,
                             std::optional<pellam::AuthEnv> auth_env, creds::Credentials credentials,
                             pellam::ExchangeSettings exchange, std::chrono::milliseconds failure_memory);

  // The current session id and version. Does not fail.
  asio::awaitable<SessionSnapshot> snapshot() const;

  // The session after a refresh of `stale`'s generation: renews it only when
  // `stale` is still current (see the class comment), else returns the
  // current session at once.
  asio::awaitable<std::expected<SessionSnapshot, error::Error>> refresh(SessionSnapshot stale) const;

  // A copy of the current session id.
  asio::awaitable<creds::SecretString> current_uuid() const;

  asio::awaitable<RefreshHistory> history() const;

  struct State;

 private:
  SessionToken(std::shared_ptr<State> state, std::shared_ptr<runtime::AsyncMutex> refresh_lock)
      : inner_(std::move(state)), refresh_lock_(std::move(refresh_lock)) {}

  std::shared_ptr<State> inner_;
  std::shared_ptr<runtime::AsyncMutex> refresh_lock_;
};

}  // namespace vantrel::auth::session
