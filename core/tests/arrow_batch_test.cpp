#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "arrow/batch.hpp"
#include "arrow/c_export.hpp"
#include "arrow_c_consumer.h"

namespace arrow_batch_test {

using namespace vantrel::arrow;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// One cell of a column as a test writes it: nullopt is a null.
using Value = std::variant<std::int32_t, std::int64_t, std::uint64_t, double, std::string>;
using Cell = std::optional<Value>;

struct TestColumn {
  std::string name;
  Type type;
  bool nullable;
  std::vector<Cell> cells;
};

std::size_t text_bytes(const std::vector<Cell>& cells) {
  std::size_t n = 0;
  for (const Cell& c : cells)
    if (c) n += std::get<std::string>(*c).size();
  return n;
}

// Builds the column with the library's builders, exactly as many appends as
// the capacity given.
Array build(const TestColumn& col) {
  const std::size_t n = col.cells.size();
  auto fill = [&]<class T>(NumericBuilder<T> builder) {
    for (const Cell& c : col.cells) {
      if (c)
        builder.append(std::get<T>(*c));
      else
        builder.append_null();
    }
    return std::move(builder).finish();
  };
  switch (col.type) {
    case Type::Int32:
      return fill(Int32Builder(n));
    case Type::Int64:
      return fill(Int64Builder(n));
    case Type::UInt64:
      return fill(UInt64Builder(n));
    case Type::Float64:
      return fill(Float64Builder(n));
    case Type::Utf8: {
      Utf8Builder builder(n, text_bytes(col.cells));
      for (const Cell& c : col.cells) {
        if (c)
          builder.append(std::get<std::string>(*c));
        else
          builder.append_null();
      }
      return std::move(builder).finish();
    }
  }
  throw std::logic_error("unknown type");
}

RecordBatch batch_of(const std::vector<TestColumn>& cols, std::optional<std::int64_t> rows = std::nullopt) {
  std::vector<Field> fields;
  std::vector<Array> columns;
  for (const TestColumn& s : cols) {
    fields.push_back({s.name, s.type, s.nullable});
    columns.push_back(build(s));
  }
  auto batch = make_record_batch(std::move(fields), std::move(columns), rows);
  if (!batch) throw std::runtime_error(batch.error());
  return std::move(*batch);
}

// The text of the C consumer, freed on the C side.
std::string take(char* text) {
  std::string s = text != nullptr ? text : "(null)";
  cc_free(text);
  return s;
}

// What a reader of the interface must see for a column, written from the
// cells alone: the same layout as the C consumer's rendering.
std::string c_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    char buf[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string expected_value(const Value& v) {
  char buf[64];
  if (auto* i = std::get_if<std::int32_t>(&v)) return std::to_string(*i);
  if (auto* l = std::get_if<std::int64_t>(&v)) return std::to_string(*l);
  if (auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  if (auto* d = std::get_if<double>(&v)) {
    if (std::isnan(*d)) return "NaN";
    if (std::isinf(*d)) return *d < 0 ? "-inf" : "inf";
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    return buf;
  }
  return c_quoted(std::get<std::string>(v));
}

std::string expected_bitmap(const std::vector<Cell>& cells) {
  bool any_null = false;
  for (const Cell& c : cells) any_null |= !c.has_value();
  if (!any_null) return "none";
  std::string hex;
  for (std::size_t byte = 0; byte * 8 < cells.size(); ++byte) {
    unsigned bits = 0;
    for (std::size_t bit = 0; bit < 8 && byte * 8 + bit < cells.size(); ++bit)
      if (cells[byte * 8 + bit]) bits |= 1u << bit;
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", bits);
    hex += buf;
  }
  return hex;
}

std::string expected_column(const TestColumn& s) {
  std::size_t nulls = 0;
  std::string values;
  for (std::size_t i = 0; i < s.cells.size(); ++i) {
    if (i != 0) values += ", ";
    if (s.cells[i]) {
      values += expected_value(*s.cells[i]);
    } else {
      values += "null";
      ++nulls;
    }
  }
  return c_quoted(s.name) + " " + format_of(s.type) + " length=" + std::to_string(s.cells.size()) +
         " nulls=" + std::to_string(nulls) + " bitmap=" + expected_bitmap(s.cells) + ": [" + values + "]\n";
}

std::string expected_schema(const std::vector<TestColumn>& cols) {
  std::string out = "+s name=\"\" flags=0 children=" + std::to_string(cols.size()) + "\n";
  for (const TestColumn& s : cols)
    out += "field " + c_quoted(s.name) + " " + format_of(s.type) + (s.nullable ? " nullable\n" : " non-null\n");
  return out;
}

std::string expected_batch(const std::vector<TestColumn>& cols, std::int64_t rows) {
  std::string out = "+s length=" + std::to_string(rows) + " nulls=0 children=" + std::to_string(cols.size()) + "\n";
  for (const TestColumn& s : cols) out += expected_column(s);
  return out;
}

std::string expected_stream(const std::vector<TestColumn>& cols, std::int64_t rows) {
  return expected_schema(cols) + expected_batch(cols, rows) + "end\n";
}

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

// A batch of every type with nulls at the edges of bytes, the values a
// reader must keep bit for bit (NaN, infinities, -0, extremes), empty and
// non-ASCII text.
std::vector<TestColumn> mixed_columns() {
  return {
      {"symbol", Type::Utf8, false,
       {"AAPL", "MSFT", "", "BRK.B", "A\"B\\C", "\xc3\xa9t\xc3\xa9", "Z", "QQQ", "SPY", "X"}},
      {"ms_of_day", Type::Int32, false, {0, 1, -1, kI32Max, kI32Min, 34200000, 57600000, 7, 8, 9}},
      {"exchange", Type::Int32, true, {7, std::nullopt, 0, std::nullopt, std::nullopt, 1, 2, 3, 4, std::nullopt}},
      {"volume", Type::Int64, false,
       {std::int64_t{0}, std::int64_t{-1}, kI64Max, kI64Min, std::int64_t{1} << 40, std::int64_t{5},
        std::int64_t{6}, std::int64_t{7}, std::int64_t{8}, std::int64_t{9}}},
      {"received_at_ns", Type::UInt64, false,
       {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63, std::uint64_t{1},
        std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{4}, std::uint64_t{5}, std::uint64_t{6},
        std::uint64_t{1702900000000000000}}},
      {"count", Type::Int64, true,
       {std::nullopt, std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{4}, std::int64_t{5},
        std::int64_t{6}, std::int64_t{7}, std::int64_t{8}, std::nullopt}},
      {"price", Type::Float64, false, {1.5, -0.0, kNaN, kInf, -kInf, 1e-300, 1e300, 0.1, 2.0, 3.25}},
      {"strike", Type::Float64, true, {150.0, std::nullopt, 0.0, 1.0, 2.0, 3.0, 4.0, 5.0, std::nullopt, 6.0}},
      {"right", Type::Utf8, true,
       {"C", std::nullopt, "P", std::nullopt, "C", "C", "P", std::nullopt, std::nullopt, "P"}},
  };
}

// ---------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------

struct BuilderCase {
  const char* label;
  TestColumn col;
};

std::vector<Cell> int32_cells(std::size_t n, std::size_t null_every, std::size_t first_null) {
  std::vector<Cell> cells;
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= first_null && (i - first_null) % null_every == 0)
      cells.push_back(std::nullopt);
    else
      cells.push_back(static_cast<std::int32_t>(i * 3 + 1));
  }
  return cells;
}

const std::vector<BuilderCase>& builder_cases() {
  static const std::vector<BuilderCase> cases = {
      {"int32_no_null", {"a", Type::Int32, true, {1, -2, kI32Max, kI32Min, 0}}},
      {"int32_empty", {"a", Type::Int32, false, {}}},
      {"int32_one_null", {"a", Type::Int32, true, {std::nullopt}}},
      {"int32_first_null_late", {"a", Type::Int32, true, int32_cells(20, 100, 9)}},
      {"int32_first_null_at_0", {"a", Type::Int32, true, int32_cells(17, 5, 0)}},
      {"int32_null_last_of_byte", {"a", Type::Int32, true, int32_cells(8, 100, 7)}},
      {"int32_null_first_of_second_byte", {"a", Type::Int32, true, int32_cells(9, 100, 8)}},
      {"int32_all_null", {"a", Type::Int32, true, {std::nullopt, std::nullopt, std::nullopt}}},
      {"int32_long", {"a", Type::Int32, true, int32_cells(1000, 7, 3)}},
      {"int64_values",
       {"v", Type::Int64, true, {kI64Max, std::nullopt, kI64Min, std::int64_t{0}, std::nullopt}}},
      {"int64_empty", {"v", Type::Int64, true, {}}},
      {"uint64_values",
       {"t", Type::UInt64, true,
        {std::numeric_limits<std::uint64_t>::max(), std::nullopt, std::uint64_t{0}, std::uint64_t{1} << 63}}},
      {"float64_specials", {"p", Type::Float64, true, {kNaN, kInf, -kInf, -0.0, std::nullopt, 5e-324}}},
      {"float64_empty", {"p", Type::Float64, false, {}}},
      {"utf8_values", {"s", Type::Utf8, true, {"", "abc", std::nullopt, "\xc3\xa9", "", std::nullopt, "xyz"}}},
      {"utf8_empty", {"s", Type::Utf8, false, {}}},
      {"utf8_only_empty_strings", {"s", Type::Utf8, false, {"", "", ""}}},
      {"utf8_all_null", {"s", Type::Utf8, true, {std::nullopt, std::nullopt}}},
  };
  return cases;
}

void PrintTo(const BuilderCase& c, std::ostream* os) { *os << c.label; }

class ArrowBuilder : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(ArrowBuilder, ValuesNullsAndBuffers) {
  const TestColumn& col = GetParam().col;
  const Array array = build(col);
  const auto n = static_cast<std::int64_t>(col.cells.size());
  ASSERT_EQ(array.type(), col.type);
  ASSERT_EQ(array.length(), n);

