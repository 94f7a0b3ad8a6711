#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/ring.hpp"

namespace util_ring_test {

using vantrel::util::ring::check_ring_size;

TEST(UtilRing, SizeRules) {
  for (std::uint64_t ok : {64ull, 131072ull, 16777216ull}) EXPECT_EQ(check_ring_size(ok), ok);
  const std::vector<std::pair<std::uint64_t, std::string>> bad = {
      {0, "ring_size 0 is below the minimum of 64"},
      {63, "ring_size 63 is below the minimum of 64"},
      {16777217, "ring_size 16777217 is above the maximum of 16777216"},
      {UINT64_MAX, "ring_size 18446744073709551615 is above the maximum of 16777216"},
      {100, "ring_size 100 must be a power of two; nearest valid value is 128"},
      {65, "ring_size 65 must be a power of two; nearest valid value is 128"},
      {16777215, "ring_size 16777215 must be a power of two; nearest valid value is 16777216"},
  };
  for (const auto& [size, message] : bad) {
    auto r = check_ring_size(size);
    ASSERT_FALSE(r.has_value()) << size;
    EXPECT_EQ(r.error(), message);
  }
}

}  // namespace util_ring_test
