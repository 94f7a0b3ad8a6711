// The one quoting routine of peer and user text: what the messages and log
// fields show, and what a repr shows besides.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/quote.hpp"

namespace vantrel::util::util_quote_test {
namespace {

TEST(UtilQuote, EscapesControlsAndBytesThatAreNotUtf8AndKeepsPrintableText) {
  struct Case {
    const char* label;
    std::string text;
    std::string message;  // between the quotes, for messages and log fields
    std::string repr;     // between the quotes, for a repr
  };
  const std::vector<Case> cases = {
      {"empty", "", "", ""},
      {"plain ASCII and an apostrophe", "it's SPY", "it's SPY", "it's SPY"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
      {"control", std::string("t\tn\nr\rz\0b\x01" "e\x1b", 12), "t\\tn\\nr\\rz\\0b\\u{1}e\\u{1b}",
       "t\\tn\\nr\\rz\\0b\\u{1}e\\u{1b}"},
      {"DEL", "del\x7f", "del\\u{7f}", "del\\u{7f}"},
      {"C1", "nel\xc2\x85" "csi\xc2\x9b", "nel\\u{85}csi\\u{9b}", "nel\\u{85}csi\\u{9b}"},
      {"invalid UTF-8: stray, cut short, overlong, surrogate, past U+10FFFF",
       "\xff|\xc3(|\xc0\x80|\xed\xa0\x80|\xf4\x90\x80\x80",
       "\\x{ff}|\\x{c3}(|\\x{c0}\\x{80}|\\x{ed}\\x{a0}\\x{80}|\\x{f4}\\x{90}\\x{80}\\x{80}",
       "\\x{ff}|\\x{c3}(|\\x{c0}\\x{80}|\\x{ed}\\x{a0}\\x{80}|\\x{f4}\\x{90}\\x{80}\\x{80}"},
      {"printable non-ASCII", "caf\xc3\xa9 \xe2\x80\x93 \xe2\x9c\x93 \xf0\x9f\x98\x80 nb\xc2\xa0sp",
       "caf\xc3\xa9 \xe2\x80\x93 \xe2\x9c\x93 \xf0\x9f\x98\x80 nb\xc2\xa0sp",
       "caf\xc3\xa9 \xe2\x80\x93 \xe2\x9c\x93 \xf0\x9f\x98\x80 nb\xc2\xa0sp"},
      {"characters that print nothing",
       "soft\xc2\xad" "zw\xe2\x80\x8b" "lrm\xe2\x80\x8e" "ls\xe2\x80\xa8" "rlo\xe2\x80\xae" "wj\xe2\x81\xa0"
       "bom\xef\xbb\xbf",
       "soft\xc2\xad" "zw\xe2\x80\x8b" "lrm\xe2\x80\x8e" "ls\xe2\x80\xa8" "rlo\xe2\x80\xae" "wj\xe2\x81\xa0"
       "bom\xef\xbb\xbf",
       "soft\\u{ad}zw\\u{200b}lrm\\u{200e}ls\\u{2028}rlo\\u{202e}wj\\u{2060}bom\\u{feff}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(util::quoted(c.text), "\"" + c.message + "\"");
    EXPECT_EQ(escaped(c.text), c.message);
    EXPECT_EQ(util::quoted(c.text, QuoteFor::repr), "\"" + c.repr + "\"");
    std::string out = "x=";
    append_quoted(out, c.text, QuoteFor::repr);
    EXPECT_EQ(out, "x=\"" + c.repr + "\"");
  }
}

}  // namespace
}  // namespace vantrel::util::util_quote_test
