#include "strave/connection.hpp"

#include <openssl/ssl.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "error_host_walk.hpp"
#include "observability/log.hpp"
#include "strave/stream_failure.hpp"
#include "util/crypto_provider.hpp"
#include "util/net.hpp"
#include "util/net_connect.hpp"
#include "util/openssl_error.hpp"
#include "util/tls_gate.hpp"
#include "util/tls_stream.hpp"

namespace vantrel::strave::connection {

namespace {

constexpr std::string_view kConnectionTarget = "vantrel::strave::connection";
// The longest single wait before the shutdown flag is looked at again.
constexpr std::chrono::milliseconds kRunSlice{100};
// A close alert is sent at once; waiting for the server's answer to it is
// bounded tighter than a write, so a teardown never lingers.
constexpr std::chrono::milliseconds kShutdownLimit{250};

using Clock = std::chrono::steady_clock;
namespace vlog = observability::log;

enum class WaitEnd : std::uint8_t { Done, TimedOut, Aborted };

Clock::time_point deadline_after(std::chrono::nanoseconds d) {
  const auto now = Clock::now();
  if (d <= std::chrono::nanoseconds::zero()) return now;
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

// Runs `io` until `done`, the deadline, the shutdown flag (when given, as to
// a connect's waits and a session's writes) or the closing of the TLS gate,
// so that the exit need not wait out a silent server. On the two latter
// `cancel` is called and `io` runs on until the pending operation has
// completed, so its handler never outlives the call; a wait that the gate's
// closing ended then parks its thread, which goes no further into its TLS
// work. What is ready runs first: the flags end a wait, not work the socket
// takes at once (a stop's own STOP frame still goes out). The session's
// OpenSSL steps run inside tokens of their own (util/tls_stream.hpp); the
// wait holds none.
template <class Cancel>
WaitEnd wait_for(asio::io_context& io, const bool& done, Clock::time_point deadline,
                 const util::AbortFlag* shutdown, Cancel&& cancel) {
  WaitEnd end = WaitEnd::Done;
  bool gate_closed = false;
  if (io.stopped()) io.restart();
  io.poll();
  while (!done) {
    gate_closed = util::tls_gate::closed();
    if (gate_closed || (shutdown != nullptr && shutdown->raised())) {
      end = WaitEnd::Aborted;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      end = WaitEnd::TimedOut;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    if (io.stopped()) io.restart();
    io.run_one_for(std::min<std::chrono::nanoseconds>(left, kRunSlice));
  }
  if (!done) {
    cancel();
    while (!done) {
      if (io.stopped()) io.restart();
      if (io.run_one() == 0 && !done) break;  // nothing left to run: the handler cannot come
    }
  }
  if (gate_closed) util::tls_gate::park_if_closed();
  return end;
}

error::IoError io_error_of(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category()) {
    return error::IoError::from_errno(ec.value());
  }
  if (ec == asio::ssl::error::stream_truncated) {
    return error::IoError{error::IoErrorKind::UnexpectedEof, "peer closed connection without sending TLS close_notify"};
  }
  if (ec == asio::error::eof) return error::IoError{error::IoErrorKind::UnexpectedEof, "unexpected end of file"};
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category()) {
    return error::IoError{error::IoErrorKind::InvalidData, util::error_text(ec)};
  }
  return error::IoError::other(util::error_text(ec));
}

// A read or write that waited its whole limit: what a socket with a timeout
// reports on this platform.
error::IoError timed_out_io() { return error::IoError::from_errno(EAGAIN); }

// Keep-alive with the given probe timing; the first refusal's text.
std::optional<std::string> arm_keepalive(int fd, const KeepAlive& keepalive) {
  const auto refused =
      util::net::arm_tcp_keepalive(fd, keepalive.idle_secs, keepalive.interval_secs, keepalive.retries);
  if (refused) return error::IoError::from_errno(*refused).message;
  return std::nullopt;
}

}  // namespace

struct TlsStream::Impl {
  asio::io_context io{1};
  asio::ip::tcp::socket socket{io};  // until the TLS session takes it over
  std::optional<asio::ssl::context> context;
  std::optional<util::TlsStream<asio::ip::tcp::socket>> tls;
  std::string server;
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  bool broken = false;  // a write was cut short: the TLS record stream is lost
  util::AbortFlag write_stop;

