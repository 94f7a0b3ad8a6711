#pragma once
// Frames of the streaming protocol: one length byte, one message-code byte,
// then up to 255 payload bytes. No magic, version or checksum, so the reader's
// only way to stay aligned is to consume every frame whole, known code or not.
//
// The reader and writers work over an abstract byte stream: the TLS socket in
// production, memory in tests. They are called only by the thread that owns
// the stream and take no locks.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "error.hpp"
#include "strave/clock.hpp"

namespace vantrel::strave::framing {

inline constexpr std::size_t MAX_PAYLOAD_LEN = 255;
inline constexpr std::size_t HEADER_LEN = 2;
inline constexpr std::size_t MAX_FRAME_LEN = HEADER_LEN + MAX_PAYLOAD_LEN;

// The codes of the frames the client writes.
inline constexpr std::uint8_t kCredentialsCode = 0;
inline constexpr std::uint8_t kPingCode = 10;
inline constexpr std::uint8_t kStopCode = 32;

// The reading side of a byte stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one byte into `buf` (never empty) and returns how many, or
  // 0 when the peer ended the stream cleanly. A read that times out returns
  // an error of kind WouldBlock or TimedOut; an interrupted one Interrupted.
  virtual std::expected<std::size_t, error::IoError> read_some(std::span<std::uint8_t> buf) = 0;
};

// The writing side of a byte stream.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes every byte of `bytes` or fails.
  virtual std::expected<void, error::IoError> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Pushes buffered bytes down to the socket.
  virtual std::expected<void, error::IoError> flush() = 0;
};

// Both sides of one connection.
class ByteStream : public ByteReader, public ByteWriter {};

// A reader that fills an internal buffer from another reader, so that a
// stream of tiny frames costs one socket read per buffer, not two per frame.
// The default holds several TLS records (16 KiB of data each at most): a
// read is never cut short by the buffer before the record it is in.
// Bytes already buffered are served without touching the inner reader; an
// error or end of stream of the inner reader is passed on as it comes.
class BufferedReader final : public ByteReader {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 64 * 1024;
  // Bytes past the end of every payload take_whole_frame hands out that may
  // be read (never decoded): the buffer has that many after its capacity,
  // so a decoder that loads whole words past a row's end stays inside it.
  static constexpr std::size_t READABLE_AFTER_PAYLOAD = 64;

  // `inner` must outlive this reader.
  explicit BufferedReader(ByteReader& inner, std::size_t capacity = DEFAULT_CAPACITY);

  std::expected<std::size_t, error::IoError> read_some(std::span<std::uint8_t> buf) override;

  // Bytes read from the inner reader and not yet handed out.
  std::size_t buffered() const noexcept { return end_ - begin_; }
  // How many reads of the inner reader have brought bytes: a change tells
  // the caller that new bytes arrived.
  std::uint64_t fills() const noexcept { return fills_; }

  // The next frame when the whole of it is already buffered: its header and
  // payload (valid until the next read of this reader), the reader moved past
  // it. Nothing, and nothing consumed, while less than a whole frame is
  // buffered. Frames of a socket read are thus taken in place, without a read
  // call or a copy each.
  struct Buffered {
    std::uint8_t code;
    std::span<const std::uint8_t> payload;
  };
  std::optional<Buffered> take_whole_frame() noexcept {
    const std::size_t have = end_ - begin_;
    if (have < HEADER_LEN) return std::nullopt;
    const std::uint8_t* at = buf_.get() + begin_;
    const std::size_t length = at[0];
    if (have < HEADER_LEN + length) return std::nullopt;
    begin_ += HEADER_LEN + length;
    return Buffered{at[1], std::span<const std::uint8_t>(at + HEADER_LEN, length)};
  }

 private:
  ByteReader* inner_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t fills_ = 0;
};

// The result of one successful frame read.
struct FrameRead {
  // A frame with a known message code; its payload is the first
  // `payload_len` bytes of the caller's buffer.
  struct Frame {
    std::uint8_t code;
    std::uint8_t payload_len;
    friend bool operator==(const Frame&, const Frame&) = default;
  };
  // The peer ended the stream cleanly before the first byte of a frame.
  struct Eof {
    friend bool operator==(const Eof&, const Eof&) = default;
  };
  // A whole frame with an unknown code was read and dropped.
  struct Skipped {
    friend bool operator==(const Skipped&, const Skipped&) = default;
  };
  std::variant<Frame, Eof, Skipped> value;

  const Frame* frame() const noexcept { return std::get_if<Frame>(&value); }
  bool eof() const noexcept { return std::holds_alternative<Eof>(value); }
  bool skipped() const noexcept { return std::holds_alternative<Skipped>(value); }
  friend bool operator==(const FrameRead&, const FrameRead&) = default;
};

// Whether `code` is one of the message codes of the protocol.
bool is_known_code(std::uint8_t code) noexcept;

// Writes one frame and flushes, so the frame is on the socket on return.
// A payload over MAX_PAYLOAD_LEN is refused before any byte is written
// (Stream/ProtocolError); write failures are Io errors.
std::expected<void, error::Error> write_raw_frame(ByteWriter& stream, std::uint8_t code,
                                                  std::span<const std::uint8_t> payload);

// The same without the flush, for writing a run of frames and flushing once.
std::expected<void, error::Error> write_raw_frame_no_flush(ByteWriter& stream, std::uint8_t code,
                                                           std::span<const std::uint8_t> payload);

// The result of a whole frame read with `code`: a Frame of `payload_len`
// bytes for a known code, else Skipped (logged at DEBUG). Every frame read
// ends here, the buffered ones included.
FrameRead frame_of(std::uint8_t code, std::uint8_t payload_len);

// A caller's look between the reads of a frame begun: an error ends the
// read with it. What bounds the caller's whole wait (a deadline, an abort
// flag) thus bounds a frame begun too, which the stall window alone lets a
// peer stretch a byte at a time.
using MidFrameCheck = std::function<std::optional<error::Error>()>;

// Reads exactly one frame; the payload lands in `payload` (cleared and
// resized to the frame's length; its storage is reused across calls).
//
// Each single read blocks as long as the stream's own read timeout lets it.
// A timed-out read before the first header byte is returned unchanged as an
// Io error (an idle slice for the caller); once a frame has begun, timed-out
// reads are retried until `stall` has passed since the first of them without
// a byte arriving, and the frame then fails as a protocol error. A clean end
// of stream before a frame gives Eof; inside a frame it is a protocol error.
// With `mid_frame`, it runs before every read after the frame's first byte
// (a frame whose header and payload come in one read each: once, before the
// payload's). Every failure leaves the stream at an unknown position.
std::expected<FrameRead, error::Error> read_frame_into_with_stall_timeout(
    ByteReader& reader, std::vector<std::uint8_t>& payload, std::chrono::nanoseconds stall,
    const clock::Clock& clock = clock::system_clock(), const MidFrameCheck* mid_frame = nullptr);

}  // namespace vantrel::strave::framing
