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

// The read timeout of a login wait with a shutdown flag: the longest a read
// may block before the flag is looked at again.
inline constexpr std::chrono::milliseconds kLoginSlice{100};

// The read timeout to set on the stream before wait_for_login with the same
// `timeout` and `shutdown`: a slice with a flag, the whole timeout without.
inline std::chrono::nanoseconds login_read_timeout(std::chrono::nanoseconds timeout,
                                                   util::AbortFlag shutdown) noexcept {
  return shutdown.given() ? std::min<std::chrono::nanoseconds>(timeout, kLoginSlice) : timeout;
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

  std::string describe() const;
};

// Reads frames until the verdict. Frames it passes over that matter to the
// session (CONNECTED, PING, RECONNECTED, RESTART) are appended to `control`
// in arrival order; anything else before the verdict is dropped.
//
// Without a `shutdown` flag (a first connect that cannot be aborted) the
// stream's read timeout is the login timeout, so a silent server ends the
// wait at the first empty read. With one (a reconnect, or a first connect
// that can be aborted) reads time out every slice of at most kLoginSlice,
// the flag is looked at between them, and a silent server ends the wait
// once `timeout` has passed.
// A read that ended for want of data (the slice or the read timeout ran
// out), not for a fault of the connection.
bool is_idle_read(const error::Error& e) noexcept;

std::expected<LoginOutcome, error::Error> wait_for_login(framing::ByteReader& stream,
                                                         std::vector<events::StreamControl>& control,
                                                         std::chrono::nanoseconds timeout,
                                                         util::AbortFlag shutdown,
                                                         const clock::Clock& clock = clock::system_clock());

}  // namespace vantrel::strave::io_loop::login
