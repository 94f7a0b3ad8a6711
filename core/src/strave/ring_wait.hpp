#pragma once
// The idle waits of the ring's consumer loop: what a consumer does between
// drains that found nothing, by one of four wait modes, behind an interface
// so that tests can run them on a fake clock.

#include <atomic>
#include <chrono>
#include <optional>

#include "config/config.hpp"
#include "strave/clock.hpp"

namespace vantrel::strave::ring {

// The processor's spin-loop hint.
inline void spin_hint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

struct AdaptiveWaitStrategy {
  // 100 spin-loop hints, then 10 thread yields.
  static void spin_yield() noexcept;
};

// The idle operations of the consumer loop, so that tests can run the wait
// modes on a fake clock. `system_idler()` is the real one.
class Idler {
 public:
  virtual ~Idler() = default;
  virtual void spin_yield() noexcept = 0;
  virtual void spin_hint() noexcept = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) noexcept = 0;
};
Idler& system_idler() noexcept;

struct WaitSettings {
  config::strave::WaitMode mode = config::strave::WaitMode::Spin;
  std::chrono::nanoseconds park_interval = std::chrono::microseconds(1000);
};

// The idle step of one consumer loop, with the backoff mode's idle timer.
class IdleWaiter {
 public:
  // Spin steps until the idle time exceeds this; then park-interval sleeps.
  static constexpr std::chrono::nanoseconds kBackoffSpinLimit{1'999'999};

  IdleWaiter(WaitSettings settings, const clock::Clock& clock, Idler& idler) noexcept
      : settings_(settings), clock_(&clock), idler_(&idler) {}

  void idle_step() noexcept;
  // A pass delivered events: the next idle period starts its timer anew.
  void reset() noexcept { idle_since_.reset(); }

 private:
  WaitSettings settings_;
  const clock::Clock* clock_;
  Idler* idler_;
  std::optional<std::chrono::steady_clock::time_point> idle_since_;
};

}  // namespace vantrel::strave::ring
