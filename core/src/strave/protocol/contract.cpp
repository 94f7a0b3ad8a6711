#include "strave/protocol/contract.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "error.hpp"
#include "strave/protocol/subscription.hpp"
#include "util/decimal.hpp"
#include "util/quote.hpp"
#include "util/utf8.hpp"
#include "zelko/right.hpp"

namespace vantrel::strave::protocol::contract {

using zelko::types::enums::SecType;

namespace {

constexpr std::string_view kExpirationField = "contract.expiration";
constexpr std::string_view kStrikeField = "contract.strike_thousandths";
constexpr std::string_view kRightField = "right";

// Type codes of the wire record. Unknown never goes on the wire; it is only
// the placeholder of a decoder that has no contract yet.
constexpr std::uint8_t type_code(SecType t) noexcept { return static_cast<std::uint8_t>(static_cast<std::int32_t>(t)); }

enum class IntError : std::uint8_t { Empty, InvalidDigit, TooLarge };

constexpr std::string_view int_error_text(IntError e) noexcept {
  switch (e) {
    case IntError::Empty: return "cannot parse integer from empty string";
    case IntError::InvalidDigit: return "invalid digit found in string";
    case IntError::TooLarge: return "number too large to fit in target type";
  }
  return {};
}

// A non-negative int32 in decimal, with an optional '+'. The expiration has
// had its dashes removed before it gets here, so no negative form can reach
// this parser. Each character is checked for being a digit before the value
// is checked for overflow, so "2147483648x" is too large and "x2147483648" is
// an invalid digit.
std::expected<std::int32_t, IntError> parse_i32(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(IntError::Empty);
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(IntError::InvalidDigit);
  std::int32_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::unexpected(IntError::InvalidDigit);
    const std::int32_t digit = ch - '0';
    if (value > (std::numeric_limits<std::int32_t>::max() - digit) / 10) return std::unexpected(IntError::TooLarge);
    value = value * 10 + digit;
  }
  return value;
}

constexpr bool is_leap_year(std::int32_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr bool is_valid_date(std::int32_t d) noexcept {
  if (d <= 0) return false;
  const std::int32_t year = d / 10000;
  const std::int32_t month = (d / 100) % 100;
  const std::int32_t day = d % 100;
  if (year < 1900 || year > 2100 || month < 1 || month > 12) return false;
  constexpr std::int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const std::int32_t last = kDays[month - 1] + (month == 2 && is_leap_year(year) ? 1 : 0);
  return day >= 1 && day <= last;
}

// from_chars reports a value beyond double's range instead of rounding it to
// infinity or zero as a float reader should; the text's order of magnitude
// tells which of the two it was. `text` is already known to be a complete
// decimal literal (sign, digits, optional point and exponent).
double out_of_range_value(std::string_view text) noexcept {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  std::int64_t int_digits = 0;       // digits before the point
  std::int64_t first_nonzero = -1;   // index of the first non-zero digit, point skipped
  std::int64_t index = 0;
  bool after_point = false;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '.') {
      after_point = true;
      continue;
    }
    if (ch < '0' || ch > '9') break;
    if (!after_point) ++int_digits;
    if (ch != '0' && first_nonzero < 0) first_nonzero = index;
    ++index;
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Saturates: any exponent this large is already far out of range.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  // The power of ten of the first significant digit: positive means too
  // large, negative means too small (a double spans about 1e-324..1e308).
  const bool too_large = first_nonzero >= 0 && int_digits - first_nonzero - 1 + exponent > 0;
  const double v = too_large ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -v : v;
}

enum class FloatError : std::uint8_t { Empty, Invalid };

// A double in the usual text syntax: optional sign, digits with an optional
// point, optional exponent, or the words inf, infinity and nan in any case.
// A value too large for a double is infinite, one too small is zero.
std::expected<double, FloatError> parse_f64(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(FloatError::Empty);
  std::string_view body = text;
  // from_chars takes '-' but not '+', and would take a sign after the '+'.
  if (body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) return std::unexpected(FloatError::Invalid);
  }
  // from_chars takes a NaN payload ("nan(123)"), which is not part of the
  // syntax accepted here.
  if (body.find('(') != std::string_view::npos) return std::unexpected(FloatError::Invalid);
  double value = 0.0;
  const char* const first = body.data();
  const char* const last = body.data() + body.size();
  const auto r = std::from_chars(first, last, value, std::chars_format::general);
  if (r.ptr != last) return std::unexpected(FloatError::Invalid);
  if (r.ec == std::errc::result_out_of_range) return out_of_range_value(body);
  if (r.ec != std::errc{}) return std::unexpected(FloatError::Invalid);
  return value;
}

