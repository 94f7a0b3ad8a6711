#include "strave/framing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "observability/log.hpp"
#include "strave/stream_failure.hpp"
#include "zelko/types/enums.hpp"

namespace vantrel::strave::framing {

namespace {

constexpr std::string_view kFramingTarget = "vantrel::strave::framing";

using Instant = std::chrono::steady_clock::time_point;


error::Error stream_io_error(error::IoError e) { return error::Error(error::Error::Io{std::move(e)}); }

bool is_io_timeout(const error::IoError& e) noexcept {
  return e.kind == error::IoErrorKind::WouldBlock || e.kind == error::IoErrorKind::TimedOut;
}

// The stall window in whole milliseconds, as the messages show it.
std::uint64_t stall_ms(std::chrono::nanoseconds stall) noexcept {
  return static_cast<std::uint64_t>(stall.count()) / 1'000'000u;
}

// One phase's stall deadline: armed by the first timed-out read after the
// last progress, disarmed by any byte.
class StallWatch {
 public:
  StallWatch(std::chrono::nanoseconds stall, const clock::Clock& clock) noexcept : stall_(stall), clock_(clock) {}

  void progress() noexcept { armed_ = false; }

  // Called on a timed-out read: true when the phase has stalled for good.
  bool timed_out() noexcept {
    const Instant now = clock_.monotonic_now();
    if (!armed_) {
      const auto room = Instant::max() - now;
      deadline_ = stall_ >= room ? Instant::max() : now + std::chrono::duration_cast<Instant::duration>(stall_);
      armed_ = true;
    }
    return now >= deadline_;
  }

 private:
  std::chrono::nanoseconds stall_;
  const clock::Clock& clock_;
  bool armed_ = false;
  Instant deadline_{};
};

// A reader that claims more bytes than it was given room for is broken;
// trusting it would read past the buffer.
std::expected<std::size_t, error::IoError> checked_read(ByteReader& reader, std::span<std::uint8_t> buf) {
  auto r = reader.read_some(buf);
  if (r && *r > buf.size()) {
    return std::unexpected(error::IoError{error::IoErrorKind::InvalidData,
                                          fmt::format("stream reported {} bytes read into a {}-byte buffer", *r,
                                                      buf.size())});
  }
  return r;
}

std::expected<void, error::Error> write_frame(ByteWriter& stream, std::uint8_t code,
                                              std::span<const std::uint8_t> payload) {
  if (payload.size() > MAX_PAYLOAD_LEN) {
    return std::unexpected(
        protocol_error(fmt::format("frame payload too large: {} bytes (max {})", payload.size(), MAX_PAYLOAD_LEN)));
  }
  // Header and payload go down in one write, so a TLS record carries the
  // whole frame.
  std::array<std::uint8_t, MAX_FRAME_LEN> frame;
  frame[0] = static_cast<std::uint8_t>(payload.size());
  frame[1] = code;
  if (!payload.empty()) std::memcpy(frame.data() + HEADER_LEN, payload.data(), payload.size());
  auto w = stream.write_all(std::span<const std::uint8_t>(frame.data(), HEADER_LEN + payload.size()));
  if (!w) return std::unexpected(stream_io_error(std::move(w.error())));
  return {};
}

}  // namespace

BufferedReader::BufferedReader(ByteReader& inner, std::size_t capacity)
    : inner_(&inner), capacity_(std::max<std::size_t>(capacity, 1)) {
  buf_ = std::make_unique<std::uint8_t[]>(capacity_ + READABLE_AFTER_PAYLOAD);
}

std::expected<std::size_t, error::IoError> BufferedReader::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  if (begin_ == end_) {
    // A request at least as large as the buffer bypasses it.
    if (buf.size() >= capacity_) {
      auto r = checked_read(*inner_, buf);
      if (r && *r > 0) ++fills_;
      return r;
    }
    auto r = checked_read(*inner_, std::span<std::uint8_t>(buf_.get(), capacity_));
    if (!r || *r == 0) return r;
    ++fills_;
    begin_ = 0;
    end_ = *r;
  }
  const std::size_t n = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), buf_.get() + begin_, n);
  begin_ += n;
  return n;
}

bool is_known_code(std::uint8_t code) noexcept {
  return zelko::types::enums::stream_msg_type_from_code(code).has_value();
}

