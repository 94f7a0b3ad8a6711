#include "backoff.hpp"

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/jitter_random.hpp"

namespace vantrel::backoff {

namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t kNanosPerSec = 1'000'000'000;
constexpr std::uint64_t kMaxNanos = UINT64_MAX;

u128 to_nanos(util::Duration d) noexcept { return static_cast<u128>(d.seconds) * kNanosPerSec + d.nanos; }

std::uint64_t to_nanos_saturated(util::Duration d) noexcept {
  u128 n = to_nanos(d);
  return n > kMaxNanos ? kMaxNanos : static_cast<std::uint64_t>(n);
}

util::Duration duration_from_nanos(std::uint64_t n) noexcept {
  return util::Duration{n / kNanosPerSec, static_cast<std::uint32_t>(n % kNanosPerSec)};
}


// Digits of `frac` (a fraction of `width` decimal places) without trailing zeros.
std::string fraction(std::uint64_t frac, int width) {
  std::string digits = fmt::format("{:0{}}", frac, width);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

std::string with_unit(std::uint64_t whole, std::uint64_t frac, int width, std::string_view unit) {
  if (frac == 0) return fmt::format("{}{}", whole, unit);
  return fmt::format("{}.{}{}", whole, fraction(frac, width), unit);
}

}  // namespace

std::string_view to_string(JitterMode mode) noexcept { return mode == JitterMode::None ? "none" : "full"; }

std::optional<JitterMode> parse_jitter_mode(std::string_view text) noexcept {
  if (util::iequals_ascii(text, "full")) return JitterMode::Full;
  if (util::iequals_ascii(text, "none")) return JitterMode::None;
  return std::nullopt;
}

util::Duration uniform_duration(util::Duration lo, util::Duration hi) noexcept {
  if (hi <= lo) return lo;
  const std::uint64_t lo_ns = to_nanos_saturated(lo);
  const std::uint64_t hi_ns = to_nanos_saturated(hi);
  if (hi_ns <= lo_ns) return lo;
  return duration_from_nanos(util::jitter_random::uniform_u64(lo_ns, hi_ns));
}

util::Duration delay_for_attempt(util::Duration initial, util::Duration max, bool jitter,
                                 std::uint32_t attempt) noexcept {
  util::Duration step{};
  if (attempt != 0) {
    const unsigned shift = attempt - 1 > 31 ? 31u : static_cast<unsigned>(attempt - 1);
    // initial < 2^64 * 10^9 < 2^94, so a shift of at most 31 stays below 2^125.
    u128 grown = to_nanos(initial) << shift;
    const u128 cap = to_nanos(max);
    if (grown > cap) grown = cap;
    step = duration_from_nanos(grown > kMaxNanos ? kMaxNanos : static_cast<std::uint64_t>(grown));
  }
  return jitter ? uniform_duration(util::Duration{}, step) : step;
}

std::string format_short(util::Duration d) {
  if (d.seconds > 0) return with_unit(d.seconds, d.nanos, 9, "s");
  const std::uint64_t n = d.nanos;
  if (n >= 1'000'000) return with_unit(n / 1'000'000, n % 1'000'000, 6, "ms");
  if (n >= 1'000) return with_unit(n / 1'000, n % 1'000, 3, "µs");
  return fmt::format("{}ns", n);
}

}  // namespace vantrel::backoff
