#pragma once
// The authenticated session of the flat-file service: TCP connect, TLS with
// the pinned verifier over the flat-file host names, then the login frames
// and the reply loop.
//
// Guarantees:
// - No time limit, lock or state of its own: the download driver bounds
//   connect_and_login by its connect limit, and cancelling it drops the
//   half-open connection (RAII).
// - A server is accepted only under one of the pinned flat-file names
//   (util::trust::flatfile_pinning) with the pinned leaf key.
// - The login payload lives only in a wiped buffer.
// - The stream's I/O objects belong to the executor of the coroutine that
//   connected: a session must not outlive the context that runs it (the
//   download driver runs on a runtime strand, which lives for the process).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "auth/creds.hpp"
#include "error.hpp"
#include "flatfiles/framing.hpp"

namespace vantrel::flatfiles::session {

// One entry of the driver's host list.
struct KorviHost {
  std::string host;
  std::uint16_t port = 0;
};

// A logged-in connection and the account's metadata bundle (the last
// METADATA payload, invalid UTF-8 replaced by U+FFFD). Dropping it closes
// the connection without a TLS close notification.
struct AuthedSession {
  std::unique_ptr<framing::TlsStream> stream;
  std::string bundle;
};

// The login's verdict on the server's replies, one frame at a time: none
// while more are needed, the METADATA bundle once both it and SESSION_TOKEN
// (or CONNECTED) have come, or the error that ends the login (DISCONNECTED:
// FlatFilesUnavailable AuthRejected with its ordinal; an unexpected code: an
// Auth ServerError). Pure, so any source of frames can drive it.
class LoginReplies {
 public:
  static constexpr int kMaxReplies = 6;

  std::optional<std::expected<std::string, error::Error>> take(std::uint16_t msg_code,
                                                               std::span<const std::uint8_t> payload);
  // The error once kMaxReplies replies brought no verdict.
  error::Error exhausted() const;

 private:
  std::optional<std::string> bundle_;
  bool established_ = false;
};

// The payload of the VERSION frame: a big-endian u32 byte count, then
// {"terminal.version":"1.8.6-A","client":"vantrel"}.
std::vector<std::uint8_t> build_version_payload();

// Resolve, TCP connect (addresses in resolver order), no-delay, TLS 1.2/1.3
// with the pinned verifier. Errors: Config/InvalidValue "korvi.sni" for a
// name TLS cannot carry; Io/InvalidInput "could not resolve to any
// address"; Io for connect and socket failures (a connect's "connect to
// {host}:{port} failed: {text}"); Io/InvalidData for a failed
// handshake (the verifier's refusal text when it refused).
asio::awaitable<std::expected<std::unique_ptr<framing::TlsStream>, error::Error>> connect_tls(KorviHost host);

// CREDENTIALS and VERSION frames, then at most six replies until both a
// METADATA bundle and SESSION_TOKEN (or CONNECTED) have arrived.
asio::awaitable<std::expected<AuthedSession, error::Error>> login(std::unique_ptr<framing::TlsStream> stream,
                                                                  const auth::creds::Credentials& credentials);

asio::awaitable<std::expected<AuthedSession, error::Error>> connect_and_login(
    KorviHost host, const auth::creds::Credentials& credentials);

}  // namespace vantrel::flatfiles::session
