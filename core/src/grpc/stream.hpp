#pragma once
// The response stream of one server-streaming call.
//
// ServerStreaming<T> yields decoded messages, then either the end or exactly
// one ChannelError, and after that only the end.
//
// Guarantees:
// - next() is an awaitable that completes on the awaiting coroutine's own
//   executor, never inline on a connection thread. Call it from one coroutine
//   at a time. Cancelling the awaiting coroutine (terminal cancellation
//   through its slot, e.g. the losing branch of `||`) withdraws the wait and
//   surfaces as asio::system_error(asio::error::operation_aborted); the
//   stream stays usable.
// - A deadline armed with with_deadline() wins over messages already
//   received but not yet read: once it has passed, next() yields
//   Deadline{elapsed_ms = the call's whole deadline}.
// - Received bytes are handed back to HTTP/2 flow control only as next()
//   takes messages (and, while next() waits with nothing queued, the bytes
//   of the one partial message), so a slow reader bounds what the server can
//   make it hold: unread messages of at most one stream window of wire
//   bytes, plus one partial message of at most max_message_size(). In
//   memory each unread message costs its body plus a 32-byte queue entry
//   (and the allocator's own overhead, about 16 bytes), against 5 wire bytes
//   of prefix: the worst case, messages of a byte or two, holds about 11
//   bytes of memory per window byte; messages of a few hundred bytes and up
//   hold little more than the window itself.
// - Destroying the stream resets the HTTP/2 stream (RST_STREAM CANCEL) when
//   the response has not ended and releases the stream's own claim on the
//   channel's in-flight counter at once. The channel stays up.
// - Moveable between threads and tasks; never copied.

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "grpc/channel_error.hpp"
#include "grpc/connection.hpp"
#include "grpc/in_flight.hpp"
#include "proto/response.hpp"
#include "util/duration.hpp"

namespace vantrel::grpc::stream {

// How a message type is decoded from the bytes of one gRPC message:
//   static std::expected<T, std::string> decode(std::span<const std::uint8_t>);
// The error text becomes the message of an Internal (13) status.
template <typename T>
struct DecodeTrait;

// A message kept as its undecoded bytes.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};

template <>
struct DecodeTrait<RawBytes> {
  static std::expected<RawBytes, std::string> decode(std::span<const std::uint8_t> b) {
    return RawBytes{std::vector<std::uint8_t>(b.begin(), b.end())};
  }
};

// The response message of every market-data method; a decoding failure's
// text becomes the message of the Internal status that ends the stream.
template <>
struct DecodeTrait<proto::ResponseData> {
  static std::expected<proto::ResponseData, std::string> decode(std::span<const std::uint8_t> b) {
    auto r = proto::decode_response_data(b);
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
  }
};

namespace detail {

// Owns one call on the wire; destroying it resets the stream if it is open.
class CallHandle {
 public:
  CallHandle() = default;
  CallHandle(std::shared_ptr<channel::detail::Connection> conn, std::shared_ptr<channel::detail::StreamState> state)
      : conn_(std::move(conn)), state_(std::move(state)) {}
  CallHandle(CallHandle&& o) noexcept = default;
  CallHandle& operator=(CallHandle&& o) noexcept {
    if (this != &o) {
      reset();
      conn_ = std::move(o.conn_);
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~CallHandle() { reset(); }

  const std::shared_ptr<channel::detail::Connection>& connection() const noexcept { return conn_; }
  const std::shared_ptr<channel::detail::StreamState>& state() const noexcept { return state_; }

 private:
  void reset() noexcept {
    if (conn_ && state_) {
      try {
        conn_->drop_call(state_);
      } catch (...) {
      }
    }
    conn_.reset();
    state_.reset();
  }
  std::shared_ptr<channel::detail::Connection> conn_;
  std::shared_ptr<channel::detail::StreamState> state_;
};

// The untyped stream: message bytes.
class RawStream {
 public:
  RawStream(CallHandle call, pool::InFlightGuard claim, std::size_t max_message_size) noexcept
      : call_(std::move(call)), claim_(std::move(claim)), max_message_size_(max_message_size) {}
  RawStream(RawStream&&) noexcept = default;
  RawStream& operator=(RawStream&&) noexcept = default;

  asio::awaitable<std::optional<std::expected<std::vector<std::uint8_t>, channel::ChannelError>>> next();

  void arm_deadline(std::chrono::nanoseconds remaining, std::uint64_t deadline_ms);
  std::optional<std::uint64_t> armed_deadline_ms() const noexcept {
    return deadline_at_ ? std::optional<std::uint64_t>(deadline_ms_) : std::nullopt;
  }
  std::uint64_t deadline_ms() const noexcept { return deadline_ms_; }
  bool has_deadline() const noexcept { return deadline_at_.has_value(); }
  std::size_t max_message_size() const noexcept { return max_message_size_; }
  bool done() const noexcept { return done_; }
  void finish() noexcept { done_ = true; }

 private:
  CallHandle call_;
  pool::InFlightGuard claim_;
  std::size_t max_message_size_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_at_;
  std::uint64_t deadline_ms_ = 0;
  bool done_ = false;
};

// now + d, or a far-future instant when that cannot be represented.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                          std::chrono::nanoseconds d) noexcept;

}  // namespace detail

template <typename T, typename Decoder = DecodeTrait<T>>
class ServerStreaming {
 public:
  using Item = std::expected<T, channel::ChannelError>;

  explicit ServerStreaming(detail::RawStream raw) noexcept : raw_(std::move(raw)) {}
  ServerStreaming(ServerStreaming&&) noexcept = default;
  ServerStreaming& operator=(ServerStreaming&&) noexcept = default;

  // The next message, the one error, or std::nullopt at the end.
  asio::awaitable<std::optional<Item>> next() {
    auto r = co_await raw_.next();
    if (!r) co_return std::nullopt;
    if (!*r) co_return std::optional<Item>(std::unexpected(std::move(r->error())));
    std::expected<T, std::string> decoded = std::unexpected(std::string());
    try {
      decoded = Decoder::decode(std::span<const std::uint8_t>(r->value()));
    } catch (...) {
      // A decoder that throws ends the stream like a caught panic.
      raw_.finish();
      co_return std::optional<Item>(std::unexpected(channel::classify_poll_panic(std::current_exception())));
    }
    if (!decoded) {
      raw_.finish();
      channel::ClientStatus s;
      s.code = 13;
      s.message = std::move(decoded.error());
      co_return std::optional<Item>(std::unexpected(channel::classify_status(s, raw_.armed_deadline_ms())));
    }
    co_return std::optional<Item>(std::move(*decoded));
  }

  // Arms (or re-arms) the deadline: `remaining` from now; a deadline error
  // reports `deadline_ms`.
  ServerStreaming with_deadline(std::chrono::nanoseconds remaining, std::uint64_t deadline_ms) && {
    raw_.arm_deadline(remaining, deadline_ms);
    return std::move(*this);
  }

  // The channel's largest accepted message; consumers cap each decompressed
  // chunk with it.
  std::size_t max_message_size() const noexcept { return raw_.max_message_size(); }
  std::uint64_t deadline_ms() const noexcept { return raw_.deadline_ms(); }
  bool has_deadline() const noexcept { return raw_.has_deadline(); }
  bool done() const noexcept { return raw_.done(); }

  // The untyped stream, for re-typing.
  detail::RawStream into_raw() && noexcept { return std::move(raw_); }

 private:
  detail::RawStream raw_;
};

}  // namespace vantrel::grpc::stream