std::expected<void, error::Error> write_raw_frame(ByteWriter& stream, std::uint8_t code,
                                                  std::span<const std::uint8_t> payload) {
  auto w = write_frame(stream, code, payload);
  if (!w) return w;
  auto f = stream.flush();
  if (!f) return std::unexpected(stream_io_error(std::move(f.error())));
  return {};
}

std::expected<void, error::Error> write_raw_frame_no_flush(ByteWriter& stream, std::uint8_t code,
                                                           std::span<const std::uint8_t> payload) {
  return write_frame(stream, code, payload);
}

std::expected<FrameRead, error::Error> read_frame_into_with_stall_timeout(ByteReader& reader,
                                                                          std::vector<std::uint8_t>& payload,
                                                                          std::chrono::nanoseconds stall,
                                                                          const clock::Clock& clock,
                                                                          const MidFrameCheck* mid_frame) {
  if (stall < std::chrono::nanoseconds::zero()) stall = std::chrono::nanoseconds::zero();
  const auto truncated_header = [](std::size_t got) {
    return protocol_error(fmt::format("truncated STRAVE header: got {} byte(s), expected {}", got, HEADER_LEN));
  };
  const auto stopped = [mid_frame]() -> std::optional<error::Error> {
    return mid_frame != nullptr ? (*mid_frame)() : std::nullopt;
  };

  std::array<std::uint8_t, HEADER_LEN> header{};
  std::size_t got = 0;
  {
    StallWatch watch(stall, clock);
    while (got < HEADER_LEN) {
      if (got > 0) {
        if (auto stop = stopped()) return std::unexpected(std::move(*stop));
      }
      auto r = checked_read(reader, std::span<std::uint8_t>(header).subspan(got));
      if (r) {
        if (*r == 0) {
          if (got == 0) return FrameRead{FrameRead::Eof{}};
          return std::unexpected(truncated_header(got));
        }
        got += *r;
        watch.progress();
        continue;
      }
      error::IoError& e = r.error();
      if (e.kind == error::IoErrorKind::Interrupted) continue;
      if (e.kind == error::IoErrorKind::UnexpectedEof) {
        if (got == 0) return FrameRead{FrameRead::Eof{}};
        return std::unexpected(truncated_header(got));
      }
      // Nothing of a frame read yet: the caller's idle slice (or its error).
      if (got == 0) return std::unexpected(stream_io_error(std::move(e)));
      if (!is_io_timeout(e)) return std::unexpected(stream_io_error(std::move(e)));
      if (watch.timed_out()) {
        return std::unexpected(
            protocol_error(fmt::format("mid-header read timeout after {} of {} byte(s) without progress for {} ms: {}",
                                       got, HEADER_LEN, stall_ms(stall), e.message)));
      }
    }
  }

  const std::uint8_t length = header[0];
  const std::uint8_t code = header[1];
  payload.clear();
  payload.resize(length, 0);
  got = 0;
  {
    StallWatch watch(stall, clock);
    while (got < length) {
      if (auto stop = stopped()) return std::unexpected(std::move(*stop));
      auto r = checked_read(reader, std::span<std::uint8_t>(payload).subspan(got));
      if (r) {
        if (*r == 0) {
          return std::unexpected(
              protocol_error(fmt::format("EOF mid-payload: got {} of {} bytes", got, length)));
        }
        got += *r;
        watch.progress();
        continue;
      }
      error::IoError& e = r.error();
      if (e.kind == error::IoErrorKind::Interrupted) continue;
      if (!is_io_timeout(e)) return std::unexpected(stream_io_error(std::move(e)));
      if (watch.timed_out()) {
        return std::unexpected(protocol_error(
            fmt::format("mid-payload read timeout after {} of {} byte(s) without progress for {} ms: {}", got,
                        length, stall_ms(stall), e.message)));
      }
    }
  }

  return frame_of(code, length);
}

FrameRead frame_of(std::uint8_t code, std::uint8_t payload_len) {
  if (is_known_code(code)) return FrameRead{FrameRead::Frame{code, payload_len}};
  VANTREL_DEBUG(kFramingTarget, "skipping unknown STRAVE message code", observability::log::field("code", code),
                observability::log::field("payload_len", payload_len));
  return FrameRead{FrameRead::Skipped{}};
}

}  // namespace vantrel::strave::framing
