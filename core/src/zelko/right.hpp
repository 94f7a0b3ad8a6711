#pragma once
// Option right (call, put or both) as users write it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantrel::zelko::right {

enum class OptionRight : std::uint8_t { Call = 0, Put = 1, Both = 2 };

// The text a request carries: "call", "put" or "both".
constexpr std::string_view request_text(OptionRight r) noexcept {
  switch (r) {
    case OptionRight::Call: return "call";
    case OptionRight::Put: return "put";
    case OptionRight::Both: return "both";
  }
  return {};
}

// "*" is Both; otherwise "c"/"call", "p"/"put" or "both", ASCII
// case-insensitive, nothing trimmed. The error text quotes the input as given.
std::expected<OptionRight, std::string> parse_right(std::string_view text);

// As parse_right, but Both is refused: for places that need one contract side.
std::expected<OptionRight, std::string> parse_right_strict(std::string_view text);

}  // namespace vantrel::zelko::right
