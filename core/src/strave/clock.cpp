#include "strave/clock.hpp"

#include <new>

namespace vantrel::strave::clock {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const noexcept override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wall_now() const noexcept override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& system_clock() noexcept {
  // Never destroyed (a session's threads may still read it while exit runs),
  // and made in place, so that nothing can fail here.
  alignas(SystemClock) static unsigned char storage[sizeof(SystemClock)];
  static const SystemClock& clock = *::new (storage) SystemClock();
  return clock;
}

}  // namespace vantrel::strave::clock
