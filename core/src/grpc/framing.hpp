#pragma once
// gRPC message framing and the header value codings of the gRPC protocol.
//
// Every function here reads bytes that came from the peer and is safe on any
// input: lengths are checked against their cap before anything is allocated.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::grpc::framing {

inline constexpr std::size_t kPrefixSize = 5;

// Frames a message in place: `framed` is kPrefixSize bytes of room, then the
// message. Writes flag byte 0 (not compressed) and the length as 4 bytes
// big-endian; false when `framed` has no room for the prefix or the message
// does not fit in 32 bits.
bool write_prefix(std::span<std::uint8_t> framed) noexcept;

// Why the received byte stream cannot be split into messages.
struct FramingError {
  std::int32_t code = 13;  // gRPC status code: 11 for an oversized message, 13 otherwise
  std::string message;
};

struct Message {
  std::vector<std::uint8_t> body;
  std::uint64_t end_offset = 0;  // stream offset just past the message's last byte
};

// Splits the DATA bytes of one response into messages. A message longer than
// `max_message_size` is refused from its prefix alone, before its bytes are
// buffered; a compressed message is refused (no compression is accepted).
class MessageAssembler {
 public:
  explicit MessageAssembler(std::size_t max_message_size) noexcept : max_(max_message_size) {}

  // Appends bytes; complete messages are moved to `out`. After an error the
  // assembler refuses everything.
  std::optional<FramingError> push(std::span<const std::uint8_t> bytes, std::deque<Message>& out);

  // True when the bytes so far end inside a message (a truncated stream).
  bool mid_message() const noexcept { return prefix_len_ != 0 || in_body_; }
  std::uint64_t offset() const noexcept { return offset_; }

 private:
  std::size_t max_;
  std::uint8_t prefix_[kPrefixSize] = {};
  std::size_t prefix_len_ = 0;
  bool in_body_ = false;
  std::size_t body_len_ = 0;
  std::vector<std::uint8_t> body_;
  std::uint64_t offset_ = 0;
  bool failed_ = false;
};

// grpc-message: %XX sequences decoded; a malformed sequence stays as it is.
std::string percent_decode(std::string_view text);

// grpc-status-details-bin and other "-bin" values: base64, padded or not.
// Empty optional when the text is not base64.
std::optional<std::string> base64_decode(std::string_view text);

// The gRPC status of a response whose HTTP status is not 200.
std::int32_t status_from_http(std::uint32_t http_status) noexcept;

}  // namespace vantrel::grpc::framing
