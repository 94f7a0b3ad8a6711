#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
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


// The reader as the format defines it, one nibble at a time: the oracle
// the byte-wise reader is held to.
struct Reference {
  std::vector<std::int32_t> values;
  std::size_t count = 0;
  std::size_t pos = 0;
  bool valid = false;
  bool skipped = false;
};

Reference reference_read(const std::vector<std::uint8_t>& bytes, std::size_t n) {
  Reference r;
  r.values.assign(n, U);
  if (bytes.empty()) return r;
  if (bytes[0] == 0xCE) {
    r.skipped = true;
    r.pos = bytes.size();
    for (std::size_t i = 1; i < bytes.size(); ++i) {
      if ((bytes[i] >> 4) == 0xD || (bytes[i] & 0x0F) == 0xD) {
        r.pos = i + 1;
        r.valid = true;
        break;
      }
    }
    return r;
  }
  std::size_t index = 0;
  std::uint32_t magnitude = 0;
  std::size_t digits = 0;
  bool negative = false;
  bool overflow = false;
  const auto store = [&] {
    if (index < n) r.values[index] = static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (const std::uint8_t nibble : {static_cast<std::uint8_t>(bytes[i] >> 4), static_cast<std::uint8_t>(bytes[i] & 0x0F)}) {
      if (nibble <= 9) {
        if (digits < 10) {
          magnitude = magnitude * 10u + nibble;
          ++digits;
        } else {
          overflow = true;
        }
      } else if (nibble == 0xB || nibble == 0xC) {
        store();
        ++index;
        magnitude = 0, digits = 0, negative = false;
        if (nibble == 0xC) {
          for (; index < 5; ++index) {
            if (index < n) r.values[index] = 0;
          }
        }
      } else if (nibble == 0xD) {
        store();
        r.count = index + 1;
        r.pos = i + 1;
        r.valid = !overflow;
        return r;
      } else if (nibble == 0xE) {
        negative = true;
      }
    }
  }
  r.pos = bytes.size();
  if (digits == 0 && !negative) {
    r.count = index;
  } else {
    store();
    r.count = index + 1;
  }
  return r;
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

// Every byte, so every nibble class in either half, read in every state a
// field can be in when it arrives (no digits, an odd or even count, one
// or two short of the digit limit, at it, negative) and followed by the end
// of the data or by more of the row, agrees with the nibble-wise reading.
TEST(Fit, EveryByteInEveryFieldStateReadsAsNibbles) {
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> before = {
      {"row start", {}},
      {"after a field end", {0x1B}},
      {"after a zero fill", {0x1C}},
      {"one digit, low nibble", {0xA7}},
      {"three digits", {0x12, 0x3A}},
      {"eight digits", {0x12, 0x34, 0x56, 0x78}},
      {"nine digits", {0x12, 0x34, 0x56, 0x78, 0x9A}},
      {"ten digits", {0x42, 0x94, 0x96, 0x72, 0x95}},
      {"ten digits and more", {0x12, 0x34, 0x56, 0x78, 0x90, 0x12}},
      {"a sign", {0xE1, 0x23}},
  };
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> after = {
      {"end of the data", {}},
      {"end of row high", {0xD0}},
      {"end of row low", {0x5D}},
      {"two digits, then a field", {0x98, 0xB7, 0x6D}},
      {"digits to the limit", {0x99, 0x99, 0x99, 0x99, 0x99, 0x9D}},
  };
  for (const auto& [b_name, b_bytes] : before) {
    for (const auto& [a_name, a_bytes] : after) {
      for (unsigned byte = 0; byte < 256; ++byte) {
        for (const std::size_t n : {std::size_t{1}, std::size_t{12}}) {
          std::vector<std::uint8_t> bytes = b_bytes;
          bytes.push_back(static_cast<std::uint8_t>(byte));
          bytes.insert(bytes.end(), a_bytes.begin(), a_bytes.end());
          SCOPED_TRACE(fmt::format("{} / {:02X} / {}, {} entries: {}", b_name, byte, a_name, n, hex(bytes)));
          const Reference want = reference_read(bytes, n);
          std::vector<std::int32_t> buf(n + GUARD, U);
          FitReader reader(bytes);
          const std::size_t count = reader.read_changes(std::span(buf).first(n));
          ASSERT_EQ(count, want.count);
          ASSERT_EQ(std::vector<std::int32_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), want.values);
          ASSERT_EQ(std::vector<std::int32_t>(buf.begin() + static_cast<std::ptrdiff_t>(n), buf.end()),
                    std::vector<std::int32_t>(GUARD, U));
          ASSERT_EQ(reader.pos(), want.pos);
          ASSERT_EQ(reader.row_valid(), want.valid);
          ASSERT_EQ(reader.row_skipped(), want.skipped);
        }
      }
    }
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
