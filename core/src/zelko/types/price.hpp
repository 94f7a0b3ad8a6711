#pragma once
// Fixed-point prices as the service sends them: an integer and a price type
// that places the decimal point.

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vantrel::zelko::types::price {

// Largest valid price type; every decoder rejects a larger one.
inline constexpr std::uint8_t MAX_PRICE_TYPE = 19;

// A price type outside [0, MAX_PRICE_TYPE]. Kept as i32 because decoders
// read the type from i32 wire columns, where it can also be negative.
struct PriceError {
  std::int32_t price_type = 0;

  // "price_type {} outside valid range [0, 19]".
  std::string to_string() const;

  friend constexpr bool operator==(const PriceError&, const PriceError&) = default;
};

namespace detail {

// 10^0 .. 10^19; every entry is exact in a double.
inline constexpr std::array<double, MAX_PRICE_TYPE + 1> POW10 = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19,
};

}  // namespace detail

struct Price {
  std::int32_t value = 0;
  std::uint8_t price_type = 0;

  // Validates a (value, type) pair read from i32 wire columns.
  static constexpr std::expected<Price, PriceError> from_parts(std::int32_t value,
                                                               std::int32_t price_type) noexcept {
    if (price_type < 0 || price_type > MAX_PRICE_TYPE) {
      return std::unexpected(PriceError{price_type});
    }
    return Price{value, static_cast<std::uint8_t>(price_type)};
  }

  // Type 0 is "no price" (0.0); 1..9 divide by 10^(10 - type); 10..19
  // multiply by 10^(type - 10). Callers check the type first; a type above
  // MAX_PRICE_TYPE still never reads outside the table and gives NaN, so a
  // missed check shows up as NaN rather than as a plausible number. Inlined
  // everywhere: the live decoder converts up to four prices a frame, and as
  // a call each one spilled the event being built.
  [[gnu::always_inline]] constexpr double to_f64() const noexcept {
    if (price_type == 0) return 0.0;
    if (price_type < 10) return static_cast<double>(value) / detail::POW10[10 - price_type];
    if (price_type <= MAX_PRICE_TYPE) return detail::POW10[price_type - 10] * static_cast<double>(value);
    return std::numeric_limits<double>::quiet_NaN();
  }

  // to_f64 with the type check done here.
  constexpr std::expected<double, PriceError> try_to_f64() const noexcept {
    if (price_type > MAX_PRICE_TYPE) return std::unexpected(PriceError{price_type});
    return to_f64();
  }

  friend constexpr bool operator==(const Price&, const Price&) = default;
};

}  // namespace vantrel::zelko::types::price

template <>
struct fmt::formatter<vantrel::zelko::types::price::PriceError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const vantrel::zelko::types::price::PriceError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
