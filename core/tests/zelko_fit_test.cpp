#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/fit_reference.hpp"
#include "zelko/codec/fit.hpp"

namespace zelko_fit_test {

using vantrel::zelko::codec::fit::Decoder;
using vantrel::zelko::codec::fit::decoder_name;
using vantrel::zelko::codec::fit::FitReader;
using vantrel::zelko::codec::fit::RowOutcome;
using vantrel::zelko::codec::fit::WINDOW_BYTES;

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

using Reference = vantrel::test::FitReference;

Reference reference_read(const std::vector<std::uint8_t>& bytes, std::size_t n) {
  return vantrel::test::fit_reference_read(bytes, n, U);
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  for (auto b : bytes) s += fmt::format("{:02X} ", b);
  return s;
}

}  // namespace

// Every test runs on each decoder, those this CPU lacks skipped: each must
// read every row as the reference does.
class Fit : public ::testing::TestWithParam<Decoder> {
 protected:
  void SetUp() override {
    if (!vantrel::zelko::codec::fit::decoder_available(GetParam())) {
      GTEST_SKIP() << decoder_name(GetParam()) << " is not available on this CPU";
    }
  }
  FitReader reader_of(std::span<const std::uint8_t> bytes, std::size_t readable_after = 0) const {
    return FitReader(bytes, readable_after, GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Decoders, Fit,
                         ::testing::Values(Decoder::Portable, Decoder::Sse2, Decoder::Ssse3, Decoder::Avx2,
                                           Decoder::Avx512),
                         [](const ::testing::TestParamInfo<Decoder>& info) { return decoder_name(info.param); });

// The choice of a process is one this CPU can run, and the same each time.
TEST(FitDecoders, TheBestIsAvailableAndChosenOnce) {
  const Decoder best = vantrel::zelko::codec::fit::best_decoder();
  EXPECT_TRUE(vantrel::zelko::codec::fit::decoder_available(best));
  EXPECT_TRUE(vantrel::zelko::codec::fit::decoder_available(Decoder::Portable));
  EXPECT_EQ(vantrel::zelko::codec::fit::best_decoder(), best);
  for (const Decoder faster : {Decoder::Sse2, Decoder::Ssse3, Decoder::Avx2, Decoder::Avx512}) {
    if (vantrel::zelko::codec::fit::decoder_available(faster)) {
      EXPECT_GE(static_cast<int>(best), static_cast<int>(faster));
    }
  }
}

// One call per case, on an array of n entries inside a larger one whose
// guard entries after it must stay untouched.
TEST_P(Fit, SingleRowVectors) {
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
    FitReader reader = reader_of(c.bytes);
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
TEST_P(Fit, EveryByteInEveryFieldStateReadsAsNibbles) {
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
          FitReader reader = reader_of(bytes);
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
TEST_P(Fit, ConsecutiveRows) {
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
  FitReader reader = reader_of(bytes);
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
TEST_P(Fit, CallAtTheEndClearsBothFlags) {
  const std::vector<std::uint8_t> bytes = {0xCE, 0x12, 0x3D};
  FitReader reader = reader_of(bytes);
  std::array<std::int32_t, 2> values{};
  EXPECT_EQ(reader.read_changes(values), 0u);
  EXPECT_TRUE(reader.row_skipped());
  EXPECT_TRUE(reader.row_valid());
  EXPECT_EQ(reader.read_changes(values), 0u);
  EXPECT_FALSE(reader.row_skipped());
  EXPECT_FALSE(reader.row_valid());
  EXPECT_EQ(reader.pos(), 3u);
}

namespace {

// Nibbles packed two to a byte, high first; an odd count ends in 0xF.
std::vector<std::uint8_t> pack(std::vector<std::uint8_t> nibbles) {
  if (nibbles.size() % 2 != 0) nibbles.push_back(0xF);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < nibbles.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>((nibbles[i] << 4) | nibbles[i + 1]));
  }
  return out;
}

std::vector<std::uint8_t> digit_nibbles(std::size_t count, std::uint8_t first) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>((first + i) % 10));
  return out;
}

// Reads `bytes` row by row to the end, held to the reference at each row:
// the data alone (the reader copies near its end), and followed by bytes
// of end-of-row codes it may load but must never decode. Then the same
// rows many at a call, in batches of several sizes, each row into its own
// `n` entries of one array whose guard entries after it stay untouched.
void expect_rows_as_reference(Decoder decoder, const std::vector<std::uint8_t>& bytes, std::size_t n) {
  std::vector<std::uint8_t> padded = bytes;
  padded.insert(padded.end(), WINDOW_BYTES + 8, 0xDD);
  for (const bool with_padding : {false, true}) {
    SCOPED_TRACE(fmt::format("{} entries, {}: {}", n, with_padding ? "padded" : "unpadded", hex(bytes)));
    const auto reader_of = [&] {
      return with_padding ? FitReader(std::span(padded).first(bytes.size()), WINDOW_BYTES + 8, decoder)
                          : FitReader(std::span(bytes), 0, decoder);
    };
    FitReader reader = reader_of();
    std::vector<Reference> rows;
    for (std::size_t row = 0;; ++row) {
      SCOPED_TRACE(fmt::format("row {} at {}", row, reader.pos()));
      const std::size_t from = reader.pos();
      const bool was_at_end = reader.at_end();
      Reference want =
          reference_read(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end()), n);
      std::vector<std::int32_t> buf(n + GUARD, U);
      const std::size_t count = reader.read_changes(std::span(buf).first(n));
      ASSERT_EQ(count, want.count);
      ASSERT_EQ(std::vector<std::int32_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), want.values);
      ASSERT_EQ(std::vector<std::int32_t>(buf.begin() + static_cast<std::ptrdiff_t>(n), buf.end()),
                std::vector<std::int32_t>(GUARD, U));
      ASSERT_EQ(reader.pos(), from + want.pos);
      ASSERT_EQ(reader.row_valid(), want.valid);
      ASSERT_EQ(reader.row_skipped(), want.skipped);
      if (was_at_end) break;
      want.pos += from;
      rows.push_back(std::move(want));
    }
    for (const std::size_t batch : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      SCOPED_TRACE(fmt::format("batches of {}", batch));
      FitReader batched = reader_of();
      std::size_t row = 0;
      while (true) {
        std::vector<std::int32_t> buf(batch * n + GUARD, U);
        std::vector<RowOutcome> outcomes(batch);
        const std::size_t read = batched.read_rows(std::span(buf).first(batch * n), n, outcomes);
        ASSERT_EQ(read, std::min(batch, rows.size() - row));
        for (std::size_t r = 0; r < read; ++r, ++row) {
          SCOPED_TRACE(fmt::format("row {}", row));
          const Reference& want = rows[row];
          EXPECT_EQ(outcomes[r].count, want.count);
          EXPECT_EQ(outcomes[r].valid, want.valid);
          EXPECT_EQ(outcomes[r].skipped, want.skipped);
          const auto at = buf.begin() + static_cast<std::ptrdiff_t>(r * n);
          ASSERT_EQ(std::vector<std::int32_t>(at, at + static_cast<std::ptrdiff_t>(n)), want.values);
        }
        ASSERT_EQ(std::vector<std::int32_t>(buf.end() - static_cast<std::ptrdiff_t>(GUARD), buf.end()),
                  std::vector<std::int32_t>(GUARD, U));
        if (read == 0) break;
        ASSERT_EQ(batched.pos(), rows[row - 1].pos);
        EXPECT_EQ(batched.row_valid(), rows[row - 1].valid);
        EXPECT_EQ(batched.row_skipped(), rows[row - 1].skipped);
      }
      EXPECT_EQ(row, rows.size());
      EXPECT_FALSE(batched.row_valid());
      EXPECT_FALSE(batched.row_skipped());
    }
  }
}

}  // namespace