  std::int64_t nulls = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const Cell& cell = col.cells[static_cast<std::size_t>(i)];
    ASSERT_EQ(array.is_valid(i), cell.has_value());
    if (!cell) {
      ++nulls;
      continue;
    }
    switch (col.type) {
      case Type::Int32:
        EXPECT_EQ(array.int32_at(i), std::get<std::int32_t>(*cell));
        break;
      case Type::Int64:
        EXPECT_EQ(array.int64_at(i), std::get<std::int64_t>(*cell));
        break;
      case Type::UInt64:
        EXPECT_EQ(array.uint64_at(i), std::get<std::uint64_t>(*cell));
        break;
      case Type::Float64:
        EXPECT_EQ(std::bit_cast<std::uint64_t>(array.float64_at(i)),
                  std::bit_cast<std::uint64_t>(std::get<double>(*cell)));
        break;
      case Type::Utf8:
        EXPECT_EQ(array.utf8_at(i), std::get<std::string>(*cell));
        break;
    }
  }
  EXPECT_EQ(array.null_count(), nulls);
  EXPECT_FALSE(array.is_valid(-1));
  EXPECT_FALSE(array.is_valid(n));

  // The buffers as a consumer receives them.
  auto batch = make_record_batch({{col.name, col.type, col.nullable}}, {array}, n);
  ASSERT_TRUE(batch) << batch.error();
  ArrowArray exported{};
  export_array(*batch, &exported);
  ASSERT_EQ(exported.n_children, 1);
  const ArrowArray& child = *exported.children[0];
  ASSERT_EQ(child.n_buffers, col.type == Type::Utf8 ? 3 : 2);
  EXPECT_EQ(child.length, n);
  EXPECT_EQ(child.null_count, nulls);
  EXPECT_EQ(child.offset, 0);
  for (std::int64_t b = 1; b < child.n_buffers; ++b) {
    SCOPED_TRACE(b);
    ASSERT_NE(child.buffers[b], nullptr);
    EXPECT_TRUE(aligned(child.buffers[b]));
  }
  if (nulls == 0) {
    EXPECT_EQ(child.buffers[0], nullptr);
  } else {
    ASSERT_NE(child.buffers[0], nullptr);
    EXPECT_TRUE(aligned(child.buffers[0]));
    // Bit-exact, including the unused bits of the last byte (zero).
    const auto* bits = static_cast<const std::uint8_t*>(child.buffers[0]);
    for (std::size_t byte = 0; byte * 8 < col.cells.size(); ++byte) {
      unsigned expected = 0;
      for (std::size_t bit = 0; bit < 8 && byte * 8 + bit < col.cells.size(); ++bit)
        if (col.cells[byte * 8 + bit]) expected |= 1u << bit;
      EXPECT_EQ(bits[byte], expected) << "bitmap byte " << byte;
    }
  }
  // A null occupies a zero value slot (numbers) or an empty range (text).
  for (std::int64_t i = 0; i < n; ++i) {
    if (col.cells[static_cast<std::size_t>(i)]) continue;
    switch (col.type) {
      case Type::Int32:
        EXPECT_EQ(static_cast<const std::int32_t*>(child.buffers[1])[i], 0);
        break;
      case Type::Int64:
        EXPECT_EQ(static_cast<const std::int64_t*>(child.buffers[1])[i], 0);
        break;
      case Type::UInt64:
        EXPECT_EQ(static_cast<const std::uint64_t*>(child.buffers[1])[i], 0u);
        break;
      case Type::Float64:
        EXPECT_EQ(std::bit_cast<std::uint64_t>(static_cast<const double*>(child.buffers[1])[i]), 0u);
        break;
      case Type::Utf8: {
        const auto* offsets = static_cast<const std::int32_t*>(child.buffers[1]);
        EXPECT_EQ(offsets[i], offsets[i + 1]);
        break;
      }
    }
  }
  if (col.type == Type::Utf8) {
    // n + 1 offsets from 0 to the text size: an empty column keeps its one 0.
    const auto* offsets = static_cast<const std::int32_t*>(child.buffers[1]);
    EXPECT_EQ(offsets[0], 0);
    EXPECT_EQ(offsets[n], static_cast<std::int32_t>(text_bytes(col.cells)));
  }
  exported.release(&exported);
  EXPECT_EQ(exported.release, nullptr);
}

