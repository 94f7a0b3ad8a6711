#pragma once
// The rule for the streaming event ring's slot count.

#include <cstdint>
#include <expected>
#include <string>

namespace vantrel::util::ring {

inline constexpr std::uint64_t kMinRingSize = 64;
inline constexpr std::uint64_t kMaxRingSize = std::uint64_t{1} << 24;

// The size itself when it is a power of two within [64, 2^24]; otherwise the
// message for the first rule it breaks (below the minimum, above the maximum,
// not a power of two with the next power of two suggested).
std::expected<std::uint64_t, std::string> check_ring_size(std::uint64_t size);

}  // namespace vantrel::util::ring
