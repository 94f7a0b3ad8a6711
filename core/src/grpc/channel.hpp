#pragma once
// grpc::channel::Channel: one HTTP/2 connection to the market-data service,
// carrying server-streaming gRPC calls.
//
// Guarantees:
// - Clones share everything: the connection, the in-flight counter and the
//   message cap. Any number of calls may run at once on one channel, each on
//   its own HTTP/2 stream, from any thread.
// - The connection, its HTTP/2 session and its keep-alive run on a strand of
//   the runtime's worker pool; every awaitable here completes on the
//   awaiting coroutine's own executor.
// - A dead connection (closed by the server, GOAWAY, a keep-alive ping not
//   acknowledged in time, an I/O error) fails the calls that meet it; the
//   next call opens a new connection with the same settings, except that a
//   GOAWAY "too_many_pings" doubles the keep-alive interval of the
//   connections opened after it (logged as a WARN).
// - Keep-alive pings go out only while a call is open, at most two after
//   each HEADERS or DATA frame the connection writes or reads (see
//   Connection::ping_loop).
// - Dropping the last clone lets the connection close once its open calls
//   have ended.
// - Requests carry :method POST, :scheme, :path, :authority,
//   content-type application/grpc, te trailers and the user agent
//   "vantrel-grpc/0.5.0"; never a "grpc-timeout" header.
//
// The call the generated stubs make (one per method):
//
//   asio::awaitable<std::expected<stream::ServerStreaming<proto::ResponseData>, ChannelError>>
//   get_stock_history_trade(const Channel& channel, proto::StockHistoryTradeRequest request) {
//     co_return co_await channel.server_streaming<proto::ResponseData>(
//         std::move(request), "/BetaEndpoints.BetaOrvalisTerminal/GetStockHistoryTrade");
//   }
//
// A request type is accepted when it is a byte vector, or has a member
// `void encode(util::WipedBytes&) const` that appends its protobuf encoding,
// or a free `encode(const Request&, util::WipedBytes&)` found by
// argument-dependent lookup. The response type needs a
// stream::DecodeTrait.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "error.hpp"
#include "grpc/channel_error.hpp"
#include "grpc/connection.hpp"
#include "grpc/in_flight.hpp"
#include "grpc/stream.hpp"
#include "grpc/tls.hpp"
#include "util/duration.hpp"
#include "util/wiped_bytes.hpp"

namespace vantrel::grpc::channel {

// What one response message may carry beyond max_message_size: the fields
// of its envelope around a payload of exactly the cap.
inline constexpr std::size_t kResponseEnvelopeAllowance = 64;

// KB from the configuration to bytes, saturating at 4294967295.
std::uint32_t window_bytes(std::uint64_t kb) noexcept;

// The tuning block of a configuration: keep-alive interval and timeout of at
// least 1 s, windows in bytes.
ChannelTuning tuning_from_config(const config::MarketDataConfig& config) noexcept;

// The endpoint of a connection: "{scheme}://{host}:{port}" with an IPv6
// literal host in brackets. A host that is not a valid URI host fails with
// InvalidPath {endpoint text, reason}.
std::expected<detail::Endpoint, ChannelError> build_endpoint(const std::string& host, std::uint16_t port,
                                                             std::shared_ptr<const TlsConfig> tls,
                                                             const ChannelTuning& tuning,
                                                             std::optional<std::chrono::steady_clock::duration>
                                                                 connect_timeout);

// True for an IPv4 or IPv6 loopback literal (127.0.0.0/8, ::1).
bool is_loopback_literal(std::string_view host) noexcept;

namespace detail {
struct ChannelShared;
}

class Channel {
 public:
  // Connects eagerly: returns once TCP (and TLS) are up and the HTTP/2
  // session has started. Errors: a classified ChannelError converted to the
  // core error (Transport kinds, or Timeout/Grpc); a plain-text channel to a
  // host that is not a loopback literal is a Config error
  // ("market_data.tls").
  // `host_origin`, where the host came from, is named by a failed lookup.
  static asio::awaitable<std::expected<Channel, error::Error>> connect(
      ChannelTuning tuning, std::optional<std::chrono::steady_clock::duration> connect_timeout, std::string host,
      std::shared_ptr<const TlsConfig> tls, std::size_t max_message_size, std::uint16_t port,
      std::optional<config::Origin> host_origin = std::nullopt);

  static asio::awaitable<std::expected<Channel, error::Error>> connect_tls_tuned(
      std::string host, std::uint16_t port, std::shared_ptr<const TlsConfig> tls, std::size_t max_message_size,
      ChannelTuning tuning, std::chrono::steady_clock::duration connect_timeout);

