#include "strave/io_loop/login.hpp"

#include <fmt/format.h>

#include "observability/log.hpp"
#include "strave/decode.hpp"
#include "strave/protocol/wire.hpp"
#include "strave/stream_failure.hpp"
#include "util/quote.hpp"
#include "zelko/types/enums.hpp"

namespace vantrel::strave::io_loop::login {

namespace {

constexpr std::string_view kLoginTarget = "vantrel::strave::io_loop::login";
using zelko::types::enums::StreamMsgType;
using error::StreamErrorKind;


std::string_view frames_word(std::size_t n) { return n == 1 ? "frame" : "frames"; }


}  // namespace

std::string HandshakeProgress::describe(bool in_frame) const {
  if (frames == 0) return in_frame ? "sent only part of a frame" : "sent no login response";
  const std::string_view then = in_frame ? ", then part of a frame" : "";
  if (!last_known) {
    return fmt::format("answered with {} unrecognised {} but no METADATA{}", frames, frames_word(frames), then);
  }
  return fmt::format("answered with {} {} but no METADATA (last: {}){}", frames, frames_word(frames),
                     zelko::types::enums::to_string(static_cast<StreamMsgType>(*last_known)), then);
}

bool is_idle_read(const error::Error& e) noexcept {
  const auto* io = e.get_if<error::Error::Io>();
  return io != nullptr &&
         (io->error.kind == error::IoErrorKind::WouldBlock || io->error.kind == error::IoErrorKind::TimedOut);
}

std::expected<LoginOutcome, error::Error> wait_for_login(framing::ByteReader& stream,
                                                         std::vector<events::StreamControl>& control,
                                                         std::chrono::nanoseconds timeout,
                                                         util::AbortFlag shutdown,
                                                         const clock::Clock& clock) {
  using observability::log::field;
  const auto deadline = clock.monotonic_now() + timeout;
  const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  auto last_heard = clock.monotonic_now();
  HandshakeProgress progress;
  // What ends the wait whatever the server sends, looked at before each
  // frame and, by the frame reader, inside a frame begun.
  const auto ended = [&](bool in_frame) -> std::optional<error::Error> {
    if (shutdown.raised()) return stream_error(StreamErrorKind::Disconnected, "login aborted: client shutting down");
    if (clock.monotonic_now() < deadline) return std::nullopt;
    return stream_error(StreamErrorKind::Timeout,
                        fmt::format("login handshake timed out after {}ms without METADATA: the server {}", timeout_ms,
                                    progress.describe(in_frame)));
  };
  const framing::MidFrameCheck mid_frame = [&] { return ended(true); };
  std::vector<std::uint8_t> payload;
  for (;;) {
    if (auto end = ended(false)) return std::unexpected(std::move(*end));
    auto read = framing::read_frame_into_with_stall_timeout(stream, payload, timeout, clock, &mid_frame);
    if (!read) {
      if (!is_idle_read(read.error())) return std::unexpected(std::move(read.error()));
      // Reads are short slices so the flag and the deadline are seen: an
      // empty slice counts as a silent server only once nothing came for
      // the whole timeout, as one read with that timeout would have
      // reported.
      if (clock.monotonic_now() - last_heard < timeout) continue;
      const auto& io = read.error().get_if<error::Error::Io>()->error;
      return std::unexpected(error::Error::Io{error::IoError{
          io.kind, fmt::format("the server accepted the connection and {} within {}ms: {}", progress.describe(),
                               timeout_ms, io.message)}});
    }
    if (read->eof()) {
      return std::unexpected(stream_error(StreamErrorKind::Disconnected, "connection closed during login handshake"));
    }
    ++progress.frames;
    last_heard = clock.monotonic_now();
    if (read->skipped()) continue;  // logged by the frame reader; the last known code stays
    const auto frame = *read->frame();
    const std::span<const std::uint8_t> body(payload.data(), frame.payload_len);
    switch (static_cast<StreamMsgType>(frame.code)) {
      case StreamMsgType::Metadata:
        return Accepted{decode::utf8_lossy(body)};
      case StreamMsgType::Disconnected:
        return Rejected{protocol::wire::parse_disconnect_reason(body)};
      case StreamMsgType::Error: {
        // The server's text in a field of its own (a field named "message"
        // would be appended to the message as it is) and escaped in the
        // error: it must not break a log line or an error message.
        std::string text = decode::utf8_lossy(body);
        VANTREL_WARN(kLoginTarget, "server error during login", field("server_message", text));
        return std::unexpected(stream_error(StreamErrorKind::ConnectionRefused,
                                            fmt::format("server error during login: {}", util::escaped(text))));
      }
      case StreamMsgType::Connected:
        VANTREL_DEBUG(kLoginTarget, "STRAVE CONNECTED frame received during handshake");
        control.push_back(events::StreamControl{events::StreamControl::Connected{}});
        break;
      case StreamMsgType::Ping:
        control.push_back(events::StreamControl{events::StreamControl::Ping{{body.begin(), body.end()}}});
        break;
      case StreamMsgType::Reconnected:
        VANTREL_DEBUG(kLoginTarget, "STRAVE RECONNECTED frame received during handshake");
        control.push_back(events::StreamControl{events::StreamControl::ReconnectedServer{}});
        break;
      case StreamMsgType::Restart:
        VANTREL_DEBUG(kLoginTarget, "STRAVE RESTART frame received during handshake");
        control.push_back(events::StreamControl{events::StreamControl::Restart{}});
        break;
      default:
        // Contracts, ticks and subscription answers before the verdict do
        // not survive it.
        VANTREL_TRACE(kLoginTarget, "ignoring frame during login handshake", field("code", frame.code));
        break;
    }
    progress.last_known = frame.code;
  }
}

}  // namespace vantrel::strave::io_loop::login
