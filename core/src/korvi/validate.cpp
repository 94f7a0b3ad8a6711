#include "korvi/validate.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "korvi/wire_semantics.hpp"
#include "zelko/time.hpp"

namespace vantrel::korvi::validate {

namespace {

constexpr std::string_view CALENDAR_RULE =
    "valid Gregorian date (year 1900-2100, month 1-12, day-of-month including 4/100/400 leap rule)";

// Callers have checked that every byte is an ASCII digit; at most eight
// digits, so the value fits.
constexpr std::uint32_t fixed_digits_value(std::string_view digits) noexcept {
  std::uint32_t n = 0;
  for (const char c : digits) n = n * 10 + static_cast<std::uint32_t>(c - '0');
  return n;
}

constexpr bool is_eight_ascii_digits(std::string_view text) noexcept {
  if (text.size() != 8) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

endpoint_args::EndpointError invalid_params(std::string message) {
  return endpoint_args::EndpointError{endpoint_args::EndpointError::InvalidParams{std::move(message)}};
}

std::expected<void, endpoint_args::EndpointError> check_calendar(std::uint32_t year, std::uint32_t month,
                                                                 std::uint32_t day, std::string_view value,
                                                                 std::string_view name) {
  if (zelko::time::is_valid_gregorian_date(year, month, day)) return {};
  return std::unexpected(invalid_params(fmt::format("'{}' is not a {}, got: '{}'", name, CALENDAR_RULE, value)));
}

}  // namespace

std::optional<IsoDateComponents> parse_iso_date_components(std::string_view text) noexcept {
  if (!wire_semantics::is_iso_date(text)) return std::nullopt;
  return IsoDateComponents{fixed_digits_value(text.substr(0, 4)), fixed_digits_value(text.substr(5, 2)),
                           fixed_digits_value(text.substr(8, 2))};
}

std::expected<void, endpoint_args::EndpointError> validate_date(std::string_view value, std::string_view name) {
  if (const auto iso = parse_iso_date_components(value)) {
    return check_calendar(iso->year, iso->month, iso->day, value, name);
  }
  if (is_eight_ascii_digits(value)) {
    const std::uint32_t n = fixed_digits_value(value);
    return check_calendar(n / 10000, n / 100 % 100, n % 100, value, name);
  }
  return std::unexpected(
      invalid_params(fmt::format("'{}' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: '{}'", name, value)));
}

}  // namespace vantrel::korvi::validate