  static asio::awaitable<std::expected<Channel, error::Error>> connect_h2c_tuned(
      std::string host, std::uint16_t port, std::size_t max_message_size, ChannelTuning tuning,
      std::chrono::steady_clock::duration connect_timeout);

  // From the market-data configuration (host, port, tls flag, timeout,
  // tuning, message cap); `tls` is required when config.tls is on.
  static asio::awaitable<std::expected<Channel, error::Error>> connect_with_config(
      const config::MarketDataConfig& config, std::shared_ptr<const TlsConfig> tls);

  // One server-streaming call with the request's encoded bytes. Takes the
  // call's own in-flight claim (released on failure, or when the returned
  // stream is dropped), waits for the response headers and returns the
  // stream. With a deadline, both the set-up and the stream are bounded by it
  // and a Deadline error reports its whole length in milliseconds.
  asio::awaitable<std::expected<stream::ServerStreaming<stream::RawBytes>, ChannelError>> server_streaming_bytes(
      std::string_view path, std::vector<std::uint8_t> message,
      std::optional<util::Duration> deadline = std::nullopt) const;

  // The same with a request already framed in place: `framed` starts with
  // framing::kPrefixSize bytes the call fills in, then the message.
  asio::awaitable<std::expected<stream::ServerStreaming<stream::RawBytes>, ChannelError>> server_streaming_framed(
      std::string_view path, util::WipedBytes framed, std::optional<util::Duration> deadline) const;

  // Room for the prefix, then a copy of `message`, in wiped storage; the
  // caller's bytes are wiped, as they may carry the session id.
  static util::WipedBytes framed_copy(std::vector<std::uint8_t>& message);

  // The request is encoded straight into wiped storage behind room for the
  // message prefix, so the session id it carries never sits in a plain buffer.
  // Only the encoding depends on the request type: the call is one coroutine
  // per response type, however many request types use it.
  template <typename Response, typename Request>
  asio::awaitable<std::expected<stream::ServerStreaming<Response>, ChannelError>> server_streaming_inner(
      Request request, std::string_view path, std::optional<util::Duration> deadline) const {
    return server_streaming_as<Response>(path, framed_request(request), deadline);
  }

  // The call every stub makes: no deadline.
  template <typename Response, typename Request>
  asio::awaitable<std::expected<stream::ServerStreaming<Response>, ChannelError>> server_streaming(
      Request request, std::string_view path) const {
    return server_streaming_inner<Response>(std::move(request), path, std::nullopt);
  }

  const std::shared_ptr<pool::InFlightCounter>& in_flight_counter() const noexcept;
  std::size_t in_flight() const noexcept { return in_flight_counter()->load(std::memory_order_relaxed); }
  std::size_t max_message_size() const noexcept;
  // "{scheme}://{authority}".
  const std::string& endpoint() const noexcept;

  // Closes the current connection as if the server had gone away (tests);
  // the next call reconnects.
  void close_connection() const;
  // Calls open on the wire of the current connection (tests).
  std::size_t open_streams() const;
  // The keep-alive interval the current connection pings at (tests).
  std::chrono::seconds keepalive_interval() const;

 private:
  explicit Channel(std::shared_ptr<detail::ChannelShared> shared) : shared_(std::move(shared)) {}

  template <typename Request>
  static util::WipedBytes framed_request(Request& request) {
    if constexpr (std::is_same_v<std::decay_t<Request>, std::vector<std::uint8_t>>) {
      return framed_copy(request);
    } else {
      // Sized by construction: g++ 12 at -O3 misreads a resize of an empty
      // vector as a write past its end.
      util::WipedBytes framed(framing::kPrefixSize);
      if constexpr (requires(const Request& r, util::WipedBytes& out) { r.encode(out); }) {
        request.encode(framed);
      } else {
        // Appending to a growable buffer; the encoder's own refusal (nothing
        // appended) would send an empty message, which the server rejects.
        (void)encode(request, framed);
      }
      return framed;
    }
  }

  template <typename Response>
  asio::awaitable<std::expected<stream::ServerStreaming<Response>, ChannelError>> server_streaming_as(
      std::string_view path, util::WipedBytes framed, std::optional<util::Duration> deadline) const {
    auto raw = co_await server_streaming_framed(path, std::move(framed), deadline);
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    co_return stream::ServerStreaming<Response>(std::move(*raw).into_raw());
  }

  std::shared_ptr<detail::ChannelShared> shared_;
};

}  // namespace vantrel::grpc::channel
