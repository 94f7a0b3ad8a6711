#pragma once
// The body of a session's `strave-ping` thread: while the session is logged
// in it asks the I/O thread, every ping interval, to write a PING frame. It
// never touches the socket.

#include <atomic>
#include <chrono>
#include <functional>

#include "strave/io_loop/reconnect.hpp"

namespace vantrel::strave::io_loop::ping {

enum class Queued { Yes, Full, Disconnected };

// Queues one PING command without waiting (a fresh payload each time).
using QueuePing = std::function<Queued()>;
using Clock = std::function<Instant()>;
Clock steady_clock() noexcept;

inline constexpr std::chrono::seconds kFirstPingAfter{2};

// Returns when `stop` is set or the I/O thread has released its end of the
// command channel. Catches everything: nothing leaves the thread body.
void ping_loop(const QueuePing& queue, const std::atomic<bool>& stop, const std::atomic<bool>& authenticated,
               std::chrono::milliseconds interval, const Clock& clock = steady_clock(),
               const Sleep& sleep = default_sleep()) noexcept;

// Waits until `clock` reaches now + `d`, in sleeps of at most 100 ms, each
// after a look at `stop`. False when the stop flag cut it short.
bool wait_or_stop(std::chrono::nanoseconds d, const std::atomic<bool>& stop, const Clock& clock, const Sleep& sleep);

}  // namespace vantrel::strave::io_loop::ping
