#include "util/net_connect.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "util/openssl_error.hpp"

namespace vantrel::util::net {

namespace {

// The awaited operations report their error in the result instead of throwing.
constexpr auto net_connect_result = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

error::IoError lookup_failed(const ConnectFailure& failure) {
  const std::error_code& ec = failure.code;
  if (failure.stage == ConnectFailure::Stage::NoAddress || ec == asio::error::host_not_found ||
      ec == asio::error::host_not_found_try_again || ec == asio::error::no_data) {
    return error::IoError{error::IoErrorKind::InvalidInput, "could not resolve to any address"};
  }
  return error::IoError{error::IoErrorKind::Other,
                        fmt::format("failed to lookup address information: {}", error_text(ec))};
}

asio::awaitable<std::expected<asio::ip::tcp::socket, ConnectFailure>> connect_first_address(
    asio::any_io_executor executor, std::string host, std::uint16_t port) {
  using Result = std::expected<asio::ip::tcp::socket, ConnectFailure>;
  std::vector<asio::ip::tcp::endpoint> addrs;
  std::error_code literal_ec;
  const auto literal = asio::ip::make_address(host, literal_ec);
  if (!literal_ec) {
    addrs.emplace_back(literal, port);
  } else {
    asio::ip::tcp::resolver resolver(executor);
    auto resolving = resolver.async_resolve(host, std::to_string(port), net_connect_result);
    auto [rec, results] = co_await std::move(resolving);
    if (rec) co_return Result(std::unexpect, ConnectFailure{ConnectFailure::Stage::Resolve, rec});
    for (const auto& r : results) addrs.push_back(r.endpoint());
  }
  if (addrs.empty()) co_return Result(std::unexpect, ConnectFailure{ConnectFailure::Stage::NoAddress, {}});

  asio::ip::tcp::socket sock(executor);
  std::error_code last;
  for (const auto& a : addrs) {
    std::error_code ignored;
    sock.close(ignored);
    sock.open(a.protocol(), last);
    if (last) continue;
    auto connecting = sock.async_connect(a, net_connect_result);
    auto [cec] = co_await std::move(connecting);
    if (!cec) co_return Result(std::move(sock));
    last = cec;
  }
  co_return Result(std::unexpect, ConnectFailure{ConnectFailure::Stage::Connect, last});
}

}  // namespace vantrel::util::net
