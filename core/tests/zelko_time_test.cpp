#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "zelko/time.hpp"

namespace zelko_time_test {

namespace t = vantrel::zelko::time;

namespace {

constexpr std::int64_t EST = t::EASTERN_STANDARD_OFFSET_MS;
constexpr std::int64_t EDT = t::EASTERN_DAYLIGHT_OFFSET_MS;
constexpr std::int64_t HOUR = 3'600'000;

// Instants (UTC ms) at which daylight time starts and ends, one row per rule
// era and at its borders; 1967 onwards agree with the IANA America/New_York zone.
struct DstYear {
  int year;
  std::int64_t starts;
  std::int64_t ends;
};
constexpr DstYear DST_YEARS[] = {
    {1900, -2'198'768'400'000, -2'183'047'200'000},  // Apr 29 / Oct 28
    {1950, -620'845'200'000, -605'124'000'000},      // Apr 30 / Oct 29
    {1967, -84'387'600'000, -68'666'400'000},        // Apr 30 / Oct 29
    {1974, 126'687'600'000, 152'085'600'000},        // Jan 6 / Oct 27
    {1975, 162'370'800'000, 183'535'200'000},        // Feb 23 / Oct 26
    {1986, 514'969'200'000, 530'690'400'000},        // Apr 27 / Oct 26
    {1987, 544'604'400'000, 562'140'000'000},        // Apr 5 / Oct 25
    {2000, 954'658'800'000, 972'799'200'000},        // Apr 2 / Oct 29
    {2006, 1'143'961'200'000, 1'162'101'600'000},    // Apr 2 / Oct 29
    {2007, 1'173'596'400'000, 1'194'156'000'000},    // Mar 11 / Nov 4
    {2024, 1'710'054'000'000, 1'730'613'600'000},    // Mar 10 / Nov 3
    {2100, 4'108'690'800'000, 4'129'250'400'000},    // Mar 14 / Nov 7
};

}  // namespace

TEST(Time, CivilToEpochDays) {
  struct Case {
    std::int32_t y;
    std::uint32_t m, d;
    std::int64_t days;
  };
  constexpr Case cases[] = {
      {1970, 1, 1, 0},       {2000, 3, 1, 11017},   {1900, 1, 1, -25567}, {2100, 12, 31, 47846},
      {1969, 12, 31, -1},    {2000, 2, 29, 11016},  {1600, 1, 1, -135140}, {-1, 12, 31, -719529},
      {0, 3, 1, -719468},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::civil_to_epoch_days(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
  }
  // Unvalidated extremes stay defined (the sanitizer job checks for overflow).
  const std::int64_t lo = t::civil_to_epoch_days(std::numeric_limits<std::int32_t>::min(), 0, 0);
  const std::int64_t hi = t::civil_to_epoch_days(std::numeric_limits<std::int32_t>::max(), UINT32_MAX, UINT32_MAX);
  EXPECT_LT(lo, 0);
  EXPECT_GT(hi, 0);
}

TEST(Time, DateValidity) {
  struct Case {
    std::int32_t date;
    bool valid;
  };
  constexpr Case cases[] = {
      {20000229, true},  {19000229, false}, {21000228, true},  {21010101, false}, {20241301, false},
      {20240100, false}, {-20240101, false}, {0, false},       {19000101, true},  {21001231, true},
      {18991231, false}, {20240229, true},  {20230229, false}, {20240431, false}, {20241231, true},
      {20240001, false}, {2024011, false},  {std::numeric_limits<std::int32_t>::max(), false},
      {std::numeric_limits<std::int32_t>::min(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::is_valid_yyyymmdd(c.date), c.valid) << c.date;
    if (c.date > 0) {
      const auto d = static_cast<std::uint32_t>(c.date);
      EXPECT_EQ(t::is_valid_gregorian_date(d / 10000, d / 100 % 100, d % 100), c.valid) << c.date;
    }
  }
  EXPECT_FALSE(t::is_valid_gregorian_date(2024, 1, 32));
  EXPECT_FALSE(t::is_valid_gregorian_date(UINT32_MAX, UINT32_MAX, UINT32_MAX));
}

TEST(Time, EasternOffsetSwitchesAtBothChangesOfEveryRule) {
  for (const auto& y : DST_YEARS) {
    SCOPED_TRACE(y.year);
    EXPECT_EQ(t::eastern_offset_ms_at(y.starts - 1), EST);
    EXPECT_EQ(t::eastern_offset_ms_at(y.starts), EDT);
    EXPECT_EQ(t::eastern_offset_ms_at(y.ends - 1), EDT);
    EXPECT_EQ(t::eastern_offset_ms_at(y.ends), EST);
  }
}

TEST(Time, EasternOffsetOutsideTheRuleYearsIsStandard) {
  struct Case {
    std::int64_t ms;
    std::int64_t offset;
  };
  constexpr Case cases[] = {
      {-2'208'988'800'001, EST},  // 1899-12-31T23:59:59.999Z
      {-2'208'988'800'000, EST},  // 1900-01-01T00:00Z, winter
      {-2'224'886'400'000, EST},  // 1899-07-01T00:00Z
      {-2'222'211'600'000, EST},  // 1899-07-31T23:00Z
      {4'133'980'799'999, EST},   // 2100-12-31T23:59:59.999Z
      {4'149'619'200'000, EST},   // 2101-07-01T00:00Z
      {std::numeric_limits<std::int64_t>::min(), EST},
      {std::numeric_limits<std::int64_t>::max(), EST},
      {4'118'083'200'000, EDT},   // 2100-07-01T00:00Z
      {-2'192'313'600'000, EDT},  // 1900-07-13T00:00Z
  };
  for (const auto& c : cases) EXPECT_EQ(t::eastern_offset_ms_at(c.ms), c.offset) << c.ms;
}

TEST(Time, DateAndTimeToEpoch) {
  struct Case {
    std::int32_t date;
    std::int32_t ms;
    std::optional<std::int64_t> epoch;
  };
  const Case cases[] = {
      {20240310, 9'000'000, 1'710'055'800'000},    // 02:30 in the skipped hour: 03:30 EDT
      {20240310, 7'199'999, 1'710'053'999'999},    // 01:59:59.999 EST, just before the switch
      {20240310, 10'800'000, 1'710'054'000'000},   // 03:00 EDT, the switch itself
      {20241103, 5'400'000, 1'730'615'400'000},    // 01:30 repeated: the standard-time one
      {20241103, 3'599'999, 1'730'609'999'999},    // 00:59:59.999 EDT, before the repeat
      {20241103, 7'200'000, 1'730'617'200'000},    // 02:00 EST
      {20240101, 0, 1'704'085'200'000},
      {20240701, 0, 1'719'806'400'000},
      {20240229, 86'399'999, 1'709'269'199'999},
      {19000101, 0, -2'208'970'800'000},
      {21001231, 86'399'999, 4'133'998'799'999},
      {20240229, 86'400'000, std::nullopt},
      {20240229, -1, std::nullopt},
      {20240229, std::numeric_limits<std::int32_t>::min(), std::nullopt},
      {20240230, 0, std::nullopt},
      {20230229, 0, std::nullopt},
      {0, 0, std::nullopt},
      {21010101, 0, std::nullopt},
      {18991231, 0, std::nullopt},
      {-20240101, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::date_ms_to_epoch_ms(c.date, c.ms), c.epoch) << c.date << " " << c.ms;
  }
}

TEST(Time, EpochToDateAndTime) {
  struct Case {
    std::uint64_t epoch;
    std::int32_t date;
    std::int32_t ms;
  };
  constexpr Case cases[] = {
      {1'710'055'800'000, 20240310, 12'600'000},
      {0, 19691231, 68'400'000},
      {1'710'053'999'999, 20240310, 7'199'999},   // last ms of standard time
      {1'710'054'000'000, 20240310, 10'800'000},  // first ms of daylight time
      {1'730'613'599'999, 20241103, 7'199'999},   // 01:59:59.999 EDT
      {1'730'613'600'000, 20241103, 3'600'000},   // 01:00 EST again
      {4'133'998'799'999, 21001231, 86'399'999},
      // Beyond the meaningful range the arithmetic wraps, defined and trap-free.
      {UINT64_MAX, 19691231, 68'399'999},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::timestamp_to_date(c.epoch), c.date) << c.epoch;
    EXPECT_EQ(t::timestamp_to_ms_of_day(c.epoch), c.ms) << c.epoch;
  }
  EXPECT_EQ(t::timestamp_to_ms_of_day(static_cast<std::uint64_t>(INT64_MAX)), 7'975'807);
  EXPECT_EQ(t::timestamp_to_ms_of_day(static_cast<std::uint64_t>(INT64_MAX) + 1), 7'975'808);
  (void)t::timestamp_to_date(static_cast<std::uint64_t>(INT64_MAX) + 1);  // must not trap
}

// Every quarter hour of the switch years converts to Eastern date and time
// and back; only the first (daylight) pass through the repeated autumn hour
// comes back one hour later, as its standard-time twin.
TEST(Time, RoundTripThroughEasternLocalTime) {
  constexpr std::int64_t step = 15 * 60'000;
  for (const auto& y : DST_YEARS) {
    if (y.year < 1970) continue;  // timestamps are unsigned
    SCOPED_TRACE(y.year);
    const std::int64_t begin = t::civil_to_epoch_days(y.year, 1, 1) * t::MS_PER_DAY;
    const std::int64_t end = t::civil_to_epoch_days(y.year + 1, 1, 1) * t::MS_PER_DAY;
    int mismatches = 0;
    for (std::int64_t ms = begin; ms < end; ms += step) {
      const auto u = static_cast<std::uint64_t>(ms);
      const std::int32_t date = t::timestamp_to_date(u);
      const std::int32_t tod = t::timestamp_to_ms_of_day(u);
      ASSERT_TRUE(t::is_valid_yyyymmdd(date)) << ms;
      const auto back = t::date_ms_to_epoch_ms(date, tod);
      ASSERT_TRUE(back.has_value()) << ms;
      const bool first_pass_of_repeat = ms >= y.ends - HOUR && ms < y.ends;
      if (*back != (first_pass_of_repeat ? ms + HOUR : ms)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
  }
}

}  // namespace zelko_time_test
