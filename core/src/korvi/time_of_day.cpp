#include "korvi/time_of_day.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace vantrel::korvi::endpoints {
namespace {

// An optional '+' then one or more ASCII digits, fitting in 64 bits. Leading
// zeros are free.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string clock_text(std::uint64_t h, std::uint64_t m, std::uint64_t s, std::uint64_t ms) {
  char out[16];
  std::snprintf(out, sizeof out, "%02u:%02u:%02u.%03u", static_cast<unsigned>(h), static_cast<unsigned>(m),
                static_cast<unsigned>(s), static_cast<unsigned>(ms));
  return out;
}

constexpr std::uint64_t kLastMsOfDay = 86'399'999;

std::optional<std::string> from_clock(std::string_view text) {
  std::string_view parts[3];
  std::size_t count = 0;
  for (std::size_t from = 0;;) {
    const auto colon = text.find(':', from);
    if (count == 3) return std::nullopt;
    parts[count++] = text.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (count < 2) return std::nullopt;
  const auto hours = parse_unsigned(parts[0]);
  const auto minutes = parse_unsigned(parts[1]);
  if (!hours || !minutes) return std::nullopt;
  std::uint64_t seconds = 0;
  std::uint64_t millis = 0;
  if (count == 3) {
    const auto dot = parts[2].find('.');
    const auto whole = parse_unsigned(parts[2].substr(0, dot));
    if (!whole) return std::nullopt;
    seconds = *whole;
    if (dot != std::string_view::npos) {
      // The fraction's length in characters sets its scale, a sign included.
      const std::string_view fraction = parts[2].substr(dot + 1);
      if (fraction.empty() || fraction.size() > 3) return std::nullopt;
      const auto value = parse_unsigned(fraction);
      if (!value) return std::nullopt;
      millis = *value * (fraction.size() == 1 ? 100 : fraction.size() == 2 ? 10 : 1);
    }
  }
  if (*hours > 23 || *minutes > 59 || seconds > 59 || millis > 999) return std::nullopt;
  return clock_text(*hours, *minutes, seconds, millis);
}

}  // namespace

std::string normalize_time_of_day(std::string_view text) {
  if (text.empty()) return {};
  bool digits = true;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    // Always a millisecond count: 093000 is 93 seconds, never half past nine.
    const auto ms = parse_unsigned(text);
    if (!ms || *ms > kLastMsOfDay) return std::string(text);
    return clock_text(*ms / 3'600'000, *ms % 3'600'000 / 60'000, *ms % 60'000 / 1'000, *ms % 1'000);
  }
  if (auto clock = from_clock(text)) return std::move(*clock);
  return std::string(text);
}

}  // namespace vantrel::korvi::endpoints
