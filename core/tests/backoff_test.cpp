#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "backoff.hpp"
#include "config/flatfiles.hpp"
#include "config/retry.hpp"

namespace backoff_test {

using namespace vantrel;
using util::Duration;

namespace {
constexpr Duration ms(std::uint64_t v) { return Duration::from_millis(v); }
constexpr Duration s(std::uint64_t v) { return Duration{v, 0}; }
}  // namespace

TEST(Backoff, LadderWithoutJitter) {
  struct Case {
    Duration initial, max;
    std::uint32_t attempt;
    Duration expected;
  };
  const Duration years600{600ull * 365 * 24 * 3600, 0};
  const Duration beyond_u64_ns{40'000'000'000ull, 0};  // above 2^64 - 1 ns
  const std::vector<Case> cases = {
      {ms(250), s(30), 0, {}},          {ms(250), s(30), 1, ms(250)},   {ms(250), s(30), 2, ms(500)},
      {ms(250), s(30), 3, s(1)},        {ms(250), s(30), 7, s(16)},     {ms(250), s(30), 8, s(30)},
      {ms(250), s(30), 4294967295u, s(30)},
      {s(1), s(30), 5, s(16)},          {s(1), s(30), 6, s(30)},
      {Duration{}, s(30), 9, Duration{}},                  // zero initial stays zero
      {s(2), s(1), 1, s(1)},            {s(2), s(1), 40, s(1)},  // max below initial caps every step
      {s(1), years600, 32, s(2147483648ull)},              // shift 31 at attempt 32, no wrap
      {s(1), years600, 4294967295u, s(2147483648ull)},     // the doubling stops at attempt 32
      {s(20'000'000'000ull), beyond_u64_ns, 3, Duration{18446744073ull, 709551615u}},  // saturates at 2^64-1 ns
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "initial " << backoff::format_short(c.initial) << " attempt " << c.attempt);
    EXPECT_EQ(backoff::delay_for_attempt(c.initial, c.max, false, c.attempt), c.expected);
  }
}

TEST(Backoff, PolicyTypesShareTheLadder) {
  config::retry::RetryPolicy retry;
  retry.jitter = false;
  config::flatfiles::FlatFilesConfig ff;
  ff.jitter = false;
  ff.initial_backoff = retry.initial_delay;
  ff.max_backoff = retry.max_delay;
  for (std::uint32_t a : {0u, 1u, 5u, 8u, 100u}) EXPECT_EQ(retry.delay_for_attempt(a), ff.delay_for_attempt(a));
  EXPECT_EQ(config::flatfiles::FlatFilesConfig{}.delay_for_attempt(0), Duration{});
}

TEST(Backoff, JitterStaysWithinTheStep) {
  config::retry::RetryPolicy retry;  // jitter on by default
  EXPECT_EQ(retry.delay_for_attempt(0), Duration{});
  std::set<std::pair<std::uint64_t, std::uint32_t>> seen;
  for (int i = 0; i < 200; ++i) {
    for (std::uint32_t attempt : {1u, 4u, 9u}) {
      const Duration bound = backoff::delay_for_attempt(retry.initial_delay, retry.max_delay, false, attempt);
      const Duration d = retry.delay_for_attempt(attempt);
      EXPECT_LE(d, bound);
      EXPECT_LT(d.nanos, 1'000'000'000u);
      seen.emplace(d.seconds, d.nanos);
    }
  }
  // 600 draws over ranges of 10^8 ns or more: repeats would mean no randomness.
  EXPECT_GT(seen.size(), 590u);
}

TEST(Backoff, UniformDurationBounds) {
  EXPECT_EQ(backoff::uniform_duration(s(5), s(5)), s(5));
  EXPECT_EQ(backoff::uniform_duration(s(5), s(1)), s(5));
  // Both bounds saturate to the same nanosecond count: lo comes back as is.
  const Duration big1{30'000'000'000ull, 0}, big2{40'000'000'000ull, 0};
  EXPECT_EQ(backoff::uniform_duration(big1, big2), big1);
  bool saw0 = false, saw1 = false;
  for (int i = 0; i < 200 && !(saw0 && saw1); ++i) {
    const Duration d = backoff::uniform_duration(Duration{}, Duration{0, 1});
    ASSERT_EQ(d.seconds, 0u);
    ASSERT_LE(d.nanos, 1u);
    (d.nanos == 0 ? saw0 : saw1) = true;
  }
  EXPECT_TRUE(saw0 && saw1);
  for (int i = 0; i < 100; ++i) {
    const Duration d = backoff::uniform_duration(ms(100), ms(101));
    EXPECT_GE(d, ms(100));
    EXPECT_LE(d, ms(101));
  }
}

TEST(Backoff, JitterModeTexts) {
  EXPECT_EQ(backoff::parse_jitter_mode("FULL"), backoff::JitterMode::Full);
  EXPECT_EQ(backoff::parse_jitter_mode("Full"), backoff::JitterMode::Full);
  EXPECT_EQ(backoff::parse_jitter_mode("none"), backoff::JitterMode::None);
  for (const char* bad : {" full", "off", ""}) EXPECT_EQ(backoff::parse_jitter_mode(bad), std::nullopt) << bad;
  EXPECT_EQ(backoff::to_string(backoff::JitterMode::None), "none");
  EXPECT_EQ(backoff::to_string(backoff::JitterMode::Full), "full");
}

TEST(Backoff, ShortForm) {
  const std::vector<std::pair<Duration, std::string>> cases = {
      {s(30), "30s"},          {Duration{1, 500'000'000}, "1.5s"}, {Duration{2, 1}, "2.000000001s"},
      {ms(250), "250ms"},      {Duration{0, 2'500'000}, "2.5ms"}, {Duration{0, 1'500}, "1.5µs"},
      {Duration{0, 12'000}, "12µs"}, {Duration{0, 999}, "999ns"}, {Duration{}, "0ns"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(backoff::format_short(d), text);
}

}  // namespace backoff_test
