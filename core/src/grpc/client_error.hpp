#pragma once
// The HTTP/2 client's own failures, as a small chain of typed links.
//
// We own the HTTP/2 client, so its failures are ours to describe. Each link
// says what went wrong at one level (a request timeout, a failed connect, an
// HTTP/2 protocol error, an I/O error, the connector's own error, or a plain
// wrapper text) and may point at the link that caused it. The classifiers of
// channel_error.hpp walk these chains and recognise links by their type,
// never by their text.
//
// All types here are immutable values once built; chains share their tails
// through shared_ptr<const ...>, so they can be copied between threads.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"

namespace vantrel::grpc::channel {

// What one connection attempt of the connector fails with.
struct ConnectorError {
  struct Tcp {
    error::IoError source;
  };
  struct Tls {
    error::IoError source;
  };
  struct InvalidServerName {
    std::string host;
  };
  std::variant<Tcp, Tls, InvalidServerName> value;

  // "tcp connect: {}", "tls handshake: {}", "invalid server name {:?}".
  std::string to_string() const;
  // Variant name and its one field by name: Tcp { source: ... }.
  std::string debug() const;
};

// An HTTP/2 protocol error as the client saw it.
struct H2Error {
  enum class Kind : std::uint8_t {
    StreamReset,  // RST_STREAM sent or received, with `code`
    GoAway,       // GOAWAY sent or received, with `code`
    Code,         // a bare HTTP/2 error code, `code`
    Io,           // the connection's I/O failed underneath the protocol
    Local,        // local misuse (a request on an inactive stream, say)
  };
  Kind kind = Kind::Local;
  std::uint32_t code = 0;  // HTTP/2 error code where the kind has one
  std::string text;

  const std::string& to_string() const noexcept { return text; }
};

inline constexpr std::uint32_t kH2NoError = 0x0;
inline constexpr std::uint32_t kH2ProtocolError = 0x1;
inline constexpr std::uint32_t kH2InternalError = 0x2;
inline constexpr std::uint32_t kH2RefusedStream = 0x7;
inline constexpr std::uint32_t kH2Cancel = 0x8;

// The client's own per-request timeout expired.
struct RequestTimeoutError {
  std::string text = "request timed out";
};
// The client could not establish a connection for a request.
struct ConnectFailureError {
  std::string text;
};
// A link that only adds context.
struct WrapperError {
  std::string text;
};

struct ClientError {
  std::variant<RequestTimeoutError, ConnectFailureError, H2Error, error::IoError, ConnectorError, WrapperError> value;
  std::shared_ptr<const ClientError> cause;

  // This link's text only.
  std::string to_string() const;

  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value);
  }

  template <class V>
  static std::shared_ptr<const ClientError> make(V v, std::shared_ptr<const ClientError> cause = nullptr) {
    return std::make_shared<const ClientError>(ClientError{std::move(v), std::move(cause)});
  }
};

// A gRPC status as the client produced it: either the server's own (no
// cause) or one made locally for a failure (with the cause that made it).
struct ClientStatus {
  std::int32_t code = 0;
  std::string message;  // already percent-decoded
  std::string details;  // grpc-status-details-bin, already base64-decoded
  std::vector<std::pair<std::string, std::string>> metadata;  // response headers and trailers
  std::shared_ptr<const ClientError> cause;

  // "status: {code}, message: {message}" plus ", cause: {chain}" when caused
  // locally.
  std::string to_string() const;
};

}  // namespace vantrel::grpc::channel
