#pragma once
// Opening a TCP connection to a service's host: the host's address when it is
// an address literal, else the resolver's addresses, tried in the resolver's
// order until one takes the connection.
//
// Guarantees:
// - Each address is tried on a fresh socket; the socket returned is connected
//   and otherwise untouched (no option set): the caller chooses its options.
// - The waits (the resolve, each connect) follow the awaiting coroutine's
//   cancellation state, so a caller that bounds or cancels the connect ends
//   them; the operations then report their error as any other failure.
// - Never throws.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "error.hpp"

namespace vantrel::util::net {

// Where a connect stopped, and the error it stopped on. Callers name the
// failure in their own service's terms.
struct ConnectFailure {
  enum class Stage : std::uint8_t {
    Resolve,    // the resolver failed; `code` is its error
    NoAddress,  // the resolver answered with no address; `code` is empty
    Connect,    // no address took the connection; `code` is the last one's error
  };
  Stage stage;
  std::error_code code;
};

// A lookup that gave no address to connect to (stage Resolve or NoAddress),
// as every connector that resolves a host reports it: an I/O error of the
// lookup, never a refusal, as no host was reached. A name the resolver does
// not know, or knows without an address, is InvalidInput "could not resolve
// to any address"; any other failure of the resolver is Other, in its words.
error::IoError lookup_failed(const ConnectFailure& failure);

// A socket on `executor` connected to the first address of `host` (an IPv4 or
// IPv6 literal without brackets, or a name to resolve) on `port` that accepts.
asio::awaitable<std::expected<asio::ip::tcp::socket, ConnectFailure>> connect_first_address(
    asio::any_io_executor executor, std::string host, std::uint16_t port);

}  // namespace vantrel::util::net
