#pragma once
// Date checks run before a request is built, so a malformed date fails at
// once with a message naming the argument instead of as a server error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "korvi/endpoint_args.hpp"

namespace vantrel::korvi::validate {

// The numbers of an ISO date as written, not range-checked: year 0..9999,
// month and day 0..99.
struct IsoDateComponents {
  std::uint32_t year;
  std::uint32_t month;
  std::uint32_t day;

  friend bool operator==(const IsoDateComponents&, const IsoDateComponents&) = default;
};

// The components when `text` is YYYY-MM-DD (wire_semantics::is_iso_date),
// else nothing.
std::optional<IsoDateComponents> parse_iso_date_components(std::string_view text) noexcept;

// Accepts a real Gregorian date of 1900..2100 written YYYYMMDD or YYYY-MM-DD.
// The error (parameter variant) names the argument `name` and quotes `value`
// unchanged; only the first failing rule is reported. Callers convert it with
// error::from, which makes it a configuration error on "endpoint.params".
std::expected<void, endpoint_args::EndpointError> validate_date(std::string_view value, std::string_view name);

}  // namespace vantrel::korvi::validate