INSTANTIATE_TEST_SUITE_P(ArrowCases, ArrowBuilder, ::testing::ValuesIn(builder_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ArrowBuilderMisuse, RefusedWithoutTouchingMemoryPastTheBuffers) {
  // Past the capacity.
  {
    Int32Builder b(2);
    b.append(1);
    b.append(2);
    b.append(3);
    EXPECT_THROW((void)std::move(b).finish(), std::logic_error);
  }
  {
    Float64Builder b(1);
    b.append_null();
    b.append_null();
    EXPECT_THROW((void)std::move(b).finish(), std::logic_error);
  }
  {
    Utf8Builder b(2, 3);
    b.append("ab");
    b.append("cd");  // 4 bytes of text for a capacity of 3
    EXPECT_THROW((void)std::move(b).finish(), std::logic_error);
  }
  {
    Utf8Builder b(1, 10);
    b.append("a");
    b.append_null();
    EXPECT_THROW((void)std::move(b).finish(), std::logic_error);
  }
  // Finished twice; a moved-from builder.
  {
    Int64Builder b(1);
    b.append(5);
    Int64Builder moved(std::move(b));
    b.append(6);  // ignored: b no longer holds anything
    EXPECT_THROW((void)std::move(b).finish(), std::logic_error);
    const Array a = std::move(moved).finish();
    EXPECT_EQ(a.length(), 1);
    EXPECT_EQ(a.int64_at(0), 5);
    EXPECT_THROW((void)std::move(moved).finish(), std::logic_error);
  }
  // More text than 32-bit offsets address.
  EXPECT_THROW(Utf8Builder(1, std::size_t{Utf8Builder::kMaxTextBytes} + 1), std::length_error);
}

// A repeated text gives the array that as many single appends give, after
// whatever the builder already holds, and is refused past either capacity.
TEST(ArrowBuilderRepeated, SameArrayAsSingleAppends) {
  struct Case {
    std::string_view value;
    std::size_t count;
  };
  for (const Case c : {Case{"AAPL", 0}, Case{"AAPL", 1}, Case{"AAPL", 3}, Case{"SPXW", 1000}, Case{"", 5},
                       Case{"a much longer text than a root", 77}}) {
    SCOPED_TRACE(std::string(c.value) + " x " + std::to_string(c.count));
    const std::size_t text = 4 + c.value.size() * c.count;
    Utf8Builder repeated(2 + c.count, text), single(2 + c.count, text);
    for (Utf8Builder* b : {&repeated, &single}) {
      b->append("abcd");
      b->append_null();
    }
    repeated.append_repeated(c.value, c.count);
    for (std::size_t i = 0; i < c.count; ++i) single.append(c.value);
    const Array r = std::move(repeated).finish(), s = std::move(single).finish();
    ASSERT_EQ(r.length(), s.length());
    EXPECT_EQ(r.null_count(), 1);
    for (std::int64_t i = 0; i < r.length(); ++i) EXPECT_EQ(r.utf8_at(i), s.utf8_at(i)) << "row " << i;
  }
}

// Rows that name entries of a small table give the array that appending
// each row's entry, or a null for an entry flagged invalid, gives: after
// whatever the builder already holds (so the rows start inside a byte of
// the bitmap), for row counts around whole bitmap bytes.
TEST(ArrowBuilderIndexed, SameArrayAsSingleAppends) {
  const std::vector<std::int32_t> numbers = {7, -3, 0, 2147483647};
  const std::vector<double> reals = {1.5, -0.25, 0.0, 1e300};
  const std::vector<std::string_view> texts = {"SPY", "", "a much longer text than a root", "QQQ"};
  struct Case {
    std::string name;
    std::vector<std::uint8_t> valid;  // empty: every entry valid
    std::size_t ahead;                // values appended before the rows
    std::size_t rows;
  };
  std::vector<Case> cases;
  for (const std::size_t rows : {0, 1, 7, 8, 9, 16, 77}) {
    for (const std::size_t ahead : {0, 3}) {
      const std::string at = std::to_string(rows) + " rows after " + std::to_string(ahead);
      cases.push_back({"all valid, " + at, {}, ahead, rows});
      cases.push_back({"two entries null, " + at, {1, 0, 1, 0}, ahead, rows});
      cases.push_back({"every entry null, " + at, {0, 0, 0, 0}, ahead, rows});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> indices;
    for (std::size_t i = 0; i < c.rows; ++i) indices.push_back(static_cast<std::uint32_t>((i * 5 + i / 3) % 4));
    const auto valid_at = [&](std::uint32_t e) { return c.valid.empty() || c.valid[e] != 0; };
    const auto same = [&](auto indexed, auto single, auto read) {
      const Array a = std::move(indexed).finish(), b = std::move(single).finish();
      ASSERT_EQ(a.length(), static_cast<std::int64_t>(c.ahead + c.rows));
      ASSERT_EQ(a.length(), b.length());
      EXPECT_EQ(a.null_count(), b.null_count());
      for (std::int64_t i = 0; i < a.length(); ++i) {
        ASSERT_EQ(a.is_valid(i), b.is_valid(i)) << "row " << i;
        EXPECT_EQ(read(a, i), read(b, i)) << "row " << i;
      }
    };
    {
      Int32Builder indexed(c.ahead + c.rows), single(c.ahead + c.rows);
      for (Int32Builder* b : {&indexed, &single}) {
        for (std::size_t i = 0; i < c.ahead; ++i) i % 2 ? b->append_null() : b->append(static_cast<std::int32_t>(i));
      }
      indexed.append_indexed(numbers, c.valid, indices);
      for (const std::uint32_t e : indices) valid_at(e) ? single.append(numbers[e]) : single.append_null();
      same(std::move(indexed), std::move(single), [](const Array& a, std::int64_t i) { return a.int32_at(i); });
    }
    {
      Float64Builder indexed(c.ahead + c.rows), single(c.ahead + c.rows);
      for (Float64Builder* b : {&indexed, &single}) {
        for (std::size_t i = 0; i < c.ahead; ++i) b->append(static_cast<double>(i));
      }
      indexed.append_indexed(reals, c.valid, indices);
      for (const std::uint32_t e : indices) valid_at(e) ? single.append(reals[e]) : single.append_null();
      same(std::move(indexed), std::move(single), [](const Array& a, std::int64_t i) { return a.float64_at(i); });
    }
    {
      const std::size_t text = 64 * (c.ahead + c.rows);
      Utf8Builder indexed(c.ahead + c.rows, text), single(c.ahead + c.rows, text);
      for (Utf8Builder* b : {&indexed, &single}) {
        for (std::size_t i = 0; i < c.ahead; ++i) i % 2 ? b->append_null() : b->append("ahead");
      }
      indexed.append_indexed(texts, c.valid, indices);
      for (const std::uint32_t e : indices) valid_at(e) ? single.append(texts[e]) : single.append_null();
      same(std::move(indexed), std::move(single),
           [](const Array& a, std::int64_t i) { return std::string(a.utf8_at(i)); });
    }
  }
  // A table of one text: every row that text.
  Utf8Builder one(5, 20);
  const std::vector<std::string_view> spy = {"SPY"};
  one.append_indexed(spy, {}, std::vector<std::uint32_t>(5, 0));
  const Array a = std::move(one).finish();
  ASSERT_EQ(a.length(), 5);
  EXPECT_EQ(a.null_count(), 0);
  for (std::int64_t i = 0; i < 5; ++i) EXPECT_EQ(a.utf8_at(i), "SPY") << "row " << i;
}

// Tables of short texts (16 bytes at most), whose rows are each moved as
// one fixed block: the same array as single appends, with exactly the text
// the rows need (the last rows then close to the buffer's end) or more, and
// refused with a byte less; the bytes past the last row's text are zero to
// the end of their 64-byte block.
TEST(ArrowBuilderIndexed, ShortTextsSameArrayAsSingleAppends) {
  const std::vector<std::string_view> texts = {"SPY", "", "sixteen bytes ok", "Q", "AAPL240119C00190"};
  for (const std::vector<std::uint8_t>& valid :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 0, 1, 1, 0}, std::vector<std::uint8_t>(5, 0)}) {
    for (const std::size_t ahead : {0, 3}) {
      for (const std::size_t rows : {1, 7, 8, 9, 77, 300, 301, 302, 303}) {
        for (const std::size_t slack : {0, 100}) {
          SCOPED_TRACE(std::to_string(valid.size()) + " flags, " + std::to_string(rows) + " rows after " +
                       std::to_string(ahead) + ", " + std::to_string(slack) + " bytes to spare");
          std::vector<std::uint32_t> indices;
          for (std::size_t i = 0; i < rows; ++i) indices.push_back(static_cast<std::uint32_t>((i * 3 + i / 4) % 5));
          const auto valid_at = [&](std::uint32_t e) { return valid.empty() || valid[e] != 0; };
          std::size_t text = 0;
          for (std::size_t i = 0; i < ahead; ++i) text += i % 2 ? 0 : 5;
          for (const std::uint32_t e : indices) text += valid_at(e) ? texts[e].size() : 0;
          const auto fill = [&](Utf8Builder& b) {
            for (std::size_t i = 0; i < ahead; ++i) i % 2 ? b.append_null() : b.append("ahead");
          };
          Utf8Builder indexed(ahead + rows, text + slack), single(ahead + rows, text + slack);
          fill(indexed);
          fill(single);
          indexed.append_indexed(texts, valid, indices);
          for (const std::uint32_t e : indices) valid_at(e) ? single.append(texts[e]) : single.append_null();
          const Array a = std::move(indexed).finish(), b = std::move(single).finish();
          ASSERT_EQ(a.length(), static_cast<std::int64_t>(ahead + rows));
          ASSERT_EQ(a.length(), b.length());
          EXPECT_EQ(a.null_count(), b.null_count());
          for (std::int64_t i = 0; i < a.length(); ++i) {
            ASSERT_EQ(a.is_valid(i), b.is_valid(i)) << "row " << i;
            EXPECT_EQ(a.utf8_at(i), b.utf8_at(i)) << "row " << i;
          }
          auto batch = make_record_batch({{"t", Type::Utf8, true}}, {a}, a.length());
          ASSERT_TRUE(batch) << batch.error();
          ArrowArray exported{};
          export_array(*batch, &exported);
          const ArrowArray& child = *exported.children[0];
          const auto* offsets = static_cast<const std::int32_t*>(child.buffers[1]);
          const auto* bytes = static_cast<const char*>(child.buffers[2]);
          const auto end = static_cast<std::size_t>(offsets[a.length()]);
          EXPECT_EQ(end, text);
          for (std::size_t at = end; at < (end / 64 + 1) * 64; ++at) EXPECT_EQ(bytes[at], 0) << "byte " << at;
          exported.release(&exported);
          if (slack == 0 && text > 0) {
            Utf8Builder short_by_one(ahead + rows, text - 1);
            fill(short_by_one);
            short_by_one.append_indexed(texts, valid, indices);
            EXPECT_THROW((void)std::move(short_by_one).finish(), std::logic_error);
          }
        }
      }
    }
  }
}

