#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "zelko/types/price.hpp"

namespace zelko_price_test {

using vantrel::zelko::types::price::MAX_PRICE_TYPE;
using vantrel::zelko::types::price::Price;
using vantrel::zelko::types::price::PriceError;

namespace {

constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();

}  // namespace

// Division and multiplication by an exact power of ten are correctly rounded,
// as is the decimal literal of the expected value, so equality is exact.
TEST(Price, EveryValidTypePlacesTheDecimalPoint) {
  struct Case {
    std::int32_t value;
    std::uint8_t type;
    double expected;
  };
  constexpr Case cases[] = {
      {12345, 0, 0.0},     {12345, 1, 12345e-9}, {12345, 2, 12345e-8}, {12345, 3, 12345e-7},
      {12345, 4, 12345e-6}, {12345, 5, 12345e-5}, {12345, 6, 12345e-4}, {12345, 7, 12345e-3},
      {12345, 8, 123.45},  {12345, 9, 1234.5},   {12345, 10, 12345.0}, {12345, 11, 123450.0},
      {12345, 12, 1234500.0}, {12345, 13, 12345e3}, {12345, 14, 12345e4}, {12345, 15, 12345e5},
      {12345, 16, 12345e6}, {12345, 17, 12345e7}, {12345, 18, 12345e8}, {12345, 19, 12345e9},
      {-5, 9, -0.5},       {7, 19, 7e9},         {I32_MIN, 0, 0.0},    {I32_MAX, 0, 0.0},
      {I32_MIN, 19, -2147483648e9}, {I32_MAX, 1, 2147483647e-9}, {-1, 10, -1.0}, {0, 15, 0.0},
  };
  for (const auto& c : cases) {
    const Price p{c.value, c.type};
    SCOPED_TRACE(fmt::format("value {} type {}", c.value, c.type));
    EXPECT_EQ(p.to_f64(), c.expected);
    const auto checked = p.try_to_f64();
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(*checked, c.expected);
  }
}

TEST(Price, TypesAboveNineteenAreRejectedAndNeverReadOutsideTheTable) {
  for (unsigned type = MAX_PRICE_TYPE + 1; type <= 255; ++type) {
    const Price p{12345, static_cast<std::uint8_t>(type)};
    const auto checked = p.try_to_f64();
    ASSERT_FALSE(checked.has_value()) << type;
    EXPECT_EQ(checked.error(), PriceError{static_cast<std::int32_t>(type)});
    EXPECT_TRUE(std::isnan(p.to_f64())) << type;
  }
}

TEST(Price, FromWirePartsChecksTheType) {
  struct Case {
    std::int32_t type;
    bool ok;
  };
  constexpr Case cases[] = {{0, true}, {19, true}, {20, false}, {-1, false},
                            {I32_MIN, false}, {I32_MAX, false}, {256, false}};
  for (const auto& c : cases) {
    const auto p = Price::from_parts(-42, c.type);
    ASSERT_EQ(p.has_value(), c.ok) << c.type;
    if (c.ok) {
      EXPECT_EQ(*p, (Price{-42, static_cast<std::uint8_t>(c.type)}));
    } else {
      EXPECT_EQ(p.error().price_type, c.type);
    }
  }
}

TEST(Price, ErrorText) {
  struct Case {
    std::int32_t type;
    const char* text;
  };
  constexpr Case cases[] = {
      {20, "price_type 20 outside valid range [0, 19]"},
      {-1, "price_type -1 outside valid range [0, 19]"},
      {I32_MIN, "price_type -2147483648 outside valid range [0, 19]"},
  };
  for (const auto& c : cases) {
    const PriceError e{c.type};
    EXPECT_EQ(e.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", e), c.text);
  }
}

}  // namespace zelko_price_test