// Rows shaped where the whole-row reader and the byte reader part ways:
// every field width up to past the digit limit, with and without a sign,
// signs and no-op codes inside fields, empty fields, zero fills, rows whose
// end falls on either side of the window's last nibble, rows cut off at the
// end of the data, and bytes after the data that hold end-of-row codes.
TEST_P(Fit, RowShapesReadAsTheReference) {
  std::vector<std::vector<std::uint8_t>> rows;
  for (std::size_t width = 0; width <= 12; ++width) {
    for (const bool negative : {false, true}) {
      for (const std::uint8_t first : {std::uint8_t{1}, std::uint8_t{9}, std::uint8_t{0}}) {
        std::vector<std::uint8_t> field = digit_nibbles(width, first);
        if (negative) field.insert(field.begin(), 0xE);
        // Alone, first and last of a row, and between others.
        std::vector<std::uint8_t> alone = field;
        alone.push_back(0xD);
        rows.push_back(pack(alone));
        std::vector<std::uint8_t> middle = {0x4, 0x2, 0xB};
        middle.insert(middle.end(), field.begin(), field.end());
        middle.insert(middle.end(), {0xB, 0xE, 0x7, 0xD});
        rows.push_back(pack(middle));
        std::vector<std::uint8_t> cut = {0x3, 0xB};
        cut.insert(cut.end(), field.begin(), field.end());
        rows.push_back(pack(cut));
      }
    }
  }
  // The largest magnitudes of ten digits, which wrap.
  rows.push_back(pack({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0xD}));
  rows.push_back(pack({0xE, 4, 2, 9, 4, 9, 6, 7, 2, 9, 6, 0xD}));
  rows.push_back(pack({0xE, 2, 1, 4, 7, 4, 8, 3, 6, 4, 8, 0xD}));
  // A code of every kind inside a field, at its start and before its end.
  for (std::uint8_t code = 0xA; code <= 0xF; ++code) {
    rows.push_back(pack({1, 2, code, 3, 0xB, 4, 0xD}));
    rows.push_back(pack({1, 0xB, code, 5, 6, 0xD}));
    rows.push_back(pack({1, 0xB, 5, 6, code, 0xB, 7, 0xD}));
    rows.push_back(pack({code, 0xD}));
  }
  rows.push_back(pack({0xE, 0xE, 5, 0xD}));
  rows.push_back(pack({5, 0xE, 0xB, 0xD}));
  rows.push_back(pack({0xB, 0xB, 0xB, 0xD}));
  rows.push_back(pack({0xD}));
  rows.push_back(pack({0xE, 0xD}));
  rows.push_back(pack({1, 0xC, 2, 0xB, 0xC, 3, 0xD}));
  // A zero fill before a long field, which moves it too.
  rows.push_back(pack({1, 0xC, 1, 2, 3, 4, 5, 6, 0xD}));
  rows.push_back(pack({0xB, 0xC, 0xE, 9, 8, 7, 6, 5, 0xB, 3, 0xD}));
  rows.push_back(pack({1, 0xB, 2, 0xB, 3, 0xB, 4, 0xB, 0xC, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xD}));
  rows.push_back({0xCE, 0x12, 0xD0});
  rows.push_back({0x1B, 0xCE, 0x5D});
  // Rows ending around the window's edge: the end of row in the last byte
  // of the window (either half), one byte past it, and a field across it.
  for (std::size_t fields = 8; fields <= 16; ++fields) {
    for (const std::size_t width : {std::size_t{2}, std::size_t{3}, std::size_t{6}}) {
      std::vector<std::uint8_t> nibbles;
      for (std::size_t f = 0; f < fields; ++f) {
        const auto d = digit_nibbles(width, static_cast<std::uint8_t>(f));
        nibbles.insert(nibbles.end(), d.begin(), d.end());
        nibbles.push_back(static_cast<std::uint8_t>(f + 1 < fields ? 0xB : 0xD));
      }
      rows.push_back(pack(nibbles));
      nibbles.insert(nibbles.begin(), 0xE);
      rows.push_back(pack(nibbles));
    }
  }
  // Rows of empty fields around 64 nibbles, the longest row read whole.
  for (std::size_t nibbles = 61; nibbles <= 67; ++nibbles) {
    std::vector<std::uint8_t> empty_fields(nibbles - 1, 0xB);
    empty_fields.push_back(0xD);
    rows.push_back(pack(empty_fields));
  }
  for (const auto& row : rows) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{12}, std::size_t{40}}) {
      expect_rows_as_reference(GetParam(), row, n);
      // After another row, so the row starts at an odd and an even offset
      // into the data.
      for (const std::vector<std::uint8_t>& lead : {std::vector<std::uint8_t>{0x7D}, std::vector<std::uint8_t>{0x12, 0x3D}}) {
        std::vector<std::uint8_t> bytes = lead;
        bytes.insert(bytes.end(), row.begin(), row.end());
        expect_rows_as_reference(GetParam(), bytes, n);
      }
    }
  }
}