// A table with a null entry that no row names gives a column without a
// bitmap, as one without null entries does; one that a row names, its bit.
TEST(ArrowBuilderIndexed, BitmapOnlyWhereARowIsNull) {
  const std::vector<std::int32_t> numbers = {4, 5, 6};
  const std::vector<double> reals = {0.5, 1.5, 2.5};
  const std::vector<std::uint8_t> valid = {1, 0, 1};
  const auto bitmap_of = [](const Array& a) {
    auto batch = make_record_batch({{"v", a.type(), true}}, {a}, a.length());
    EXPECT_TRUE(batch);
    ArrowArray exported{};
    export_array(*batch, &exported);
    const bool has = exported.children[0]->buffers[0] != nullptr;
    exported.release(&exported);
    return has;
  };
  for (const std::vector<std::uint32_t>& rows :
       {std::vector<std::uint32_t>{0, 2, 2, 0, 2, 0, 0, 2, 2, 0, 0}, std::vector<std::uint32_t>{0, 2, 1}}) {
    const bool named = std::find(rows.begin(), rows.end(), 1u) != rows.end();
    SCOPED_TRACE(named ? "the null entry named" : "the null entry not named");
    Int32Builder ints(rows.size());
    ints.append_indexed(numbers, valid, rows);
    Float64Builder doubles(rows.size());
    doubles.append_indexed(reals, valid, rows);
    for (const Array& a : {std::move(ints).finish(), std::move(doubles).finish()}) {
      EXPECT_EQ(a.null_count(), named ? 1 : 0);
      EXPECT_EQ(bitmap_of(a), named);
      for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(a.is_valid(static_cast<std::int64_t>(i)), rows[i] != 1);
    }
  }
}

