#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zelko/codec/fit.hpp"

namespace zelko_fit_test {

using vantrel::zelko::codec::fit::FitReader;

namespace {

// Marks entries the reader must not have written.
constexpr std::int32_t U = 0x5EED;
constexpr std::size_t GUARD = 4;

struct RowCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::size_t n;                      // entries handed to the reader
  std::size_t count;                  // returned field count
  std::vector<std::int32_t> stored;   // the n entries afterwards (U: untouched)
  std::size_t pos;
  bool valid;
  bool skipped;
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  for (auto b : bytes) s += fmt::format("{:02X} ", b);
  return s;
}

}  // namespace

// One call per case, on an array of n entries inside a larger one whose
// guard entries after it must stay untouched.
TEST(Fit, SingleRowVectors) {
  const std::vector<RowCase> cases = {
      {"two fields", {0x12, 0x3B, 0x45, 0x6D}, 12, 2, {123, 456, U, U, U, U, U, U, U, U, U, U}, 4, true, false},
      {"sign, then empty field closed by end of row", {0xE5, 0xBD}, 3, 2, {-5, 0, U}, 2, true, false},
      {"zero fill to index 4", {0x1C, 0x2D}, 8, 6, {1, 0, 0, 0, 0, 2, U, U}, 2, true, false},
      {"skip marker alone", {0xCE}, 4, 0, {U, U, U, U}, 1, false, true},
      {"skip marker without end of row", {0xCE, 0x12, 0x34}, 4, 0, {U, U, U, U}, 3, false, true},
      {"cut off inside a field", {0x12, 0x34}, 2, 1, {1234, U}, 2, false, false},
      {"eleventh digit dropped", {0x12, 0x34, 0x56, 0x78, 0x90, 0x1D}, 2, 1, {1234567890, U}, 6, false, false},
      {"ten digits wrap", {0x42, 0x94, 0x96, 0x72, 0x95, 0xDF}, 2, 1, {-1, U}, 6, true, false},
      {"negated minimum wraps to itself", {0xE2, 0x14, 0x74, 0x83, 0x64, 0x8D}, 1, 1,
       {std::numeric_limits<std::int32_t>::min()}, 6, true, false},
      {"ten nines wrap", {0x99, 0x99, 0x99, 0x99, 0x99, 0xD0}, 1, 1, {1410065407}, 6, true, false},
      {"end of row in the high nibble", {0xD5}, 2, 1, {0, U}, 1, true, false},
      {"end of row in the low nibble", {0x5D}, 2, 1, {5, U}, 1, true, false},
      {"A and F change nothing", {0xAA, 0x1F, 0xBF, 0x2D}, 3, 2, {1, 2, U}, 4, true, false},
      {"empty fields", {0xBB, 0xD0}, 4, 3, {0, 0, 0, U}, 2, true, false},
      {"more fields than entries", {0x1B, 0x2B, 0x3D}, 2, 3, {1, 2}, 3, true, false},
      {"zero fill clipped to the array", {0x1C, 0x2D}, 3, 6, {1, 0, 0}, 2, true, false},
      {"no entries at all", {0x12, 0x3B, 0x45, 0x6D}, 0, 2, {}, 4, true, false},
      {"empty data", {}, 2, 0, {U, U}, 0, false, false},
      {"0xCE inside a row is end of field, zero fill, minus", {0x1B, 0xCE, 0x5D}, 7, 6,
       {1, 0, 0, 0, 0, -5, U}, 3, true, false},
      {"zero fill past index 4 only ends the field", {0x1B, 0x2B, 0x3B, 0x4B, 0x5B, 0x6C, 0x7D}, 8, 7,
       {1, 2, 3, 4, 5, 6, 7, U}, 7, true, false},
      {"overflow in an earlier field spoils the row", {0x12, 0x34, 0x56, 0x78, 0x90, 0x1B, 0x2D}, 3, 2,
       {1234567890, 2, U}, 7, false, false},
      {"cut off after a field end", {0x1B}, 3, 1, {1, U, U}, 1, false, false},
      {"cut off after a lone sign", {0x1B, 0xEA}, 3, 2, {1, 0, U}, 2, false, false},
      {"later bytes belong to the next row", {0x7D, 0x12, 0x3D}, 2, 1, {7, U}, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.name, hex(c.bytes)));
    ASSERT_EQ(c.stored.size(), c.n);
    std::vector<std::int32_t> buf(c.n + GUARD, U);
    FitReader reader(c.bytes);
    const std::size_t count = reader.read_changes(std::span(buf).first(c.n));
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(std::vector<std::int32_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(c.n)), c.stored);
    EXPECT_EQ(std::vector<std::int32_t>(buf.begin() + static_cast<std::ptrdiff_t>(c.n), buf.end()),
              std::vector<std::int32_t>(GUARD, U));
    EXPECT_EQ(reader.pos(), c.pos);
    EXPECT_EQ(reader.row_valid(), c.valid);
    EXPECT_EQ(reader.row_skipped(), c.skipped);
  }
}

// Rows read one after another from one buffer, as the streaming and
// flat-file decoders do, ending with calls at the end of the data.
TEST(Fit, ConsecutiveRows) {
  struct Step {
    std::size_t count;
    std::vector<std::int32_t> fields;  // the first `count` (at most 4) entries
    std::size_t pos;
    bool valid;
    bool skipped;
  };
  const std::vector<std::uint8_t> bytes = {
      0x12, 0x3B, 0x45, 0x6D,  // 123, 456
      0xCE, 0x99, 0xD0,        // skipped through the high-nibble end of row
      0xD5,                    // one empty field; the 5 is never read
      0xE1, 0xBD,              // -1, 0
      0xCE, 0x12, 0x3D,        // skipped through the low-nibble end of row
      0x45, 0x6D,              // 456
      0x78,                    // cut off
  };
  const Step steps[] = {
      {2, {123, 456}, 4, true, false}, {0, {}, 7, true, true},  {1, {0}, 8, true, false},
      {2, {-1, 0}, 10, true, false},   {0, {}, 13, true, true}, {1, {456}, 15, true, false},
      {1, {78}, 16, false, false},     {0, {}, 16, false, false}, {0, {}, 16, false, false},
  };
  FitReader reader(bytes);
  std::array<std::int32_t, 4> values{};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const auto& s = steps[i];
    values.fill(U);
    ASSERT_EQ(reader.read_changes(values), s.count);
    EXPECT_EQ(std::vector<std::int32_t>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(s.count)),
              s.fields);
    EXPECT_EQ(reader.pos(), s.pos);
    EXPECT_EQ(reader.row_valid(), s.valid);
    EXPECT_EQ(reader.row_skipped(), s.skipped);
  }
  EXPECT_TRUE(reader.at_end());
}

// A skipped row sets both flags; the next call, at the end, clears them.
TEST(Fit, CallAtTheEndClearsBothFlags) {
  const std::vector<std::uint8_t> bytes = {0xCE, 0x12, 0x3D};
  FitReader reader(bytes);
  std::array<std::int32_t, 2> values{};
  EXPECT_EQ(reader.read_changes(values), 0u);
  EXPECT_TRUE(reader.row_skipped());
  EXPECT_TRUE(reader.row_valid());
  EXPECT_EQ(reader.read_changes(values), 0u);
  EXPECT_FALSE(reader.row_skipped());
  EXPECT_FALSE(reader.row_valid());
  EXPECT_EQ(reader.pos(), 3u);
}

}  // namespace zelko_fit_test
