#pragma once
// Waiting in a test for a state that another thread or process brings
// about. The limit is a watchdog that keeps a broken test from hanging;
// no test judges how long a wait took.

#include <chrono>
#include <thread>

namespace vantrel::test {

inline constexpr std::chrono::milliseconds kWatchdog = std::chrono::seconds(20);

// Polls `done` every `step` until it holds; false once `limit` has passed
// without it. The limit's own look counts: a state reached during the last
// sleep still holds.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = kWatchdog,
                std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace vantrel::test