TEST(ArrowBuilderIndexed, RefusedPastEitherCapacity) {
  const std::vector<std::string_view> texts = {"ab", "c"};
  const std::vector<std::uint32_t> rows = {0, 1, 0, 0};
  {
    Utf8Builder b(3, 100);
    b.append_indexed(texts, {}, rows);  // four values for a capacity of three
    EXPECT_THROW((void)std::move(b).finish(), std::logic_error);
  }
  {
    Utf8Builder b(10, 7);
    b.append("a");
    b.append_indexed(texts, {}, rows);  // seven more bytes for the six left
    EXPECT_THROW((void)std::move(b).finish(), std::logic_error);
  }
  {
    // Only the valid rows' text counts: three bytes fit.
    Utf8Builder b(4, 3);
    const std::vector<std::uint8_t> valid = {0, 1};
    b.append_indexed(texts, valid, std::vector<std::uint32_t>{0, 1, 1, 1});
    const Array a = std::move(b).finish();
    EXPECT_EQ(a.null_count(), 1);
    EXPECT_EQ(a.utf8_at(3), "c");
  }
  {
    Int32Builder b(3);
    const std::vector<std::int32_t> numbers = {1, 2};
    b.append_indexed(numbers, {}, rows);
    EXPECT_THROW((void)std::move(b).finish(), std::logic_error);
  }
}

TEST(ArrowBuilderRepeated, RefusedPastEitherCapacity) {
  {
    Utf8Builder b(3, 100);
    b.append_repeated("ab", 4);  // four values for a capacity of three
    EXPECT_THROW((void)std::move(b).finish(), std::logic_error);
  }
  {
    Utf8Builder b(10, 7);
    b.append("a");
    b.append_repeated("ab", 4);  // eight more bytes for the six left
    EXPECT_THROW((void)std::move(b).finish(), std::logic_error);
  }
}

TEST(ArrowBuilderMisuse, FewerAppendsThanCapacityGiveAShorterArray) {
  Utf8Builder text(4, 10);
  text.append("abc");
  text.append_null();
  const Array t = std::move(text).finish();
  EXPECT_EQ(t.length(), 2);
  EXPECT_EQ(t.null_count(), 1);
  EXPECT_EQ(t.utf8_at(0), "abc");

  Int32Builder ints(100);
  ints.append(4);
  const Array i = std::move(ints).finish();
  EXPECT_EQ(i.length(), 1);
  EXPECT_EQ(i.int32_at(0), 4);
}

TEST(ArrowArrayReads, WrongTypeOrIndexReadsNothing) {
  Int32Builder b(1);
  b.append(42);
  const Array a = std::move(b).finish();
  EXPECT_EQ(a.int32_at(0), 42);
  EXPECT_EQ(a.int32_at(1), 0);
  EXPECT_EQ(a.int32_at(-1), 0);
  EXPECT_EQ(a.int64_at(0), 0);
  EXPECT_EQ(a.float64_at(0), 0.0);
  EXPECT_EQ(a.utf8_at(0), "");

  const Array empty;
  EXPECT_EQ(empty.type(), Type::Int32);
  EXPECT_EQ(empty.length(), 0);
  EXPECT_EQ(empty.null_count(), 0);
}

// ---------------------------------------------------------------------------
// Text capacity
// ---------------------------------------------------------------------------

struct CapacityCase {
  const char* column;
  std::uint64_t bytes;
  std::optional<std::string> expected;
};

