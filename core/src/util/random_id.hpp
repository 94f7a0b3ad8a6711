#pragma once
// Random identifiers and the UUID text check.
//
// Every random value of the library but timing jitter (util/jitter_random)
// comes from fill_random: OpenSSL's per-thread DRBG (seeded from the
// operating system's secure source on a thread's first draw), so draws on
// different threads share no state and take no lock of ours. A draw is
// OpenSSL work of the TLS gate's (util/tls_gate.hpp): once the exit has
// closed the gate, a thread drawing parks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::util::random_id {

// Fills `out` with cryptographically secure random bytes. Never fails: when
// the DRBG reports an error, the kernel's getrandom source is used instead.
void fill_random(std::span<unsigned char> out) noexcept;

// One uniformly random 64-bit value.
std::uint64_t random_u64() noexcept;

// A value drawn uniformly, without bias, from the closed interval [lo, hi]
// (lo <= hi; hi < lo returns lo). The full 64-bit range is one raw draw.
std::uint64_t uniform_u64(std::uint64_t lo, std::uint64_t hi) noexcept;

// 32 lower-case hexadecimal digits from 16 random bytes (not a UUID text).
std::string random_id_hex();

// The text itself when it has the 8-4-4-4-12 hexadecimal UUID form (either
// letter case), else one of the static reasons "uuid length must be 36",
// "uuid hyphen offset" or "uuid non-hex char" for the first offending byte.
std::expected<std::string_view, std::string_view> validate_uuid_format(std::string_view text) noexcept;

// True for the canonical lower-case 8-4-4-4-12 UUID text (the form of the
// terminal key).
constexpr bool is_lower_uuid_text(std::string_view t) noexcept {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace vantrel::util::random_id
