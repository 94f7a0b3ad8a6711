#pragma once
// Dates (YYYYMMDD integers), times of day (milliseconds since midnight US
// Eastern) and epoch milliseconds, with the US Eastern daylight-saving rule.
//
// Pure integer arithmetic, no allocation, no state: callable from any thread
// and once per decoded cell.

#include <cstdint>
#include <optional>

namespace vantrel::zelko::time {

inline constexpr std::int64_t MS_PER_DAY = 86'400'000;
// Offsets of US Eastern local time from UTC.
inline constexpr std::int64_t EASTERN_STANDARD_OFFSET_MS = -18'000'000;  // UTC-5
inline constexpr std::int64_t EASTERN_DAYLIGHT_OFFSET_MS = -14'400'000;  // UTC-4

// Days since 1970-01-01 of a proleptic Gregorian date. No validation; any
// input gives a defined result (month 0 and 13+ extrapolate).
std::int64_t civil_to_epoch_days(std::int32_t year, std::uint32_t month, std::uint32_t day) noexcept;

// A date of years 1900..2100 with a month of 1..12 and a day within the
// month (Gregorian leap rule). False for 0 and negative numbers.
bool is_valid_yyyymmdd(std::int32_t date) noexcept;
bool is_valid_gregorian_date(std::uint32_t year, std::uint32_t month, std::uint32_t day) noexcept;

// The Eastern offset in force at an instant. Instants before 1900 or from
// 2101 on are always standard time.
std::int64_t eastern_offset_ms_at(std::int64_t epoch_ms) noexcept;

// The Eastern calendar date and time of day of an instant. Meaningful for
// 1970..2100; any other input still gives a defined value (the local time
// wraps in 64 bits, the packed date wraps in 32 bits) and never traps.
std::int32_t timestamp_to_date(std::uint64_t epoch_ms) noexcept;
std::int32_t timestamp_to_ms_of_day(std::uint64_t epoch_ms) noexcept;

// The instant of an Eastern date and time of day, or nothing for an invalid
// date or a time of day outside 0..86'399'999. A time in the hour skipped in
// spring maps one hour later; a time in the hour repeated in autumn maps to
// its second (standard-time) occurrence.
std::optional<std::int64_t> date_ms_to_epoch_ms(std::int32_t date, std::int32_t ms_of_day) noexcept;

}  // namespace vantrel::zelko::time
