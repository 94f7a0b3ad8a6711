#include "strave/io_loop/ping.hpp"

#include <algorithm>

#include "observability/log.hpp"

namespace vantrel::strave::io_loop::ping {

namespace {
constexpr std::string_view kPingTarget = "vantrel::strave::io_loop::ping";
constexpr std::chrono::nanoseconds kSleepSlice = std::chrono::milliseconds(100);
}  // namespace

Clock steady_clock() noexcept {
  return [] { return std::chrono::steady_clock::now(); };
}

bool wait_or_stop(std::chrono::nanoseconds d, const std::atomic<bool>& stop, const Clock& clock, const Sleep& sleep) {
  const Instant deadline = clock() + d;
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return false;
    const Instant now = clock();
    if (now >= deadline) return true;
    sleep(std::min<std::chrono::nanoseconds>(deadline - now, kSleepSlice));
  }
}

void ping_loop(const QueuePing& queue, const std::atomic<bool>& stop, const std::atomic<bool>& authenticated,
               std::chrono::milliseconds interval, const Clock& clock, const Sleep& sleep) noexcept {
  try {
    if (wait_or_stop(kFirstPingAfter, stop, clock, sleep)) {
      while (!stop.load(std::memory_order_acquire)) {
        // A full channel loses this ping only; the next interval tries again.
        if (authenticated.load(std::memory_order_acquire) && queue() == Queued::Disconnected) break;
        if (!wait_or_stop(interval, stop, clock, sleep)) break;
      }
    }
  } catch (...) {
    // The ping thread has nothing to report; the session goes on without it.
  }
  VANTREL_DEBUG(kPingTarget, "strave-ping thread exiting");
}

}  // namespace vantrel::strave::io_loop::ping
