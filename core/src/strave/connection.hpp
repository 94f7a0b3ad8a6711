#pragma once
// The TLS connection to one of the streaming servers: the order in which the
// configured hosts are tried, the walk over them, and the blocking TLS stream
// the login and the I/O loop then read frames from.
//
// Guarantees:
// - Blocking calls on the calling thread; each connection owns a private
//   io_context, so no runtime thread is involved and nothing completes after
//   a call returns.
// - Every wait (TCP connect, TLS handshake) runs in slices of at most 100 ms
//   and looks at the shutdown flag (util::AbortFlag) between them: once it is
//   raised, the walk ends with Stream/Disconnected "connection aborted: client
//   shutting down", whatever it was waiting for.
// - A server is accepted only by the pinned verifier (strave/pinning.hpp): a
//   refused server never receives an application byte.
// - Every OpenSSL step of the TLS session (its context, each handshake step,
//   each record read or written, the close alert, its end) runs inside a
//   token of the TLS gate (util/tls_gate.hpp), and no wait does: a fork
//   never waits for a session that waits for its server. Every wait ends
//   once the gate closes, and a connect, a wait or a step that meets the
//   closed gate parks the calling thread rather than touch OpenSSL.
// - The stream belongs to one thread at a time (the connecting thread during
//   login, then the I/O thread); it takes no locks.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "config/config.hpp"
#include "config/environment.hpp"
#include "error.hpp"
#include "strave/framing.hpp"
#include "strave/pinning.hpp"
#include "util/abort_flag.hpp"

namespace vantrel::strave::connection {

// TCP keep-alive of the streaming socket.
struct KeepAlive {
  std::uint64_t idle_secs = 5;      // idle time before the first probe
  std::uint64_t interval_secs = 2;  // between probes
  std::uint32_t retries = 2;        // probes before the connection is dropped
};

// The keep-alive settings of a streaming configuration.
inline KeepAlive keepalive_of(const config::strave::StreamingConfig& cfg) noexcept {
  return KeepAlive{cfg.keepalive_idle_secs, cfg.keepalive_interval_secs, cfg.keepalive_retries};
}

// The client side of one TLS connection, as the byte stream the frame reader
// and writers use.
//
// Reads and writes wait at most the stream's read and write timeouts (set at
// connect, changed by the login and the I/O loop). A read returns 0 when the
// server closed the TLS session cleanly; a read that times out with nothing
// read fails with kind WouldBlock (as a socket read timeout does on Linux)
// and leaves the stream usable; a server that closed the socket without
// ending the TLS session gives UnexpectedEof. A write that times out (also
// WouldBlock) leaves the stream broken: later writes fail.
//
// A write waits only for what the socket does not take at once: once that
// wait has begun, the stop flag it was given (stop_writes_on) or the
// gate's closing ends it promptly with ConnectionAborted, and the stream is
// broken as after a timeout (its frame is half-written).
class TlsStream final : public framing::ByteStream {
 public:
  struct Impl;
  explicit TlsStream(std::unique_ptr<Impl> impl) noexcept;
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  std::expected<std::size_t, error::IoError> read_some(std::span<std::uint8_t> buf) override;
  // The same with this call's own limit in place of the read timeout.
  std::expected<std::size_t, error::IoError> read_some_for(std::span<std::uint8_t> buf,
                                                           std::chrono::nanoseconds timeout);
  std::expected<void, error::IoError> write_all(std::span<const std::uint8_t> bytes) override;
  // Writes go straight to the socket, so there is nothing to push.
  std::expected<void, error::IoError> flush() override { return {}; }

  // The flag that ends a write waiting for a server that does not read:
  // the session's stop, given by the thread that owns the stream. It must
  // outlive the stream's writes. None by default.
  void stop_writes_on(util::AbortFlag stop) noexcept;

  void set_read_timeout(std::chrono::nanoseconds timeout) noexcept;
  void set_write_timeout(std::chrono::nanoseconds timeout) noexcept;
  std::chrono::nanoseconds read_timeout() const noexcept;
  std::chrono::nanoseconds write_timeout() const noexcept;

  // Sends the TLS close alert (waiting at most the write timeout) and closes
  // the socket. Later reads and writes fail.
  void shutdown() noexcept;

  // "host:port" of the server.
  const std::string& server() const noexcept;
  // The negotiated protocol, "TLSv1.2" or "TLSv1.3".
  std::string protocol_version() const;
  // The socket's descriptor, for socket options; -1 once closed.
  int native_handle() const noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

// A connected server: the stream and its address text ("host:port").
struct Connection {
  std::unique_ptr<TlsStream> stream;
  std::string server;
};

// The hosts in trial order: the preferred host first, then the others in
// their order. Without a preferred index, or with one past the end, a copy.
config::HostList order_hosts(const config::HostList& hosts, std::optional<std::size_t> preferred);

// Tries the hosts in order and returns the first connection that completes
// its TLS handshake with the streaming verifier
// (pinning::PinnedVerifier::for_streaming, made afresh per host). A failed
// host is logged at WARN and the walk goes on; when all fail, the error is
// the walk's (error::HostWalk): every host tried with its own failure, of
// the first host's kind. An empty list fails with Stream/ConnectionRefused
// "no servers configured". Log target "vantrel::strave::connection".
std::expected<Connection, error::Error> connect_to_servers(const config::HostList& hosts,
                                                           std::chrono::nanoseconds connect_timeout,
                                                           std::chrono::nanoseconds read_timeout,
                                                           std::chrono::nanoseconds write_timeout,
                                                           const KeepAlive& keepalive,
                                                           util::AbortFlag shutdown);

// One host: the server name judged, resolve (first address only), TCP
// connect within `connect_timeout`, no-delay, keep-alive (a refusal is logged
// and ignored), the stream's timeouts, TLS 1.2 or 1.3 with `verifier`, and
// the handshake, which must complete within the read timeout. Errors:
// - Stream/ConnectionRefused: invalid TLS server name, TLS setup, TLS
//   handshake (the verifier's refusal text included);
// - Io: a lookup that gave no address (util::net::lookup_failed), TCP
//   connect ("connect to {host:port} failed: {the system's text}", or
//   TimedOut "connect to {host:port} timed out after {ms} ms" past the
//   limit) and socket options;
// - Tls: a TLS configuration that cannot be built;
// - Stream/Disconnected "connection aborted: client shutting down" when the
//   shutdown flag is raised while waiting.
std::expected<std::unique_ptr<TlsStream>, error::Error> try_connect(
    const config::HostPort& host, std::chrono::nanoseconds connect_timeout, std::chrono::nanoseconds read_timeout,
    std::chrono::nanoseconds write_timeout, const KeepAlive& keepalive, util::AbortFlag shutdown,
    std::shared_ptr<const pinning::PinnedVerifier> verifier);

// The text of the shutdown error, shared with the login wait's own.
inline constexpr std::string_view kConnectAborted = "connection aborted: client shutting down";
// Stream/Disconnected with that text: a connect, or a start around it, that
// its abort flag ended.
error::Error connect_aborted();

}  // namespace vantrel::strave::connection
