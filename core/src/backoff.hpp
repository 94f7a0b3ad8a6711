#pragma once
// The one backoff shape of the library: a delay that starts at an initial
// value, doubles per attempt up to a maximum, and is optionally replaced by a
// uniform draw between zero and that delay (full jitter). Market-data
// retries, flat-file retries and streaming reconnects all use it.
//
// Durations are util::Duration (unsigned seconds + nanoseconds): a ladder's
// maximum may exceed what a signed 64-bit nanosecond count can hold.
// Nothing here allocates (apart from format_short) or blocks; random draws
// use the calling thread's jitter generator (util/jitter_random.hpp), take
// no lock and never call OpenSSL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/duration.hpp"

namespace vantrel::backoff {

enum class JitterMode : std::uint8_t {
  Full = 0,  // randomise each delay with uniform_duration
  None = 1,  // use each delay exactly as computed
};

// "full" / "none".
std::string_view to_string(JitterMode mode) noexcept;
// The whole text, untrimmed, compared with "full" and "none" ignoring ASCII
// letter case; anything else is nullopt.
std::optional<JitterMode> parse_jitter_mode(std::string_view text) noexcept;

// A duration drawn uniformly from [lo, hi] in whole nanoseconds (each bound
// saturated at 2^64 - 1 ns); returns lo when hi <= lo.
util::Duration uniform_duration(util::Duration lo, util::Duration hi) noexcept;

// The ladder step for `attempt`: zero for attempt 0, otherwise
// min(initial << min(attempt - 1, 31), max) saturated at 2^64 - 1 ns, then a
// uniform draw in [0, step] when `jitter` is set.
util::Duration delay_for_attempt(util::Duration initial, util::Duration max, bool jitter,
                                 std::uint32_t attempt) noexcept;

// The short text of a duration: "30s", "1.5s", "250ms", "2.5ms", "12µs",
// "7ns", "0ns" (fractions without trailing zeros).
std::string format_short(util::Duration d);

}  // namespace vantrel::backoff
