#include "strave/ring_wait.hpp"

#include <new>
#include <thread>

namespace vantrel::strave::ring {

void AdaptiveWaitStrategy::spin_yield() noexcept {
  for (int i = 0; i < 100; ++i) spin_hint();
  for (int i = 0; i < 10; ++i) std::this_thread::yield();
}

namespace {

class SystemIdler final : public Idler {
 public:
  void spin_yield() noexcept override { AdaptiveWaitStrategy::spin_yield(); }
  void spin_hint() noexcept override { ring::spin_hint(); }
  void sleep_for(std::chrono::nanoseconds d) noexcept override { std::this_thread::sleep_for(d); }
};

}  // namespace

Idler& system_idler() noexcept {
  // Never destroyed (a dispatcher may still wait on it while exit runs),
  // and made in place, so that nothing can fail here.
  alignas(SystemIdler) static unsigned char storage[sizeof(SystemIdler)];
  static SystemIdler& idler = *::new (storage) SystemIdler();
  return idler;
}

void IdleWaiter::idle_step() noexcept {
  using config::strave::WaitMode;
  switch (settings_.mode) {
    case WaitMode::BusySpin:
      idler_->spin_hint();
      return;
    case WaitMode::Park:
      idler_->spin_yield();
      idler_->sleep_for(settings_.park_interval);
      return;
    case WaitMode::Backoff: {
      const auto now = clock_->monotonic_now();
      if (!idle_since_) idle_since_ = now;
      if (now - *idle_since_ > kBackoffSpinLimit) {
        idler_->sleep_for(settings_.park_interval);
      } else {
        idler_->spin_yield();
        idler_->spin_hint();
      }
      return;
    }
    case WaitMode::Spin:
    default:
      idler_->spin_yield();
      idler_->spin_hint();
      return;
  }
}

}  // namespace vantrel::strave::ring
