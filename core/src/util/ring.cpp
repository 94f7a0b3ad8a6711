#include "util/ring.hpp"

#include <fmt/format.h>

#include <bit>

namespace vantrel::util::ring {

std::expected<std::uint64_t, std::string> check_ring_size(std::uint64_t size) {
  if (size < kMinRingSize) {
    return std::unexpected(fmt::format("ring_size {} is below the minimum of {}", size, kMinRingSize));
  }
  if (size > kMaxRingSize) {
    return std::unexpected(fmt::format("ring_size {} is above the maximum of {}", size, kMaxRingSize));
  }
  if (!std::has_single_bit(size)) {
    // Within the bounds the next power of two is at most 2^24: no overflow.
    return std::unexpected(fmt::format("ring_size {} must be a power of two; nearest valid value is {}", size,
                                       std::bit_ceil(size)));
  }
  return size;
}

}  // namespace vantrel::util::ring