void put_i32_be(std::vector<std::uint8_t>& out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  out.push_back(static_cast<std::uint8_t>(u >> 24));
  out.push_back(static_cast<std::uint8_t>(u >> 16));
  out.push_back(static_cast<std::uint8_t>(u >> 8));
  out.push_back(static_cast<std::uint8_t>(u));
}

std::int32_t get_i32_be(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  const std::uint32_t u = (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
                          (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
  return static_cast<std::int32_t>(u);
}

template <class T>
std::string debug_optional_value(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

std::string ContractParseError::to_string() const {
  struct V {
    std::string operator()(const TooShort&) const { return "contract data too short"; }
    std::string operator()(const InvalidTotalSize& e) const {
      return fmt::format("invalid contract total_size: {}", e.total);
    }
    std::string operator()(const InvalidUtf8&) const { return "contract root is not valid UTF-8"; }
    std::string operator()(const UnknownSecType& e) const { return fmt::format("unknown sec_type code: {}", e.code); }
  };
  return std::visit(V{}, value);
}

Contract Contract::stock(std::string_view root) {
  return Contract{std::make_shared<const std::string>(root), SecType::Stock, std::nullopt, std::nullopt, std::nullopt};
}

Contract Contract::index(std::string_view root) {
  return Contract{std::make_shared<const std::string>(root), SecType::Index, std::nullopt, std::nullopt, std::nullopt};
}

std::expected<Contract, error::Error> Contract::option(std::string_view root, std::string_view expiration_text,
                                                       std::string_view strike_text, std::string_view right_text) {
  // Dates are accepted as 20261218 or 2026-12-18 (or any dash placement).
  std::string digits;
  digits.reserve(expiration_text.size());
  for (char ch : expiration_text) {
    if (ch != '-') digits.push_back(ch);
  }
  const auto date = parse_i32(digits);
  if (!date) {
    return std::unexpected(error::Error::config_invalid(
        kExpirationField, fmt::format("invalid expiration date {}: {}", util::quoted(expiration_text),
                                      int_error_text(date.error()))));
  }
  if (!is_valid_date(*date)) {
    return std::unexpected(error::Error::config_invalid(
        kExpirationField,
        fmt::format("invalid expiration date {}: not a valid Gregorian date (YYYYMMDD with year 1900-2100, valid "
                    "month, day-of-month including 4/100/400 leap rule)",
                    util::quoted(expiration_text))));
  }

  // A contract is one side; "both" names two contracts.
  const auto right = zelko::right::parse_right_strict(right_text);
  if (!right) return std::unexpected(error::Error::config_invalid(kRightField, right.error()));

  const auto strike = parse_f64(strike_text);
  if (!strike) {
    return std::unexpected(error::Error::config_invalid(
        kStrikeField, fmt::format("invalid strike price {}: {}", util::quoted(strike_text),
                                  strike.error() == FloatError::Empty ? "cannot parse float from empty string"
                                                                      : "invalid float literal")));
  }
  const double scaled = std::round(*strike * 1000.0);  // half away from zero
  // Written so that NaN fails it too.
  if (!(scaled >= -2147483648.0 && scaled <= 2147483647.0)) {
    return std::unexpected(error::Error::config_invalid(
        kStrikeField, fmt::format("strike {} out of i32 range after *1000 scaling", util::shortest_decimal(*strike))));
  }
  if (scaled <= 0.0) {
    return std::unexpected(error::Error::config_invalid(
        kStrikeField, fmt::format("strike {} must be positive", util::shortest_decimal(*strike))));
  }

  return Contract{std::make_shared<const std::string>(root), SecType::Option, *date,
                  *right == zelko::right::OptionRight::Call, static_cast<std::int32_t>(scaled)};
}

subscription::Subscription Contract::quote() const {
  return subscription::Subscription::contract(subscription::SubscriptionKind::Quote, *this);
}

subscription::Subscription Contract::trade() const {
  return subscription::Subscription::contract(subscription::SubscriptionKind::Trade, *this);
}

subscription::Subscription Contract::open_interest() const {
  return subscription::Subscription::contract(subscription::SubscriptionKind::OpenInterest, *this);
}

subscription::Subscription Contract::market_value() const {
  return subscription::Subscription::contract(subscription::SubscriptionKind::MarketValue, *this);
}

void Contract::encode_unchecked_into(std::vector<std::uint8_t>& out) const {
  const std::string_view root = symbol_text();
  const bool is_option = sec_type == SecType::Option;
  const std::size_t total = root.size() + (is_option ? 12 : 3);
  out.reserve(out.size() + total);
  out.push_back(static_cast<std::uint8_t>(total));
  out.push_back(static_cast<std::uint8_t>(root.size()));
  out.insert(out.end(), root.begin(), root.end());
  out.push_back(type_code(sec_type));
  if (is_option) {
    put_i32_be(out, expiration.value_or(0));
    out.push_back(is_call.value_or(false) ? 1 : 0);
    put_i32_be(out, strike_thousandths.value_or(0));
  }
}

std::vector<std::uint8_t> Contract::encode_unchecked() const {
  std::vector<std::uint8_t> out;
  encode_unchecked_into(out);
  return out;
}

std::expected<std::pair<Contract, std::size_t>, ContractParseError> Contract::from_bytes(
    std::span<const std::uint8_t> b) {
  using E = ContractParseError;
  if (b.empty() || b.size() < b[0]) return std::unexpected(E{E::TooShort{}});
  const std::uint8_t total = b[0];
  // total >= 3 and total <= size, so the root length byte is there.
  if (total < 3 || std::size_t{total} < std::size_t{b[1]} + 3) return std::unexpected(E{E::InvalidTotalSize{total}});
  const std::size_t root_len = b[1];
  const std::string_view root(reinterpret_cast<const char*>(b.data() + 2), root_len);
  if (!util::is_valid_utf8(root)) return std::unexpected(E{E::InvalidUtf8{}});
  const std::uint8_t code = b[2 + root_len];

  Contract c;
  switch (code) {
    case 1:
      if (total != root_len + 12) return std::unexpected(E{E::InvalidTotalSize{total}});
      c.sec_type = SecType::Option;
      // A zero on the wire is a value, not an absence.
      c.expiration = get_i32_be(b, 3 + root_len);
      c.is_call = b[7 + root_len] != 0;
      c.strike_thousandths = get_i32_be(b, 8 + root_len);
      break;
    case 0:
    case 2:
    case 3:
      if (total != root_len + 3) return std::unexpected(E{E::InvalidTotalSize{total}});
      c.sec_type = static_cast<SecType>(code);
      break;
    default: return std::unexpected(E{E::UnknownSecType{code}});
  }
  c.symbol = std::make_shared<const std::string>(root);
  return std::pair<Contract, std::size_t>{std::move(c), total};
}

std::string Contract::to_string() const {
  switch (sec_type) {
    case SecType::Option:
      return fmt::format("{} OPTION {} {} {}", symbol_text(), expiration.value_or(0),
                         is_call.value_or(false) ? 'C' : 'P',
                         util::shortest_decimal(static_cast<double>(strike_thousandths.value_or(0)) / 1000.0));
    case SecType::Stock: return fmt::format("{} STOCK", symbol_text());
    case SecType::Index: return fmt::format("{} INDEX", symbol_text());
    case SecType::Rate: return fmt::format("{} RATE", symbol_text());
    case SecType::Unknown: break;
  }
  return fmt::format("{} UNKNOWN", symbol_text());
}

std::string Contract::debug() const {
  std::string_view type_name = zelko::types::enums::to_string(sec_type);
  if (type_name.empty()) type_name = "Unknown";
  return fmt::format("Contract {{ symbol: {}, sec_type: {}, expiration: {}, is_call: {}, strike_thousandths: {} }}",
                     util::quoted(symbol_text()), type_name, debug_optional_value(expiration), debug_optional_value(is_call),
                     debug_optional_value(strike_thousandths));
}

}  // namespace vantrel::strave::protocol::contract
