#include "zelko/time.hpp"

#include <limits>

namespace vantrel::zelko::time {

namespace {

constexpr std::int64_t MS_PER_HOUR = 3'600'000;
// 1900-01-01T00:00:00Z and 2101-01-01T00:00:00Z: outside, always standard time.
constexpr std::int64_t DST_RULES_BEGIN_MS = -2'208'988'800'000;
constexpr std::int64_t DST_RULES_END_MS = 4'133'980'800'000;

// Bit m is set when month m has 31 days.
constexpr std::uint32_t MONTHS_OF_31_DAYS = 0x15AA;

struct Civil {
  std::int64_t year;
  std::uint32_t month;
  std::uint32_t day;
};

constexpr bool is_leap(std::uint32_t year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr std::uint32_t days_in_month(std::uint32_t year, std::uint32_t month) noexcept {
  if (month == 2) return is_leap(year) ? 29 : 28;
  return 30 + ((MONTHS_OF_31_DAYS >> month) & 1u);
}

// Rounds toward negative infinity; b > 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Inverse of civil_to_epoch_days over the same 400-year eras. Exact for
// every day count that an i64 of milliseconds can produce.
constexpr Civil civil_from_days(std::int64_t days) noexcept {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                   // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365], from March 1
  const std::int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11], March = 0
  const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// 0 = Sunday; day 0 (1970-01-01) was a Thursday.
constexpr std::int64_t weekday(std::int64_t days) noexcept {
  return ((days % 7) + 7 + 4) % 7;
}

constexpr std::int64_t first_sunday_from(std::int64_t days) noexcept {
  return days + (7 - weekday(days)) % 7;
}

constexpr std::int64_t last_sunday_until(std::int64_t days) noexcept {
  return days - weekday(days);
}

}  // namespace

std::int64_t civil_to_epoch_days(std::int32_t year, std::uint32_t month, std::uint32_t day) noexcept {
  // All in i64: for any i32 year and u32 month/day the terms stay far below 2^63.
  const std::int64_t m = month;
  const std::int64_t y = static_cast<std::int64_t>(year) - (m <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<std::int64_t>(day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_valid_gregorian_date(std::uint32_t year, std::uint32_t month, std::uint32_t day) noexcept {
  if (year < 1900 || year > 2100) return false;
  if (month < 1 || month > 12) return false;
  return day >= 1 && day <= days_in_month(year, month);
}

bool is_valid_yyyymmdd(std::int32_t date) noexcept {
  if (date <= 0) return false;
  const auto d = static_cast<std::uint32_t>(date);
  return is_valid_gregorian_date(d / 10000, d / 100 % 100, d % 100);
}

std::int64_t eastern_offset_ms_at(std::int64_t epoch_ms) noexcept {
  if (epoch_ms < DST_RULES_BEGIN_MS || epoch_ms >= DST_RULES_END_MS) return EASTERN_STANDARD_OFFSET_MS;

  const auto year = static_cast<std::int32_t>(civil_from_days(floor_div(epoch_ms, MS_PER_DAY)).year);
  std::int64_t start_day = 0;
  std::int64_t end_day = 0;
  if (year >= 2007) {
    start_day = first_sunday_from(civil_to_epoch_days(year, 3, 1)) + 7;
    end_day = first_sunday_from(civil_to_epoch_days(year, 11, 1));
  } else {
    end_day = last_sunday_until(civil_to_epoch_days(year, 10, 31));
    if (year >= 1987) {
      start_day = first_sunday_from(civil_to_epoch_days(year, 4, 1));
    } else if (year == 1974) {
      start_day = civil_to_epoch_days(1974, 1, 6);
    } else if (year == 1975) {
      start_day = civil_to_epoch_days(1975, 2, 23);
    } else {
      start_day = last_sunday_until(civil_to_epoch_days(year, 4, 30));
    }
  }
  // 07:00 UTC is 02:00 standard time, 06:00 UTC is 02:00 daylight time.
  const std::int64_t start = start_day * MS_PER_DAY + 7 * MS_PER_HOUR;
  const std::int64_t end = end_day * MS_PER_DAY + 6 * MS_PER_HOUR;
  return (epoch_ms >= start && epoch_ms < end) ? EASTERN_DAYLIGHT_OFFSET_MS : EASTERN_STANDARD_OFFSET_MS;
}

namespace {

// Eastern local milliseconds of an instant; the sum wraps in 64 bits
// (unsigned, so without overflow) for instants near the ends of the range.
std::int64_t eastern_local_ms(std::uint64_t epoch_ms) noexcept {
  constexpr auto i64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto clamped = static_cast<std::int64_t>(epoch_ms < i64_max ? epoch_ms : i64_max);
  return static_cast<std::int64_t>(epoch_ms + static_cast<std::uint64_t>(eastern_offset_ms_at(clamped)));
}

}  // namespace

std::int32_t timestamp_to_date(std::uint64_t epoch_ms) noexcept {
  const Civil c = civil_from_days(floor_div(eastern_local_ms(epoch_ms), MS_PER_DAY));
  // |year| < 3e8 here, so the product fits in i64; the i32 narrowing wraps
  // (modular since C++20) for years beyond YYYYMMDD's reach.
  return static_cast<std::int32_t>(c.year * 10000 + c.month * 100 + c.day);
}

std::int32_t timestamp_to_ms_of_day(std::uint64_t epoch_ms) noexcept {
  std::int64_t r = eastern_local_ms(epoch_ms) % MS_PER_DAY;
  if (r < 0) r += MS_PER_DAY;
  return static_cast<std::int32_t>(r);
}

std::optional<std::int64_t> date_ms_to_epoch_ms(std::int32_t date, std::int32_t ms_of_day) noexcept {
  if (!is_valid_yyyymmdd(date)) return std::nullopt;
  if (static_cast<std::uint32_t>(ms_of_day) > 86'399'999u) return std::nullopt;
  const auto d = static_cast<std::uint32_t>(date);
  // The local time read as if it were UTC; then the offset of the instant it
  // would be in standard time, then the offset at the instant that gives.
  const std::int64_t naive =
      civil_to_epoch_days(static_cast<std::int32_t>(d / 10000), d / 100 % 100, d % 100) * MS_PER_DAY + ms_of_day;
  const std::int64_t o1 = eastern_offset_ms_at(naive - EASTERN_STANDARD_OFFSET_MS);
  const std::int64_t o2 = eastern_offset_ms_at(naive - o1);
  return naive - o2;
}

}  // namespace vantrel::zelko::time
