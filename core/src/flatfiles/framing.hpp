#pragma once
// The frames of the flat-file service: a 14-byte big-endian header (payload
// length, message code, request id) followed by the payload.
//
// Guarantees:
// - read_frame checks the announced length against kMaxFramePayload before
//   allocating anything; one frame is one allocation of exactly its length.
// - A connection that ends inside a frame (header or payload) is an I/O
//   error of kind UnexpectedEof, "early eof".
// - No time limit of its own: callers bound the calls they make.
// - The coroutines complete on the awaiting coroutine's executor; the stream
//   belongs to one coroutine at a time.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "error.hpp"
#include "util/tls_stream.hpp"

namespace vantrel::flatfiles::framing {

inline constexpr std::size_t kHeaderLen = 14;
// The largest payload a server may announce (64 MiB; exactly this is fine).
inline constexpr std::uint32_t kMaxFramePayload = 67108864;
// The request id of the login frames.
inline constexpr std::uint64_t kLoginRequestId = ~std::uint64_t{0};

// Message codes.
inline constexpr std::uint16_t CREDENTIALS = 0;
inline constexpr std::uint16_t SESSION_TOKEN = 1;
inline constexpr std::uint16_t METADATA = 3;
inline constexpr std::uint16_t CONNECTED = 4;
inline constexpr std::uint16_t VERSION = 5;
inline constexpr std::uint16_t IGNORED = 100;
inline constexpr std::uint16_t REJECTED = 101;
inline constexpr std::uint16_t DISCONNECTED = 102;
inline constexpr std::uint16_t FLAT_FILE = 217;
inline constexpr std::uint16_t FLAT_FILE_END = 218;

// A frame read from the wire.
struct FlatFrame {
  std::vector<std::uint8_t> payload;  // exactly the announced length
  std::int64_t request_id = 0;        // not checked by the reader
  std::uint16_t msg_code = 0;
};

struct FrameHeader {
  std::uint32_t payload_len = 0;
  std::uint16_t msg_code = 0;
  std::int64_t request_id = 0;
};

// The client side of one TLS connection. The context is owned beside the
// stream and outlives it. Destroying it closes the socket without a TLS
// close notification.
struct TlsStream {
  using Socket = util::TlsStream<asio::ip::tcp::socket>;
  std::unique_ptr<asio::ssl::context, util::DeleteInStep> context;
  std::unique_ptr<Socket> socket;
};

std::array<std::uint8_t, kHeaderLen> encode_header(std::uint32_t payload_len, std::uint16_t msg_code,
                                                   std::uint64_t request_id) noexcept;

// Decodes a header; an announced length above kMaxFramePayload is refused
// with Config/Internal "flatfiles: server frame size {} exceeds {}".
std::expected<FrameHeader, error::Error> decode_header(std::span<const std::uint8_t, kHeaderLen> bytes);

// An asio/TLS failure as an I/O error value; end of stream and a TLS
// truncation are "early eof".
error::Error io_error_from(const std::error_code& ec);

// The reason ordinal of a DISCONNECTED payload: bytes 0 and 1 big-endian, or
// 65535 with fewer than two bytes.
std::uint16_t disconnect_ordinal(std::span<const std::uint8_t> payload) noexcept;

// Header, then payload, each written completely. A payload longer than
// 4294967295 bytes is refused before anything is written with Config/Internal
// "flatfiles: payload {} bytes exceeds u32".
asio::awaitable<std::expected<void, error::Error>> write_frame(TlsStream& stream, std::uint16_t msg_code,
                                                               std::uint64_t request_id,
                                                               std::span<const std::uint8_t> payload);

asio::awaitable<std::expected<FlatFrame, error::Error>> read_frame(TlsStream& stream);

}  // namespace vantrel::flatfiles::framing