  asio::ip::tcp::socket& lowest() { return tls ? tls->next_layer() : socket; }
  void close() noexcept {
    std::error_code ignored;
    lowest().close(ignored);
  }

  // The session's SSL object and its context go back to OpenSSL inside a
  // token: its end is OpenSSL work too.
  ~Impl() {
    const util::tls_gate::Token token;
    tls.reset();
    context.reset();
  }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

TlsStream::~TlsStream() {
  if (!impl_) return;
  impl_->close();
  impl_.reset();
}

std::expected<std::size_t, error::IoError> TlsStream::read_some(std::span<std::uint8_t> buf) {
  return read_some_for(buf, impl_->read_timeout);
}

std::expected<std::size_t, error::IoError> TlsStream::read_some_for(std::span<std::uint8_t> buf,
                                                                    std::chrono::nanoseconds timeout) {
  Impl& s = *impl_;
  if (!s.tls || !s.lowest().is_open()) {
    return std::unexpected(error::IoError{error::IoErrorKind::NotConnected, "the connection is closed"});
  }
  if (buf.empty()) return std::size_t{0};
  bool done = false;
  std::error_code result;
  std::size_t got = 0;
  s.tls->async_read_some(asio::buffer(buf.data(), buf.size()), [&](const std::error_code& ec, std::size_t n) {
    result = ec;
    got = n;
    done = true;
  });
  const WaitEnd end = wait_for(s.io, done, deadline_after(timeout), nullptr, [&] {
    std::error_code ignored;
    s.lowest().cancel(ignored);
  });
  if (got > 0) return got;
  if (end == WaitEnd::TimedOut && result == asio::error::operation_aborted) return std::unexpected(timed_out_io());
  if (result == asio::error::eof) return std::size_t{0};  // the server's close alert
  if (!result) return std::size_t{0};
  return std::unexpected(io_error_of(result));
}

std::expected<void, error::IoError> TlsStream::write_all(std::span<const std::uint8_t> bytes) {
  Impl& s = *impl_;
  if (!s.tls || !s.lowest().is_open() || s.broken) {
    return std::unexpected(error::IoError{error::IoErrorKind::NotConnected, "the connection is closed"});
  }
  if (bytes.empty()) return {};
  bool done = false;
  std::error_code result;
  asio::async_write(*s.tls, asio::buffer(bytes.data(), bytes.size()),
                    [&](const std::error_code& ec, std::size_t) {
                      result = ec;
                      done = true;
                    });
  const WaitEnd end = wait_for(s.io, done, deadline_after(s.write_timeout), &s.write_stop, [&] {
    std::error_code ignored;
    s.lowest().cancel(ignored);
  });
  if (!result) return {};
  s.broken = true;
  if (end == WaitEnd::TimedOut && result == asio::error::operation_aborted) return std::unexpected(timed_out_io());
  if (end == WaitEnd::Aborted && result == asio::error::operation_aborted) {
    return std::unexpected(error::IoError{error::IoErrorKind::ConnectionAborted, "write cut off: the connection is stopping"});
  }
  return std::unexpected(io_error_of(result));
}

void TlsStream::stop_writes_on(util::AbortFlag stop) noexcept { impl_->write_stop = stop; }
void TlsStream::set_read_timeout(std::chrono::nanoseconds timeout) noexcept { impl_->read_timeout = timeout; }
void TlsStream::set_write_timeout(std::chrono::nanoseconds timeout) noexcept { impl_->write_timeout = timeout; }
std::chrono::nanoseconds TlsStream::read_timeout() const noexcept { return impl_->read_timeout; }
std::chrono::nanoseconds TlsStream::write_timeout() const noexcept { return impl_->write_timeout; }

void TlsStream::shutdown() noexcept {
  Impl& s = *impl_;
  try {
    if (s.tls && s.lowest().is_open() && !s.broken) {
      bool done = false;
      s.tls->async_shutdown([&](const std::error_code&) { done = true; });
      wait_for(s.io, done, deadline_after(std::min<std::chrono::nanoseconds>(s.write_timeout, kShutdownLimit)), nullptr,
               [&] {
                 std::error_code ignored;
                 s.lowest().cancel(ignored);
               });
    }
  } catch (...) {
    // Closing below is all that is left to do.
  }
  s.close();
}

const std::string& TlsStream::server() const noexcept { return impl_->server; }

std::string TlsStream::protocol_version() const {
  if (!impl_->tls) return {};
  const util::tls_gate::Token token;
  return SSL_get_version(impl_->tls->native_handle());
}

int TlsStream::native_handle() const noexcept {
  auto& sock = impl_->lowest();
  return sock.is_open() ? static_cast<int>(sock.native_handle()) : -1;
}

config::HostList order_hosts(const config::HostList& hosts, std::optional<std::size_t> preferred) {
  if (!preferred || *preferred >= hosts.size()) return hosts;
  config::HostList out;
  out.reserve(hosts.size());
  out.push_back(hosts[*preferred]);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i != *preferred) out.push_back(hosts[i]);
  }
  return out;
}

