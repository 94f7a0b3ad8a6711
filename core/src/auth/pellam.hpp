#pragma once
// The login exchange with the authentication service: one HTTPS POST of the
// credentials as JSON, answered by the session id and the account's tiers.
//
// Guarantees:
// - authenticate_at runs on the awaiting coroutine's executor; the HTTPS
//   request itself (libcurl) runs on the runtime's blocking pool and the
//   pause between attempts is a steady_timer, so no worker thread blocks.
// - Cancelling the awaiting coroutine (dropping the operation) completes it
//   at once; the attempt in flight is told to stop and ends on its blocking
//   thread within about a second, releasing its connection and body.
// - The request body (it holds the password or the API key) and the answer
//   (it holds the session id) live only in wiped buffers; neither, nor the
//   terminal key, reaches a log event or an error text. libcurl's own copies
//   are wiped as it frees them (auth/curl_memory), unless the host process
//   initialised libcurl first.
// - Every failure is an Error::Auth value; nothing throws but the runtime's
//   cancellation (asio::error::operation_aborted).

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/creds.hpp"
#include "config/config.hpp"
#include "error.hpp"
#include "util/secret.hpp"

namespace vantrel::auth::pellam {

enum class EnvType : std::uint8_t { Stage = 0 };

// The staging marker of a login; sent as {"envType":"STAGE"}.
struct AuthEnv {
  EnvType env_type = EnvType::Stage;
};

// The marker a login against `env` carries: one for STAGE, none for PROD.
std::optional<AuthEnv> auth_env_for(config::MarketDataEnvironment env) noexcept;

struct AuthUser {
  std::optional<std::string> email;
  std::optional<std::int32_t> stock_subscription;
  std::optional<std::int32_t> options_subscription;
  std::optional<std::int32_t> indices_subscription;
  std::optional<std::int32_t> interest_rate_subscription;

  // 2 to the power of the highest recognised tier (0..3): 1, 2, 4 or 8. With
  // no recognised tier, 1 and a WARN event.
  std::size_t max_concurrent_requests() const;
};

struct AuthResponse {
  creds::SecretString session_id;  // 36-character UUID text, validated
  std::optional<AuthUser> user;
  std::optional<std::string> session_created;  // carried, never interpreted
};

// The login body's members, borrowed from the caller's Credentials.
struct AuthRequest {
  std::optional<std::string_view> email;
  std::optional<std::string_view> password;
  std::optional<std::string_view> api_key;
  std::optional<AuthEnv> auth_env;

  // EmailPassword gives email and password; ApiKey gives apiKey alone (its
  // e-mail is not sent). `credentials` must outlive the request.
  static AuthRequest from(const creds::Credentials& credentials, std::optional<AuthEnv> auth_env);
};

// The owner of the encoded body bytes; wipes its whole allocation when the
// last shared view goes.
class SecretJsonBody {
 public:
  static constexpr std::size_t kInitialCapacity = 128;
  explicit SecretJsonBody(util::WipedBuffer bytes) noexcept : bytes_(std::move(bytes)) {}
  std::string_view bytes() const noexcept { return bytes_.view(); }

 private:
  util::WipedBuffer bytes_;
};

using SharedBody = std::shared_ptr<const SecretJsonBody>;

// The compact JSON body: members email, password, apiKey, authEnv in this
// order, each only when present. Text that is not valid UTF-8 cannot be
// written as JSON and fails with "failed to encode auth request: {}".
std::expected<SharedBody, error::Error> auth_request_body_bytes(const AuthRequest& request);

// "abc...@domain" (first three characters of the local part, the whole
// domain), or "<redacted>" for text that is no e-mail address.
std::string redacted_email_prefix(std::string_view email);

// "authentication failed (server returned HTTP {})".
std::string server_error_message(std::uint16_t status);

// True for a connection failure (name resolution, TCP connect, TLS
// handshake) or a time-out.
bool is_transient_network_error(const error::HttpError& error) noexcept;

// Reads a 2xx answer body: one JSON object, strict (duplicated named member,
// wrong type, fraction or out-of-range tier, missing or null sessionId,
// anything but whitespace after it: malformed). The session id is not
// validated here. Errors are "authentication response was malformed".
std::expected<AuthResponse, error::Error> decode_auth_response(std::string_view body);

// The longest answer body read; a longer one counts as malformed.
inline constexpr std::size_t kMaxResponseBytes = 64 * 1024;

// What one call needs besides the URL and the credentials: the terminal key
// header and the timings of the attempts.
struct ExchangeSettings {
  std::string terminal_key;  // never logged or shown
  std::chrono::milliseconds attempt_timeout{10000};
  std::chrono::milliseconds connect_timeout{5000};
  std::uint32_t attempts = 3;  // at least 1 is made
  std::chrono::milliseconds retry_pause{2000};
  // Where the URL came from, named by a failure to look its host up.
  std::optional<config::Origin> url_origin;

  static ExchangeSettings from_config(const config::auth::AuthConfig& auth);
};

// Logs in at `url`. `credentials` is borrowed and must outlive the operation.
asio::awaitable<std::expected<AuthResponse, error::Error>> authenticate_at(std::string url,
                                                                            const creds::Credentials& credentials,
                                                                            std::optional<AuthEnv> auth_env,
                                                                            ExchangeSettings settings);

namespace detail {
// HTTPS attempts currently running on the blocking pool (for tests that
// check that an abandoned attempt ends).
std::size_t attempts_in_flight() noexcept;
}  // namespace detail

}  // namespace vantrel::auth::pellam
