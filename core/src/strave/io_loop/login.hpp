#pragma once
// The wait for the streaming server's verdict on a CREDENTIALS frame: a
// METADATA frame accepts the login, a DISCONNECTED frame rejects it, other
// frames may come first. Runs on the thread that owns the stream (the
// builder's on a first connect, the I/O thread on a reconnect).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error.hpp"
#include "strave/clock.hpp"
#include "strave/events.hpp"
#include "strave/framing.hpp"
#include "util/abort_flag.hpp"

namespace vantrel::strave::io_loop::login {

// The longest a read of a login wait may block before the wait looks at its
// shutdown flag and its deadline again.
inline constexpr std::chrono::milliseconds kLoginSlice{100};

// The read timeout to set on the stream before wait_for_login with the same
// `timeout`: a slice, so that the deadline holds even inside a frame the
// server has begun, with or without a flag.
inline std::chrono::nanoseconds login_read_timeout(std::chrono::nanoseconds timeout) noexcept {
  return std::min<std::chrono::nanoseconds>(timeout, kLoginSlice);
}

struct Accepted {
  std::string permissions;  // the METADATA payload, invalid UTF-8 replaced
};
struct Rejected {
  events::RemoveReason reason;
};
using LoginOutcome = std::variant<Accepted, Rejected>;

// What the server sent so far, for the timeout messages.
struct HandshakeProgress {
  std::size_t frames = 0;
  // The last known code other than METADATA, ERROR and DISCONNECTED.
  std::optional<std::uint8_t> last_known;

  // With `in_frame`, the server has also begun a frame it has not finished.
  std::string describe(bool in_frame = false) const;
};

// Reads frames until the verdict. Frames it passes over that matter to the
// session (CONNECTED, PING, RECONNECTED, RESTART) are appended to `control`
// in arrival order; anything else before the verdict is dropped.
//
// The `shutdown` flag (a reconnect's, or that of a first connect that can
// be aborted; none for one that cannot) and the deadline `timeout` from now
// bound the whole wait: they are looked at before each frame and between
// the reads of a frame begun, so a server that stops or trickles in the
// middle of a frame holds the wait no longer than a silent one. Reads time
// out every slice (login_read_timeout), and a server that sends nothing
// for `timeout` ends the wait as one read with that timeout would have.
// A read that ended for want of data (the slice or the read timeout ran
// out), not for a fault of the connection.
bool is_idle_read(const error::Error& e) noexcept;

std::expected<LoginOutcome, error::Error> wait_for_login(framing::ByteReader& stream,
                                                         std::vector<events::StreamControl>& control,
                                                         std::chrono::nanoseconds timeout,
                                                         util::AbortFlag shutdown,
                                                         const clock::Clock& clock = clock::system_clock());

}  // namespace vantrel::strave::io_loop::login
