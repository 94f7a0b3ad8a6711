#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "zelko/right.hpp"

namespace zelko_right_test {

using vantrel::zelko::right::OptionRight;
using vantrel::zelko::right::parse_right;
using vantrel::zelko::right::parse_right_strict;
using vantrel::zelko::right::request_text;

namespace {

std::string invalid_message(std::string_view text) {
  return "invalid option right: '" + std::string(text) +
         "' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- case-insensitive)";
}

std::string both_message(std::string_view text) {
  return "option right '" + std::string(text) +
         "' resolves to 'both' but this endpoint requires a single side (call or put)";
}

}  // namespace

TEST(Right, ValuesAndRequestTexts) {
  EXPECT_EQ(static_cast<int>(OptionRight::Call), 0);
  EXPECT_EQ(static_cast<int>(OptionRight::Put), 1);
  EXPECT_EQ(static_cast<int>(OptionRight::Both), 2);
  EXPECT_EQ(request_text(OptionRight::Call), "call");
  EXPECT_EQ(request_text(OptionRight::Put), "put");
  EXPECT_EQ(request_text(OptionRight::Both), "both");
}

TEST(Right, AcceptedTexts) {
  struct Case {
    std::string_view text;
    OptionRight right;
  };
  constexpr Case cases[] = {
      {"C", OptionRight::Call},   {"c", OptionRight::Call},   {"Call", OptionRight::Call},
      {"CALL", OptionRight::Call}, {"cAlL", OptionRight::Call}, {"P", OptionRight::Put},
      {"p", OptionRight::Put},    {"pUt", OptionRight::Put},  {"PUT", OptionRight::Put},
      {"Both", OptionRight::Both}, {"both", OptionRight::Both}, {"BOTH", OptionRight::Both},
      {"*", OptionRight::Both},
  };
  for (const auto& c : cases) {
    const auto r = parse_right(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, c.right) << c.text;
    const auto strict = parse_right_strict(c.text);
    if (c.right == OptionRight::Both) {
      ASSERT_FALSE(strict.has_value()) << c.text;
      EXPECT_EQ(strict.error(), both_message(c.text));
    } else {
      ASSERT_TRUE(strict.has_value()) << c.text;
      EXPECT_EQ(*strict, c.right);
    }
  }
}

TEST(Right, RefusedTextsQuoteTheInputUnchanged) {
  using namespace std::string_view_literals;
  const std::string_view cases[] = {
      "**", "", " call", "call ", "calls", "Calls", "x", "b", "CP", "ca ll", "c\0"sv, "\xc3\x87", "{}", "'",
  };
  for (const auto text : cases) {
    const auto r = parse_right(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), invalid_message(text));
    const auto strict = parse_right_strict(text);
    ASSERT_FALSE(strict.has_value()) << text;
    EXPECT_EQ(strict.error(), invalid_message(text));
  }
}

}  // namespace zelko_right_test