std::expected<std::unique_ptr<TlsStream>, error::Error> try_connect(
    const config::HostPort& host, std::chrono::nanoseconds connect_timeout, std::chrono::nanoseconds read_timeout,
    std::chrono::nanoseconds write_timeout, const KeepAlive& keepalive, util::AbortFlag shutdown,
    std::shared_ptr<const pinning::PinnedVerifier> verifier) {
  using error::StreamErrorKind;
  const std::string address = fmt::format("{}:{}", host.host, host.port);
  auto impl = std::make_unique<TlsStream::Impl>();
  impl->server = address;
  if (shutdown.raised()) return std::unexpected(connect_aborted());

  // 1. The server name: an address in its text form, or a DNS name, which is
  // judged before it is resolved.
  std::error_code ec;
  std::string server_name;
  bool send_sni = false;
  if (const auto ip = asio::ip::make_address(host.host, ec); !ec) {
    server_name = ip.to_string();
  } else if (auto problem = util::net::dns_name_problem(host.host)) {
    return std::unexpected(
        stream_error(StreamErrorKind::ConnectionRefused, fmt::format("invalid TLS server name '{}': {}", host.host, *problem)));
  } else {
    server_name = host.host;
    send_sni = true;
  }

  // 2. The first resolved address.
  asio::ip::tcp::resolver resolver(impl->io);
  const auto resolved = resolver.resolve(host.host, std::to_string(host.port), asio::ip::resolver_base::numeric_service, ec);
  if (ec || resolved.empty()) {
    using Stage = util::net::ConnectFailure::Stage;
    error::IoError io = util::net::lookup_failed({ec ? Stage::Resolve : Stage::NoAddress, ec});
    // A name a setting gave is fixed there.
    io.message = config::naming_origin(std::move(io.message), "host", host.origin);
    return std::unexpected(error::Error(error::Error::Io{std::move(io)}));
  }
  const asio::ip::tcp::endpoint endpoint = resolved.begin()->endpoint();

  // 3. TCP connect within the limit.
  {
    bool done = false;
    std::error_code result;
    impl->socket.async_connect(endpoint, [&](const std::error_code& e) {
      result = e;
      done = true;
    });
    const WaitEnd end = wait_for(impl->io, done, deadline_after(connect_timeout), &shutdown, [&] {
      std::error_code ignored;
      impl->socket.close(ignored);
    });
    if (end == WaitEnd::Aborted) return std::unexpected(connect_aborted());
    if (end == WaitEnd::TimedOut && result == asio::error::operation_aborted) {
      return std::unexpected(error::timed_out_at(
          "connect", address, std::chrono::duration_cast<std::chrono::milliseconds>(connect_timeout)));
    }
    if (result) return std::unexpected(error::connect_failed(address, io_error_of(result)));
  }

  // 4. Frames are tiny: no coalescing delay.
  impl->socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) return std::unexpected(error::Error(error::Error::Io{io_error_of(ec)}));

  // 5. Keep-alive is a help, not a requirement: the read timeouts catch a
  // dead connection anyway.
  if (auto problem = arm_keepalive(impl->socket.native_handle(), keepalive)) {
    VANTREL_WARN(kConnectionTarget, "failed to arm TCP keepalive on STRAVE socket; relying on application-level timeouts only",
                 vlog::field("error", *problem));
  }

  // 6. The stream's timeouts.
  impl->read_timeout = read_timeout;
  impl->write_timeout = write_timeout;

  // 7. TLS 1.2 or 1.3, the library's default suites and groups, the pinned
  // verifier, no client certificate.
  if (!verifier) verifier = pinning::PinnedVerifier::for_streaming();
  {
    const util::tls_gate::Token token;
    try {
      impl->context.emplace(asio::ssl::context::tls_client);
    } catch (const std::system_error& e) {
      return std::unexpected(error::Error(error::Error::Tls{{fmt::format("cannot build the TLS configuration: {}", e.what())}}));
    }
    SSL_CTX* ctx = impl->context->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
      return std::unexpected(error::Error(error::Error::Tls{{"the TLS library supports neither TLS 1.2 nor TLS 1.3"}}));
    }
    if (auto applied = verifier->apply_to(ctx); !applied) return std::unexpected(std::move(applied.error()));
  }

  // 8. The client session for the server name.
  try {
    impl->tls.emplace(std::move(impl->socket), *impl->context);
  } catch (const std::system_error& e) {
    return std::unexpected(
        stream_error(StreamErrorKind::ConnectionRefused, fmt::format("TLS setup for {} failed: {}", address, e.what())));
  }
  if (auto bound = pinning::PinnedVerifier::bind_server_name(impl->tls->native_handle(), server_name, send_sni); !bound) {
    return std::unexpected(stream_error(StreamErrorKind::ConnectionRefused,
                                        fmt::format("TLS setup for {} failed: {}", address, bound.error().to_string())));
  }

  // 9. The handshake, within the read timeout.
  {
    bool done = false;
    std::error_code result;
    impl->tls->async_handshake(asio::ssl::stream_base::client, [&](const std::error_code& e) {
      result = e;
      done = true;
    });
    const WaitEnd end = wait_for(impl->io, done, deadline_after(read_timeout), &shutdown, [&] {
      std::error_code ignored;
      impl->tls->next_layer().close(ignored);
    });
    if (end == WaitEnd::Aborted) return std::unexpected(connect_aborted());
    if (result) {
      std::string why;
      if (auto refusal = pinning::PinnedVerifier::refusal(impl->tls->native_handle())) {
        why = refusal->message;
      } else if (end == WaitEnd::TimedOut && result == asio::error::operation_aborted) {
        why = error::IoError::from_errno(ETIMEDOUT).message;
      } else {
        why = io_error_of(result).message;
      }
      return std::unexpected(
          stream_error(StreamErrorKind::ConnectionRefused, fmt::format("TLS handshake with {} failed: {}", address, why)));
    }
  }
  return std::make_unique<TlsStream>(std::move(impl));
}

