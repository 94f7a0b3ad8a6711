#include "util/jitter_random.hpp"

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "util/fork.hpp"

namespace vantrel::util::jitter_random {

namespace {

std::uint64_t seed() noexcept {
  try {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    // No kernel source: the clock and the thread still spread threads
    // apart, which is all a jitter needs.
    const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return ticks ^ static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  }
}

std::mt19937_64& generator() noexcept {
  thread_local std::mt19937_64 g{seed()};
  return g;
}

// Inside fork(), on the child's one thread, the forking one.
void reseed_in_child(void*) noexcept { generator().seed(seed()); }
[[maybe_unused]] const bool g_reseeded_in_child = fork::on_child(reseed_in_child, nullptr);

}  // namespace

std::uint64_t uniform_u64(std::uint64_t lo, std::uint64_t hi) noexcept {
  if (hi <= lo) return lo;
  return std::uniform_int_distribution<std::uint64_t>(lo, hi)(generator());
}

}  // namespace vantrel::util::jitter_random