TEST(ArrowUtf8Capacity, BoundaryOf32BitOffsets) {
  const std::vector<CapacityCase> cases = {
      {"symbol", 0, std::nullopt},
      {"symbol", 2147483647, std::nullopt},
      {"symbol", 2147483648,
       "Invalid argument error: column \"symbol\" needs 2147483648 bytes of text, more than 32-bit offsets allow"},
      {"right", 4294967296,
       "Invalid argument error: column \"right\" needs 4294967296 bytes of text, more than 32-bit offsets allow"},
      {"status", std::numeric_limits<std::uint64_t>::max(),
       "Invalid argument error: column \"status\" needs 18446744073709551615 bytes of text, more than 32-bit "
       "offsets allow"},
      {"", 2147483649,
       "Invalid argument error: column \"\" needs 2147483649 bytes of text, more than 32-bit offsets allow"},
  };
  for (const CapacityCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes));
    EXPECT_EQ(utf8_capacity_error(c.column, c.bytes), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Record batches
// ---------------------------------------------------------------------------

Array int32_array(std::size_t n, bool with_null = false) {
  Int32Builder b(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (with_null && i == 0)
      b.append_null();
    else
      b.append(static_cast<std::int32_t>(i));
  }
  return std::move(b).finish();
}

struct RefusalCase {
  const char* label;
  std::vector<Field> fields;
  std::vector<Array> columns;
  std::optional<std::int64_t> rows;
  std::string error;
};

TEST(ArrowRecordBatch, RefusalsCarryTheirExactText) {
  Array moved_from = int32_array(1);
  const Array taken = std::move(moved_from);
  const std::string specified = "Invalid argument error: all columns in a record batch must have the specified row count";
  const std::string same = "Invalid argument error: all columns in a record batch must have the same length";
  std::vector<RefusalCase> cases;
  cases.push_back({"shorter_than_rows", {{"a", Type::Int32, false}}, {int32_array(2)}, 3, specified});
  cases.push_back({"longer_than_rows", {{"a", Type::Int32, false}}, {int32_array(4)}, 3, specified});
  cases.push_back({"second_differs",
                   {{"a", Type::Int32, false}, {"b", Type::Int32, false}},
                   {int32_array(2), int32_array(3)},
                   2,
                   specified});
  cases.push_back({"rows_zero_column_one", {{"a", Type::Int32, false}}, {int32_array(1)}, 0, specified});
  cases.push_back({"lengths_disagree",
                   {{"a", Type::Int32, false}, {"b", Type::Int32, false}},
                   {int32_array(2), int32_array(3)},
                   std::nullopt,
                   same});
  cases.push_back({"more_fields",
                   {{"a", Type::Int32, false}, {"b", Type::Int32, false}},
                   {int32_array(2)},
                   2,
                   "Invalid argument error: a record batch of 2 fields cannot hold 1 columns"});
  cases.push_back({"more_columns",
                   {},
                   {int32_array(2)},
                   std::nullopt,
                   "Invalid argument error: a record batch of 0 fields cannot hold 1 columns"});
  cases.push_back({"type_differs",
                   {{"a", Type::Int32, false}, {"volume", Type::Int64, false}},
                   {int32_array(2), int32_array(2)},
                   2,
                   "Invalid argument error: column 1 (\"volume\") holds int32 values but its field declares int64"});
  cases.push_back({"nulls_in_non_nullable",
                   {{"a", Type::Int32, false}},
                   {int32_array(3, true)},
                   3,
                   "Invalid argument error: column 0 (\"a\") holds 1 nulls but its field is not nullable"});
  cases.push_back({"negative_rows",
                   {},
                   {},
                   -1,
                   "Invalid argument error: a record batch cannot have a negative row count (-1)"});
  cases.push_back({"moved_from_column",
                   {{"a", Type::Int32, false}},
                   {moved_from},
                   std::nullopt,
                   "Invalid argument error: column 0 (\"a\") holds no array"});
  for (RefusalCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto batch = make_record_batch(std::move(c.fields), std::move(c.columns), c.rows);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), c.error);
  }
}

TEST(ArrowRecordBatch, RowCountWithAndWithoutColumns) {
  struct Case {
    std::size_t columns;
    std::size_t length;
    std::optional<std::int64_t> rows;
    std::int64_t expected_rows;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0, 5, 5}, {0, 0, std::nullopt, 0}, {0, 0, 0, 0}, {2, 3, 3, 3}, {2, 3, std::nullopt, 3}, {1, 0, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.columns << " columns of " << c.length);
    std::vector<Field> fields;
    std::vector<Array> columns;
    for (std::size_t i = 0; i < c.columns; ++i) {
      fields.push_back({"c" + std::to_string(i), Type::Int32, false});
      columns.push_back(int32_array(c.length));
    }
    const std::vector<Field> kept = fields;
    auto batch = make_record_batch(std::move(fields), std::move(columns), c.rows);
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_EQ(batch->num_rows(), c.expected_rows);
    EXPECT_EQ(batch->fields(), kept);
    EXPECT_EQ(batch->columns().size(), c.columns);
  }
}

// ---------------------------------------------------------------------------
// Export, read back by the C consumer
// ---------------------------------------------------------------------------

