#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace vantrel::util {

// A non-negative span of time with nanosecond precision and the range of a
// server's retry hint (whole seconds up to 2^64 - 1), which std::chrono's
// nanosecond count cannot hold.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0..999'999'999

  friend constexpr bool operator==(const Duration&, const Duration&) = default;
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

  static constexpr Duration from_millis(std::uint64_t ms) noexcept {
    return Duration{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }

  // Whole milliseconds, saturating at the largest u64.
  constexpr std::uint64_t as_millis() const noexcept {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    if (seconds > (max - nanos / 1'000'000) / 1000) return max;
    return seconds * 1000 + nanos / 1'000'000;
  }

  // As a std::chrono duration, saturating at the largest representable value.
  constexpr std::chrono::nanoseconds to_chrono() const noexcept {
    constexpr auto max_secs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000) - 1;
    if (seconds > max_secs) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(static_cast<std::int64_t>(seconds)) + std::chrono::nanoseconds(nanos);
  }
};

}  // namespace vantrel::util
