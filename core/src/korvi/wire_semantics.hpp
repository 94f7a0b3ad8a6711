#pragma once
// Request arguments as the market-data service expects them on the wire.
//
// Pure functions over bytes: nothing is trimmed and no case is changed except
// where stated, so what a caller wrote is what an error message quotes.

#include <expected>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vantrel::korvi::wire_semantics {

// True for exactly YYYY-MM-DD: ten bytes, ASCII digits around dashes at
// offsets 4 and 7. Every test is on single bytes, so no multi-byte character
// can pass for a digit. Says nothing about the calendar.
bool is_iso_date(std::string_view text) noexcept;

// The eight digits of an ISO date, else the text unchanged. Never fails; an
// impossible ISO date loses its dashes too (validate_date is the calendar
// check).
std::string normalize_date(std::string_view text);

// "call", "put" or "both", always lower case, for any spelling the right
// parser accepts. Anything else is a configuration error on the field "right"
// quoting the input as given.
std::expected<std::string, error::Error> wire_right_opt(std::string_view text);

// "*" (every strike) for an empty text or "*", else the text unchanged; it is
// not required to be a number.
std::string wire_strike_opt(std::string_view text);

}  // namespace vantrel::korvi::wire_semantics
