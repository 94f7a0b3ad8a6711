#include "zelko/right.hpp"

#include <fmt/format.h>

namespace vantrel::zelko::right {

namespace {

// Compares without building a lower-cased copy; `lower` is already lower case.
// Only ASCII letters fold, every other byte must match as is.
constexpr bool equals_ascii_ci(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<OptionRight, std::string> parse_right(std::string_view text) {
  if (text == "*" || equals_ascii_ci(text, "both")) return OptionRight::Both;
  if (equals_ascii_ci(text, "c") || equals_ascii_ci(text, "call")) return OptionRight::Call;
  if (equals_ascii_ci(text, "p") || equals_ascii_ci(text, "put")) return OptionRight::Put;
  return std::unexpected(fmt::format(
      "invalid option right: '{}' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- case-insensitive)",
      text));
}

std::expected<OptionRight, std::string> parse_right_strict(std::string_view text) {
  auto parsed = parse_right(text);
  if (parsed && *parsed == OptionRight::Both) {
    return std::unexpected(fmt::format(
        "option right '{}' resolves to 'both' but this endpoint requires a single side (call or put)", text));
  }
  return parsed;
}

}  // namespace vantrel::zelko::right
