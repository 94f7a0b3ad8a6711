#include "korvi/wire_semantics.hpp"

#include <utility>

#include "zelko/right.hpp"

namespace vantrel::korvi::wire_semantics {

namespace {

// A plain byte range test: a `char` that is negative (part of a multi-byte
// sequence) is never a digit, whatever the locale says.
constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

bool is_iso_date(std::string_view text) noexcept {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = (i == 4 || i == 7) ? text[i] == '-' : is_ascii_digit(text[i]);
    if (!ok) return false;
  }
  return true;
}

std::string normalize_date(std::string_view text) {
  if (!is_iso_date(text)) return std::string(text);
  std::string digits;
  digits.reserve(8);
  digits.append(text.substr(0, 4)).append(text.substr(5, 2)).append(text.substr(8, 2));
  return digits;
}

std::expected<std::string, error::Error> wire_right_opt(std::string_view text) {
  auto parsed = zelko::right::parse_right(text);
  if (!parsed) return std::unexpected(error::Error::config_invalid("right", std::move(parsed.error())));
  return std::string(zelko::right::request_text(*parsed));
}

std::string wire_strike_opt(std::string_view text) {
  if (text.empty()) return std::string("*");
  return std::string(text);
}

}  // namespace vantrel::korvi::wire_semantics
