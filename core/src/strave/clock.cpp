#include "strave/clock.hpp"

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
  static const SystemClock clock;
  return clock;
}

}  // namespace vantrel::strave::clock