TEST(ArrowExport, FormatsFlagsBitmapsAndValuesAsAForeignReaderSeesThem) {
  // Written out by hand: LSB-first bitmaps, the formats and flags of the
  // interface.
  ArrowArrayStream stream{};
  {
    std::vector<TestColumn> cols = {
        {"symbol", Type::Utf8, false, {"AAPL", "", "\xc3\xa9"}},
        {"exchange", Type::Int32, true, {7, std::nullopt, 0}},
        {"volume", Type::Int64, false, {kI64Max, std::int64_t{-1}, std::int64_t{0}}},
        {"strike", Type::Float64, true, {std::nullopt, kNaN, -0.0}},
        {"right", Type::Utf8, true, {std::nullopt, "C", std::nullopt}},
        {"sizes", Type::Int32, true,
         {7, std::nullopt, 9, std::nullopt, std::nullopt, 1, 2, 3, 4, std::nullopt}},
    };
    // The last column drives the row count: pad the others to 10 rows.
    for (std::size_t c = 0; c + 1 < cols.size(); ++c) {
      for (std::size_t i = 3; i < 10; ++i) cols[c].cells.push_back(cols[c].cells[i % 3]);
    }
    export_stream(batch_of(cols, 10), &stream);
  }
  ArrowArrayStream imported{};
  ASSERT_EQ(cc_move_stream(&stream, &imported), 0);
  EXPECT_EQ(stream.release, nullptr);
  EXPECT_EQ(take(cc_read_stream(&imported)),
            "+s name=\"\" flags=0 children=6\n"
            "field \"symbol\" u non-null\n"
            "field \"exchange\" i nullable\n"
            "field \"volume\" l non-null\n"
            "field \"strike\" g nullable\n"
            "field \"right\" u nullable\n"
            "field \"sizes\" i nullable\n"
            "+s length=10 nulls=0 children=6\n"
            "\"symbol\" u length=10 nulls=0 bitmap=none: [\"AAPL\", \"\", \"\\xc3\\xa9\", \"AAPL\", \"\", "
            "\"\\xc3\\xa9\", \"AAPL\", \"\", \"\\xc3\\xa9\", \"AAPL\"]\n"
            "\"exchange\" i length=10 nulls=3 bitmap=6d03: [7, null, 0, 7, null, 0, 7, null, 0, 7]\n"
            "\"volume\" l length=10 nulls=0 bitmap=none: [9223372036854775807, -1, 0, 9223372036854775807, -1, 0, "
            "9223372036854775807, -1, 0, 9223372036854775807]\n"
            "\"strike\" g length=10 nulls=4 bitmap=b601: [null, NaN, -0, null, NaN, -0, null, NaN, -0, null]\n"
            "\"right\" u length=10 nulls=7 bitmap=9200: [null, \"C\", null, null, \"C\", null, null, \"C\", null, "
            "null]\n"
            "\"sizes\" i length=10 nulls=4 bitmap=e501: [7, null, 9, null, null, 1, 2, 3, 4, null]\n"
            "end\n");
  EXPECT_EQ(cc_release_stream(&imported), 0);
}

class ArrowExportRows : public ::testing::TestWithParam<std::size_t> {};

// Every type at row counts around the byte and block edges of the buffers,
// the batch and its builders destroyed before the consumer imports it.
TEST_P(ArrowExportRows, ConsumerReadsWhatWasBuilt) {
  const std::size_t rows = GetParam();
  std::vector<TestColumn> cols = mixed_columns();
  for (TestColumn& s : cols) {
    std::vector<Cell> cells;
    for (std::size_t i = 0; i < rows; ++i) cells.push_back(s.cells[(i * 7 + 3) % s.cells.size()]);
    s.cells = std::move(cells);
  }
  auto stream = std::make_unique<ArrowArrayStream>();
  export_stream(batch_of(cols, static_cast<std::int64_t>(rows)), stream.get());
  ArrowArrayStream imported{};
  ASSERT_EQ(cc_move_stream(stream.get(), &imported), 0);
  stream.reset();
  EXPECT_EQ(take(cc_read_stream(&imported)), expected_stream(cols, static_cast<std::int64_t>(rows)));
  EXPECT_EQ(cc_release_stream(&imported), 0);
}

INSTANTIATE_TEST_SUITE_P(ArrowRows, ArrowExportRows, ::testing::Values(0, 1, 7, 8, 9, 63, 64, 65, 1000));

TEST(ArrowExport, ZeroColumnsKeepTheirRowCount) {
  ArrowArrayStream stream{};
  export_stream(batch_of({}, 5), &stream);
  EXPECT_EQ(take(cc_read_stream(&stream)),
            "+s name=\"\" flags=0 children=0\n"
            "+s length=5 nulls=0 children=0\n"
            "end\n");
  EXPECT_EQ(cc_release_stream(&stream), 0);
}

TEST(ArrowExport, ExportedStructsOutliveTheBatchAndShareItsBuffers) {
  const std::vector<TestColumn> cols = mixed_columns();
  ArrowSchema schema{};
  ArrowArray first{};
  ArrowArray second{};
  {
    const RecordBatch batch = batch_of(cols);
    export_schema(batch, &schema);
    export_array(batch, &first);
    export_array(batch, &second);
  }
  ASSERT_EQ(first.n_children, static_cast<std::int64_t>(cols.size()));
  for (std::int64_t c = 0; c < first.n_children; ++c) {
    // The columns are not copied at export.
    for (std::int64_t b = 0; b < first.children[c]->n_buffers; ++b)
      EXPECT_EQ(first.children[c]->buffers[b], second.children[c]->buffers[b]);
  }
  EXPECT_EQ(cc_release_array(&first), 0);
  EXPECT_EQ(take(cc_render_schema(&schema)), expected_schema(cols));
  EXPECT_EQ(take(cc_render_batch(&schema, &second)), expected_batch(cols, 10));
  EXPECT_EQ(cc_release_array(&second), 0);
  EXPECT_EQ(cc_release_schema(&schema), 0);
}

TEST(ArrowStream, EndOfStreamIsAReleasedArrayAndTheSchemaRepeats) {
  const std::vector<TestColumn> cols = mixed_columns();
  ArrowArrayStream stream{};
  export_stream(batch_of(cols), &stream);
  EXPECT_EQ(stream.get_last_error(&stream), nullptr);

  ArrowArray array;
  std::memset(&array, 0xCD, sizeof array);
  ASSERT_EQ(stream.get_next(&stream, &array), 0);
  ASSERT_NE(array.release, nullptr);
  for (int i = 0; i < 3; ++i) {
    ArrowArray end;
    std::memset(&end, 0xCD, sizeof end);
    ASSERT_EQ(stream.get_next(&stream, &end), 0);
    EXPECT_EQ(end.release, nullptr);
  }
  for (int i = 0; i < 2; ++i) {
    ArrowSchema schema{};
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    EXPECT_EQ(take(cc_render_schema(&schema)), expected_schema(cols));
    EXPECT_EQ(take(cc_render_batch(&schema, &array)), expected_batch(cols, 10));
    EXPECT_EQ(cc_release_schema(&schema), 0);
  }
  EXPECT_EQ(stream.get_last_error(&stream), nullptr);
  EXPECT_EQ(cc_release_array(&array), 0);
  EXPECT_EQ(cc_release_stream(&stream), 0);
}