// Random data of three kinds, read row by row: rows of well-formed fields
// (mostly short, some at or past the digit limit, some negative, some
// empty), the same with a few codes of any kind mixed in, and nibbles at
// random. Deterministic: the same rows on every run.
TEST_P(Fit, RandomRowsReadAsTheReference) {
  std::mt19937_64 rng(20240614);
  const auto below = [&](std::uint64_t bound) { return static_cast<std::size_t>(rng() % bound); };
  for (int round = 0; round < 3000; ++round) {
    const std::size_t kind = round % 3;
    std::vector<std::uint8_t> nibbles;
    const std::size_t rows = 1 + below(6);
    for (std::size_t r = 0; r < rows; ++r) {
      if (kind == 2) {
        for (std::size_t i = below(60); i > 0; --i) nibbles.push_back(static_cast<std::uint8_t>(below(16)));
        continue;
      }
      const std::size_t fields = 1 + below(14);
      for (std::size_t f = 0; f < fields; ++f) {
        if (below(4) == 0) nibbles.push_back(0xE);
        const std::size_t width = below(10) == 0 ? below(13) : below(5);
        for (std::size_t i = 0; i < width; ++i) nibbles.push_back(static_cast<std::uint8_t>(below(10)));
        if (kind == 1 && below(5) == 0) nibbles.push_back(static_cast<std::uint8_t>(0xA + below(6)));
        nibbles.push_back(static_cast<std::uint8_t>(f + 1 < fields ? 0xB : 0xD));
      }
      if (nibbles.size() % 2 != 0) nibbles.push_back(0xF);
    }
    if (nibbles.empty()) continue;
    // Sometimes cut off inside the last row.
    if (below(4) == 0) nibbles.resize(nibbles.size() - below(nibbles.size()));
    const std::vector<std::uint8_t> bytes = pack(nibbles);
    for (const std::size_t n : {std::size_t{1}, std::size_t{12}, std::size_t{33}}) expect_rows_as_reference(GetParam(), bytes, n);
  }
}

}  // namespace zelko_fit_test