std::expected<Connection, error::Error> connect_to_servers(const config::HostList& hosts,
                                                           std::chrono::nanoseconds connect_timeout,
                                                           std::chrono::nanoseconds read_timeout,
                                                           std::chrono::nanoseconds write_timeout,
                                                           const KeepAlive& keepalive,
                                                           util::AbortFlag shutdown) {
  {
    // A connect begun once the exit has closed the gate parks here, before
    // it reaches any server.
    const util::tls_gate::Token token;
    util::install_crypto_provider();
  }
  if (hosts.empty()) {
    return std::unexpected(stream_error(error::StreamErrorKind::ConnectionRefused, "no servers configured"));
  }
  error::HostWalk walk;
  for (const auto& host : hosts) {
    if (shutdown.raised()) return std::unexpected(connect_aborted());
    const std::string address = fmt::format("{}:{}", host.host, host.port);
    VANTREL_DEBUG(kConnectionTarget, "attempting STRAVE connection", vlog::field("server", address));
    // Its waits end once the exit closes the gate (see wait_for), and a
    // host tried once the gate has closed is not reached.
    util::tls_gate::park_if_closed();
    auto attempt = try_connect(host, connect_timeout, read_timeout, write_timeout, keepalive, shutdown,
                               pinning::PinnedVerifier::for_streaming());
    if (attempt) {
      VANTREL_INFO(kConnectionTarget, "STRAVE connected", vlog::field("server", address));
      return Connection{std::move(*attempt), address};
    }
    // A shutdown mid-attempt ends the walk with the shutdown error itself.
    if (shutdown.raised()) return std::unexpected(connect_aborted());
    VANTREL_WARN(kConnectionTarget, "STRAVE connection failed", vlog::field("server", address),
                 vlog::field("error", attempt.error().to_string()));
    walk.failed(address, std::move(attempt.error()));
  }
  return std::unexpected(*std::move(walk).error());
}

error::Error connect_aborted() {
  return stream_error(error::StreamErrorKind::Disconnected, std::string(kConnectAborted));
}

}  // namespace vantrel::strave::connection