// The stream released before, after or without ever yielding its array.
TEST(ArrowStream, ReleaseOrders) {
  enum class Order { StreamFirst, ArrayFirst, NeverRead, SchemaOnly };
  const std::vector<TestColumn> cols = mixed_columns();
  for (Order order : {Order::StreamFirst, Order::ArrayFirst, Order::NeverRead, Order::SchemaOnly}) {
    SCOPED_TRACE(static_cast<int>(order));
    ArrowArrayStream stream{};
    export_stream(batch_of(cols), &stream);
    if (order == Order::NeverRead) {
      EXPECT_EQ(cc_release_stream(&stream), 0);
      continue;
    }
    ArrowSchema schema{};
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    if (order == Order::SchemaOnly) {
      EXPECT_EQ(cc_release_stream(&stream), 0);
      EXPECT_EQ(take(cc_render_schema(&schema)), expected_schema(cols));
      EXPECT_EQ(cc_release_schema(&schema), 0);
      continue;
    }
    ArrowArray array{};
    ASSERT_EQ(stream.get_next(&stream, &array), 0);
    if (order == Order::StreamFirst) {
      EXPECT_EQ(cc_release_stream(&stream), 0);
      EXPECT_EQ(take(cc_render_batch(&schema, &array)), expected_batch(cols, 10));
      EXPECT_EQ(cc_release_array(&array), 0);
    } else {
      EXPECT_EQ(take(cc_render_batch(&schema, &array)), expected_batch(cols, 10));
      EXPECT_EQ(cc_release_array(&array), 0);
      EXPECT_EQ(cc_release_stream(&stream), 0);
    }
    EXPECT_EQ(cc_release_schema(&schema), 0);
  }
}

TEST(ArrowStream, ReadAndReleasedOnOtherThreads) {
  const std::vector<TestColumn> cols = mixed_columns();
  auto stream = std::make_unique<ArrowArrayStream>();
  export_stream(batch_of(cols), stream.get());

  // One thread imports and reads; another releases what it handed over,
  // while the stream itself is released on this thread.
  ArrowSchema schema{};
  ArrowArray array{};
  std::string rendered;
  std::thread reader([&] {
    if (stream->get_schema(stream.get(), &schema) != 0) return;
    if (stream->get_next(stream.get(), &array) != 0) return;
    rendered = take(cc_render_batch(&schema, &array));
  });
  reader.join();
  EXPECT_EQ(rendered, expected_batch(cols, 10));
  EXPECT_EQ(cc_release_stream(stream.get()), 0);
  stream.reset();

  int array_released = -1;
  int schema_released = -1;
  std::thread releaser([&] {
    array_released = cc_release_array(&array);
    schema_released = cc_release_schema(&schema);
  });
  releaser.join();
  EXPECT_EQ(array_released, 0);
  EXPECT_EQ(schema_released, 0);

  // A whole stream read on another thread, released there too.
  ArrowArrayStream moved{};
  {
    ArrowArrayStream source{};
    export_stream(batch_of(cols), &source);
    ASSERT_EQ(cc_move_stream(&source, &moved), 0);
  }
  std::string whole;
  int stream_released = -1;
  std::thread consumer([&] {
    whole = take(cc_read_stream(&moved));
    stream_released = cc_release_stream(&moved);
  });
  consumer.join();
  EXPECT_EQ(whole, expected_stream(cols, 10));
  EXPECT_EQ(stream_released, 0);
}

TEST(ArrowStream, ChildrenMovedOutOutliveTheirParents) {
  const std::vector<TestColumn> cols = mixed_columns();
  ArrowArrayStream stream{};
  export_stream(batch_of(cols), &stream);
  ArrowSchema schema{};
  ArrowArray array{};
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  ASSERT_EQ(stream.get_next(&stream, &array), 0);

  // Every other child is moved out; the parent releases only the rest.
  struct Kept {
    std::size_t index;
    ArrowSchema field;
    ArrowArray column;
  };
  std::vector<Kept> kept;
  for (std::size_t i = 1; i < cols.size(); i += 2) {
    Kept k{i, {}, {}};
    ASSERT_EQ(cc_move_schema(schema.children[i], &k.field), 0);
    ASSERT_EQ(cc_move_array(array.children[i], &k.column), 0);
    kept.push_back(k);
  }
  EXPECT_EQ(cc_release_array(&array), 0);
  EXPECT_EQ(cc_release_schema(&schema), 0);
  EXPECT_EQ(cc_release_stream(&stream), 0);

  // Read after every parent is gone, then released each on its own thread.
  for (const Kept& k : kept) {
    SCOPED_TRACE(cols[k.index].name);
    EXPECT_EQ(take(cc_render_column(k.field.name, k.field.format, k.field.flags, &k.column)),
              expected_column(cols[k.index]));
  }
  std::vector<std::thread> threads;
  std::vector<int> results(kept.size() * 2, -1);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    threads.emplace_back([&, i] {
      results[2 * i] = cc_release_array(&kept[i].column);
      results[2 * i + 1] = cc_release_schema(&kept[i].field);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int r : results) EXPECT_EQ(r, 0);
}

TEST(ArrowStream, ChildrenReleasedConcurrentlyWithTheirParent) {
  const std::vector<TestColumn> cols = mixed_columns();
  ArrowArray array{};
  ArrowSchema schema{};
  {
    const RecordBatch batch = batch_of(cols);
    export_array(batch, &array);
    export_schema(batch, &schema);
  }
  std::vector<ArrowArray> columns(cols.size());
  for (std::size_t i = 0; i < cols.size(); ++i) ASSERT_EQ(cc_move_array(array.children[i], &columns[i]), 0);
  std::vector<int> results(cols.size(), -1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cols.size(); ++i)
    threads.emplace_back([&, i] { results[i] = cc_release_array(&columns[i]); });
  const int parent = cc_release_array(&array);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(parent, 0);
  for (int r : results) EXPECT_EQ(r, 0);
  EXPECT_EQ(cc_release_schema(&schema), 0);
}

}  // namespace

}  // namespace arrow_batch_test
