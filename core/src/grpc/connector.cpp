#include "grpc/connector.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/ip/address.hpp>
#include <asio/ssl/error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "observability/log.hpp"
#include "runtime/as_tuple.hpp"
#include "util/net.hpp"
#include "util/net_connect.hpp"
#include "util/openssl_error.hpp"
#include "util/tls_gate.hpp"

namespace vantrel::grpc::channel::detail {

namespace {
constexpr std::string_view kConnectorTarget = "vantrel::grpc::connector";
}  // namespace

error::IoError io_from(const std::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return error::IoError{error::IoErrorKind::UnexpectedEof, "connection closed by peer"};
  }
  if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category()) {
    return error::IoError::from_errno(ec.value());
  }
  return error::IoError{error::IoErrorKind::Other, util::error_text(ec)};
}

asio::awaitable<StreamResult> connect_stream(Endpoint ep, Strand strand) {
  auto tcp_fail = [](error::IoError io) {
    return std::unexpected(ClientError::make(ConnectorError{ConnectorError::Tcp{std::move(io)}}));
  };
  const std::string host(util::net::unbracket(ep.host));
  std::error_code ec;
  asio::ip::make_address(host, ec);
  const bool is_ip = !ec;
  // A name TLS cannot carry is refused before it is resolved.
  if (ep.tls && !is_ip && !util::net::is_dns_name(host)) {
    co_return std::unexpected(ClientError::make(ConnectorError{ConnectorError::InvalidServerName{ep.host}}));
  }
  auto connecting = util::net::connect_first_address(strand, host, ep.port);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    const util::net::ConnectFailure& failure = connected.error();
    if (failure.stage != util::net::ConnectFailure::Stage::Connect) {
      // A name a setting gave is fixed there.
      error::IoError io = util::net::lookup_failed(failure);
      io.message = config::naming_origin(std::move(io.message), "host", ep.host_origin);
      co_return tcp_fail(std::move(io));
    }
    co_return tcp_fail(io_from(failure.code));
  }
  asio::ip::tcp::socket sock = std::move(*connected);
  std::error_code ignored;
  sock.set_option(asio::ip::tcp::no_delay(true), ignored);
  // The connection's pings stop while a call waits in silence (see
  // Connection::ping_loop); from then on the kernel's probes find a peer
  // that went away: the first one keep-alive interval into the silence,
  // then three over about the keep-alive timeout. No ping policy of the
  // server counts them. A help, not a requirement: the call's deadline ends
  // the wait anyway.
  auto secs = [](std::chrono::seconds s) {
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(s.count()), 1, util::net::kMaxTcpKeepaliveSecs);
  };
  const std::uint64_t idle = secs(ep.tuning.keepalive_interval);
  const std::uint64_t gap = std::max<std::uint64_t>(secs(ep.tuning.keepalive_timeout) / 3, 1);
  if (auto refused = util::net::arm_tcp_keepalive(sock.native_handle(), idle, gap, 3)) {
    VANTREL_WARN(kConnectorTarget, "failed to arm TCP keepalive on the market-data socket; relying on pings and deadlines",
                 observability::log::field("error", error::IoError::from_errno(*refused).message));
  }
  if (!ep.tls) co_return MaybeTlsStream{std::move(sock)};

  auto tls = std::make_unique<util::TlsStream<asio::ip::tcp::socket>>(std::move(sock), ep.tls->context);
  bool named = false;
  {
    const util::tls_gate::Token token;
    SSL* ssl = tls->native_handle();
    // asio's engine asks OpenSSL to free its record buffers whenever they run
    // empty: one read and one write buffer of some 16 KiB each were then
    // allocated, wiped (SSL_OP_CLEANSE_PLAINTEXT) and freed again for every
    // message of every call. The connection keeps them instead; the plaintext
    // is still wiped as soon as it has been read, and the buffers when the
    // connection ends.
    SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    if (is_ip) {
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
      named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    }
    if (named) SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  }
  if (!named) {
    co_return std::unexpected(ClientError::make(ConnectorError{ConnectorError::Tls{
        error::IoError{error::IoErrorKind::InvalidInput, "the TLS client refused the server name"}}}));
  }
  auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::client, runtime::as_tuple);
  if (hec) {
    error::IoError io = io_from(hec);
    if (hec.category() == asio::error::get_ssl_category()) io.kind = error::IoErrorKind::InvalidData;
    co_return std::unexpected(ClientError::make(ConnectorError{ConnectorError::Tls{std::move(io)}}));
  }
  co_return MaybeTlsStream{std::move(tls)};
}

}  // namespace vantrel::grpc::channel::detail
