#pragma once
// The connector of a market-data connection: from an endpoint to an open
// byte stream, plain or TLS.
//
// Steps: a name TLS cannot carry is refused before it is resolved; the
// address literal or the resolver's addresses are tried in order
// (util::net::connect_first_address); the socket sends without delay; with
// TLS the host goes into SNI and into the certificate's name check (an
// address literal into its IP check), and the server's certificate must verify.
//
// Guarantees:
// - Runs on the strand it is given, with no time limit of its own: the
//   caller bounds it by the connect timeout and cancels it by dropping it.
// - Every failure is one ConnectorError link with no cause: Tcp for the
//   lookup and the connect, Tls for the server name and the handshake,
//   InvalidServerName for a name refused before any lookup.

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <system_error>

#include "grpc/client_error.hpp"
#include "grpc/connection.hpp"

namespace vantrel::grpc::channel::detail {

using StreamResult = std::expected<MaybeTlsStream, std::shared_ptr<const ClientError>>;

asio::awaitable<StreamResult> connect_stream(Endpoint ep, Strand strand);

// The I/O error a failed socket or TLS operation stands for: the peer's
// close (end of file, or a TLS stream cut short) is UnexpectedEof, a system
// code keeps its errno, anything else is Other with the code's message.
error::IoError io_from(const std::error_code& ec);

}  // namespace vantrel::grpc::channel::detail
