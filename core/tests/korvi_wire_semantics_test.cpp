// Wire texts of dates, times of day, option rights and strikes, and the date
// checks made before a request is built.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "error_conversions.hpp"
#include "korvi/time_of_day.hpp"
#include "korvi/validate.hpp"
#include "korvi/wire_semantics.hpp"

namespace vantrel::korvi_wire_semantics_test {
namespace {

using namespace std::string_view_literals;
using korvi::endpoints::normalize_time_of_day;
using korvi::validate::IsoDateComponents;
using korvi::validate::parse_iso_date_components;
using korvi::validate::validate_date;
using korvi::wire_semantics::is_iso_date;
using korvi::wire_semantics::normalize_date;
using korvi::wire_semantics::wire_right_opt;
using korvi::wire_semantics::wire_strike_opt;

// Ten bytes with dashes at 4 and 7, but a two-byte character ("²", U+00B2)
// where the month digits belong.
constexpr std::string_view kIsoWithMultiByteMonth = "2024-\xc2\xb2-15";
// Eight bytes: "2024" then two Arabic-Indic digits (U+0660, U+0663).
constexpr std::string_view kEightBytesWithArabicDigits = "2024\xd9\xa0\xd9\xa3";

std::string shape_message(std::string_view name, std::string_view value) {
  return "'" + std::string(name) + "' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: '" + std::string(value) +
         "'";
}

std::string calendar_message(std::string_view name, std::string_view value) {
  return "'" + std::string(name) +
         "' is not a valid Gregorian date (year 1900-2100, month 1-12, day-of-month including 4/100/400 leap rule), "
         "got: '" +
         std::string(value) + "'";
}

std::string right_message(std::string_view input) {
  return "invalid option right: '" + std::string(input) +
         "' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- case-insensitive)";
}

TEST(KorviWireSemantics, IsIsoDate) {
  struct Case {
    std::string_view text;
    bool iso;
  };
  const std::vector<Case> cases = {
      {"2024-03-15", true},
      {"2024-02-30", true},  // shape only, no calendar
      {"1899-12-31", true},
      {"2100-12-31", true},
      {"0000-00-00", true},
      {"20240315", false},
      {"2024-3-15", false},
      {"2024/03/15", false},
      {" 2024-03-15", false},
      {"2024-03-15 ", false},
      {"2024-03-15T09:30:00", false},
      {"2024-O3-15", false},  // letter O among the digits
      {"2024-03-1x", false},
      {"x024-03-15", false},
      {"20240-3-15", false},  // ten bytes, dash misplaced
      {"2024--0315", false},
      {"2024-03/15", false},
      {kIsoWithMultiByteMonth, false},
      {"2024-03-1\0"sv, false},
      {"2024031", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_iso_date(c.text), c.iso) << '"' << c.text << '"';
}

TEST(KorviWireSemantics, NormalizeDate) {
  struct Case {
    std::string_view text;
    std::string_view normalized;
  };
  const std::vector<Case> cases = {
      {"2024-03-15", "20240315"},
      {"2024-02-30", "20240230"},  // impossible dates lose their dashes too
      {"1899-12-31", "18991231"},
      {"2100-12-31", "21001231"},
      {"20240315", "20240315"},
      {"20240229", "20240229"},
      {"2024-3-15", "2024-3-15"},
      {"2024/03/15", "2024/03/15"},
      {" 2024-03-15", " 2024-03-15"},
      {"2024-03-15T09:30:00", "2024-03-15T09:30:00"},
      {"2024-O3-15", "2024-O3-15"},
      {kIsoWithMultiByteMonth, kIsoWithMultiByteMonth},
      {"2024031", "2024031"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_date(c.text), c.normalized) << '"' << c.text << '"';
}

TEST(KorviWireSemantics, WireRightOptAccepted) {
  struct Case {
    std::string_view input;
    std::string_view wire;
  };
  const std::vector<Case> cases = {
      {"C", "call"}, {"c", "call"}, {"call", "call"}, {"CALL", "call"}, {"Call", "call"}, {"P", "put"},
      {"p", "put"},  {"put", "put"}, {"PUT", "put"},  {"*", "both"},    {"both", "both"}, {"BOTH", "both"},
  };
  for (const auto& c : cases) {
    const auto wire = wire_right_opt(c.input);
    ASSERT_TRUE(wire.has_value()) << c.input << ": " << wire.error().to_string();
    EXPECT_EQ(*wire, c.wire) << c.input;
  }
}

TEST(KorviWireSemantics, WireRightOptRefused) {
  const std::vector<std::string_view> cases = {
      "", "calls", "B", " call", "call ", "**", "\xc3\x87", "{}",
  };
  for (const auto input : cases) {
    const auto wire = wire_right_opt(input);
    ASSERT_FALSE(wire.has_value()) << '"' << input << "\" gave " << *wire;
    const auto* config = wire.error().get_if<error::Error::Config>();
    ASSERT_NE(config, nullptr) << input;
    const auto* invalid = std::get_if<error::ConfigErrorKind::InvalidValue>(&config->kind.value);
    ASSERT_NE(invalid, nullptr) << input;
    EXPECT_EQ(invalid->field, "right");
    EXPECT_EQ(invalid->message, right_message(input));
    EXPECT_EQ(config->message, "right: " + right_message(input));
  }
  EXPECT_EQ(wire_right_opt("calls").error().to_string(),
            "configuration error (right): invalid option right: 'calls' (expected one of: 'call', 'put', 'both', 'C', "
            "'P', '*' -- case-insensitive)");
}

TEST(KorviWireSemantics, WireStrikeOpt) {
  struct Case {
    std::string_view input;
    std::string_view wire;
  };
  const std::vector<Case> cases = {
      {"", "*"},        {"*", "*"},   {"0", "0"},   {" ", " "},   {"450.5", "450.5"},
      {"abc", "abc"},   {" *", " *"}, {"**", "**"}, {"-1", "-1"}, {"\xc2\xb2", "\xc2\xb2"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire_strike_opt(c.input), c.wire) << '"' << c.input << '"';
}

TEST(KorviValidate, ParseIsoDateComponents) {
  struct Case {
    std::string_view text;
    std::optional<IsoDateComponents> components;
  };
  const std::vector<Case> cases = {
      {"2024-03-15", IsoDateComponents{2024, 3, 15}},
      {"2024-02-30", IsoDateComponents{2024, 2, 30}},  // no range check
      {"0000-00-00", IsoDateComponents{0, 0, 0}},
      {"9999-99-99", IsoDateComponents{9999, 99, 99}},
      {"0007-10-01", IsoDateComponents{7, 10, 1}},
      {"20240315", std::nullopt},
      {"2024-3-15", std::nullopt},
      {"2024-O3-15", std::nullopt},
      {" 2024-03-15", std::nullopt},
      {kIsoWithMultiByteMonth, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_iso_date_components(c.text);
    ASSERT_EQ(got.has_value(), c.components.has_value()) << '"' << c.text << '"';
    if (got) {
      EXPECT_EQ(got->year, c.components->year) << c.text;
      EXPECT_EQ(got->month, c.components->month) << c.text;
      EXPECT_EQ(got->day, c.components->day) << c.text;
    }
  }
}

TEST(KorviValidate, ValidateDate) {
  enum class Outcome { Accepted, Shape, Calendar };
  struct Case {
    std::string_view value;
    std::string_view name;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"2024-03-15", "start_date", Outcome::Accepted},
      {"20240315", "start_date", Outcome::Accepted},
      {"2024-3-15", "end_date", Outcome::Shape},
      {"2024/03/15", "date", Outcome::Shape},
      {" 2024-03-15", "date", Outcome::Shape},
      {"2024-03-15T09:30:00", "date", Outcome::Shape},
      {"2024-02-30", "end_date", Outcome::Calendar},
      {"20240229", "date", Outcome::Accepted},
      {"19000229", "date", Outcome::Calendar},
      {"1899-12-31", "start_date", Outcome::Calendar},
      {"2100-12-31", "end_date", Outcome::Accepted},
      {"2024031", "date", Outcome::Shape},
      {"", "date", Outcome::Shape},
      // Leap rule and range limits in both forms.
      {"2000-02-29", "date", Outcome::Accepted},
      {"20000229", "date", Outcome::Accepted},
      {"2100-02-29", "date", Outcome::Calendar},
      {"20230229", "date", Outcome::Calendar},
      {"1900-01-01", "date", Outcome::Accepted},
      {"18991231", "date", Outcome::Calendar},
      {"21010101", "date", Outcome::Calendar},
      {"2024-04-31", "date", Outcome::Calendar},
      {"20240430", "date", Outcome::Accepted},
      {"2024-13-01", "date", Outcome::Calendar},
      {"20240001", "date", Outcome::Calendar},
      {"2024-01-00", "date", Outcome::Calendar},
      {"00000000", "date", Outcome::Calendar},
      {"99999999", "date", Outcome::Calendar},
      {"0000-00-00", "date", Outcome::Calendar},
      // Bytes, not characters: neither a letter nor a multi-byte character
      // passes for a digit, in either form.
      {"2024-O3-15", "date", Outcome::Shape},
      {"2024O315", "date", Outcome::Shape},
      {kIsoWithMultiByteMonth, "date", Outcome::Shape},
      {kEightBytesWithArabicDigits, "date", Outcome::Shape},
      {"+2024031", "date", Outcome::Shape},
      {"202403150", "date", Outcome::Shape},
      // The value is quoted as given, never read as a format string.
      {"{}", "date", Outcome::Shape},
  };
  for (const auto& c : cases) {
    const auto result = validate_date(c.value, c.name);
    if (c.outcome == Outcome::Accepted) {
      EXPECT_TRUE(result.has_value()) << '"' << c.value << '"';
      continue;
    }
    ASSERT_FALSE(result.has_value()) << '"' << c.value << "\" was accepted";
    const auto* params = std::get_if<korvi::endpoint_args::EndpointError::InvalidParams>(&result.error().value);
    ASSERT_NE(params, nullptr) << c.value;
    const std::string expected =
        c.outcome == Outcome::Shape ? shape_message(c.name, c.value) : calendar_message(c.name, c.value);
    EXPECT_EQ(params->message, expected);
  }
}

TEST(KorviValidate, RefusalBecomesConfigErrorOnEndpointParams) {
  auto shape = validate_date("2024/03/15", "start_date");
  ASSERT_FALSE(shape.has_value());
  const auto shape_error = error::from(std::move(shape.error()));
  EXPECT_EQ(shape_error.to_string(),
            "configuration error (endpoint.params): 'start_date' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', "
            "got: '2024/03/15'");

  auto calendar = validate_date("2024-02-30", "end_date");
  ASSERT_FALSE(calendar.has_value());
  const auto calendar_error = error::from(std::move(calendar.error()));
  const auto* config = calendar_error.get_if<error::Error::Config>();
  ASSERT_NE(config, nullptr);
  const auto* invalid = std::get_if<error::ConfigErrorKind::InvalidValue>(&config->kind.value);
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->field, "endpoint.params");
  EXPECT_EQ(invalid->message,
            "'end_date' is not a valid Gregorian date (year 1900-2100, month 1-12, day-of-month including 4/100/400 "
            "leap rule), got: '2024-02-30'");
  EXPECT_EQ(config->message, "endpoint.params: " + calendar_message("end_date", "2024-02-30"));
}

// Recognised forms become HH:MM:SS.mmm; anything else, out-of-range clock
// text included, is sent as written.
TEST(NormalizeTimeOfDay, RewritesWhatItRecognisesAndCopiesTheRest) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const std::string twenty_zeros_then_open = std::string(20, '0') + "34200000";
  const std::string twenty_nines(20, '9');
  const Case cases[] = {
      {"", ""},
      {"0", "00:00:00.000"},
      {"5", "00:00:00.005"},
      {"34200000", "09:30:00.000"},
      {"57600000", "16:00:00.000"},
      {"86399999", "23:59:59.999"},
      {"86400000", "86400000"},
      // Digits alone are always a millisecond count.
      {"093000", "00:01:33.000"},
      {twenty_zeros_then_open, "09:30:00.000"},
      {twenty_nines, twenty_nines},
      {"9:30", "09:30:00.000"},
      {"09:30:00", "09:30:00.000"},
      {"9:30:5", "09:30:05.000"},
      {"9:30:5.5", "09:30:05.500"},
      {"09:30:00.12", "09:30:00.120"},
      {"09:30:00.123", "09:30:00.123"},
      {"09:30:00.1234", "09:30:00.1234"},
      {"09:30:00.", "09:30:00."},
      {"09:30:00.1.2", "09:30:00.1.2"},
      {"24:00", "24:00"},
      {"23:60", "23:60"},
      {"23:59:60", "23:59:60"},
      {"9:30:00:00", "9:30:00:00"},
      {":30", ":30"},
      {"9:", "9:"},
      {"9::00", "9::00"},
      {"9:30:", "9:30:"},
      {"+9:+30", "09:30:00.000"},
      {"-1:30", "-1:30"},
      {" 9:30", " 9:30"},
      {"+34200000", "+34200000"},
      // The sign counts as a character of the fraction.
      {"09:30:00.+5", "09:30:00.050"},
      {"09:30:00.+12", "09:30:00.012"},
      {"9h30", "9h30"},
      {"09.30", "09.30"},
      {"noon", "noon"},
      {"\xef\xbc\x99:30", "\xef\xbc\x99:30"},  // a full-width nine
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_time_of_day(c.in), c.out) << "input '" << c.in << "'";
}

}  // namespace
}  // namespace vantrel::korvi_wire_semantics_test
