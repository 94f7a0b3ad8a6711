// Flat-file layout: the header, the sections, INDEX entries in both layouts,
// block bounds and the column-code table, over hand-built bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "flatfiles/datatype.hpp"
#include "flatfiles/index.hpp"
#include "flatfiles/types.hpp"
#include "support/flatfile_bytes.hpp"

namespace flatfiles_layout_test {

namespace {

using vantrel::flatfiles::datatype::DataType;
using vantrel::flatfiles::index::FlatFileHeader;
using vantrel::flatfiles::index::IndexEntry;
using vantrel::flatfiles::index::IndexIter;
using vantrel::flatfiles::types::SecType;
using namespace vantrel::test::flatfile;  // NOLINT: the fixture vocabulary
namespace index = vantrel::flatfiles::index;

constexpr const char* EOF_TAG = "io UnexpectedEof: failed to fill whole buffer";

// What a whole walk over a file gives: the entries that came out (with
// their block lengths) and the first error, if any.
struct Walk {
  std::vector<IndexEntry> entries;
  std::vector<std::size_t> block_sizes;
  std::optional<std::string> error;
};

Walk walk(const Bytes& file, SecType sec) {
  Walk w;
  auto h = index::parse_header(file);
  if (!h) return w.error = tag(h.error()), w;
  auto s = index::slice_sections(file, *h);
  if (!s) return w.error = tag(s.error()), w;
  IndexIter it(s->index, sec);
  while (true) {
    auto n = it.next();
    if (!n) return w.error = tag(n.error()), w;
    if (!n->has_value()) return w;
    auto block = index::locate_block(**n, s->data);
    if (!block) return w.error = tag(block.error()), w;
    w.entries.push_back(**n);
    w.block_sizes.push_back(block->size());
  }
}

// A file of one column (code 1) with the given INDEX bytes and DATA bytes.
Bytes file_with(const Bytes& index_bytes, const Bytes& data, std::int64_t index_len_adjust = 0) {
  Bytes f = header({1}, static_cast<std::int64_t>(index_bytes.size()) + index_len_adjust,
                   static_cast<std::int64_t>(data.size()));
  put(f, index_bytes);
  put(f, data);
  return f;
}

IndexEntry stock(std::string root, std::int64_t s, std::int64_t e) {
  IndexEntry x;
  x.root = std::move(root);
  x.block_start = s;
  x.block_end = e;
  return x;
}

IndexEntry option(std::string root, std::int32_t exp, char right, std::int32_t strike, std::int64_t s,
                  std::int64_t e) {
  IndexEntry x = stock(std::move(root), s, e);
  x.expiration = exp;
  x.right = right;
  x.strike = strike;
  return x;
}

TEST(FlatFilesLayout, EmptyFileOfTwentyBytes) {
  const Bytes f = header({}, 0, 0);
  ASSERT_EQ(f.size(), 20u);
  const auto h = index::parse_header(f);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->columns.empty());
  EXPECT_FALSE(h->price_type_col.has_value());
  EXPECT_EQ(h->index_offset, 20u);
  const Walk w = walk(f, SecType::STOCK);
  EXPECT_FALSE(w.error.has_value());
  EXPECT_TRUE(w.entries.empty());
}

TEST(FlatFilesLayout, HeaderFieldsAndPriceTypeColumn) {
  // Two code-4 columns: only the first is the price-type column.
  Bytes f = header({1, 4, 134, 4, 0xFFFFFFFF}, 0, 3);
  put(f, Bytes{0xAA, 0xBB, 0xCC});
  put(f, Bytes{0x01});  // trailing byte after DATA: ignored
  const auto h = index::parse_header(f);
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->columns.size(), 5u);
  EXPECT_EQ(h->columns[0].code(), 1u);
  EXPECT_EQ(h->columns[4].code(), 0xFFFFFFFFu);
  EXPECT_EQ(h->price_type_col, std::optional<std::size_t>(1));
  EXPECT_EQ(h->index_byte_len, 0);
  EXPECT_EQ(h->data_byte_len, 3);
  EXPECT_EQ(h->index_offset, 40u);
  EXPECT_EQ(index::data_indices(*h), (std::vector<std::size_t>{0, 2, 3, 4}));
  EXPECT_EQ(h->columns[3].name(), "price_type");
  const auto s = index::slice_sections(f, *h);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->index.size(), 0u);
  EXPECT_EQ(Bytes(s->data.begin(), s->data.end()), (Bytes{0xAA, 0xBB, 0xCC}));

  Bytes no_pt = header({1, 134}, 0, 0);
  const auto h2 = index::parse_header(no_pt);
  ASSERT_TRUE(h2.has_value());
  EXPECT_FALSE(h2->price_type_col.has_value());
  EXPECT_EQ(index::data_indices(*h2), (std::vector<std::size_t>{0, 1}));
}

TEST(FlatFilesLayout, ColumnCountCap) {
  std::vector<std::uint32_t> codes(4096, 1);
  Bytes at_cap;
  put_be32(at_cap, 4096);
  for (auto c : codes) put_be32(at_cap, c);
  put_be64(at_cap, 0);
  put_be64(at_cap, 0);
  const auto h = index::parse_header(at_cap);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->columns.size(), 4096u);
  EXPECT_EQ(h->index_offset, 20u + 4u * 4096u);

  // Over the cap the count alone is refused: no code bytes follow, so a
  // reader that allocated or read first would fail differently.
  for (std::uint32_t count : {4097u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    Bytes f;
    put_be32(f, count);
    const auto r = index::parse_header(f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(tag(r.error()), fmt::format("internal: flatfiles: fmt_count {} out of plausible range", count));
  }
}

TEST(FlatFilesLayout, DamagedHeaders) {
  struct Case {
    const char* name;
    Bytes file;
    std::string error;
  };
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  const Bytes two_cols = header({1, 2}, 0, 0);
  const std::vector<Case> cases = {
      {"three bytes", Bytes{0, 0, 0}, EOF_TAG},
      {"empty", Bytes{}, EOF_TAG},
      {"codes cut short", cut(two_cols, 4 + 4 + 2), EOF_TAG},
      {"index length missing", cut(two_cols, 12), EOF_TAG},
      {"data length cut short", cut(two_cols, 12 + 8 + 7), EOF_TAG},
      {"negative index length", header({}, -1, 0),
       "internal: flatfiles: negative section length(s) \u2014 index=-1, data=0"},
      {"negative data length", header({7}, 5, std::numeric_limits<std::int64_t>::min()),
       "internal: flatfiles: negative section length(s) \u2014 index=5, data=-9223372036854775808"},
      // 24 header bytes, a 28-byte entry, one DATA byte: 53 in all.
      {"one byte short", cut(file_with(stock_entry("A", 20240102, 0, 0), Bytes{0x1D}), 52),
       "internal: flatfiles: blob truncated \u2014 header expected 53 bytes total, got 52"},
      {"data length past end", header({}, 0, 1), "internal: flatfiles: blob truncated \u2014 header expected 21 bytes "
                                                 "total, got 20"},
      {"sum overflows", header({}, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()),
       "internal: flatfiles: header lengths overflow usize (data_start=9223372036854775827, "
       "data_byte_len=9223372036854775807)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walk w = walk(c.file, SecType::STOCK);
    ASSERT_TRUE(w.error.has_value());
    EXPECT_EQ(*w.error, c.error);
    EXPECT_TRUE(w.entries.empty());
  }
}

// What a reader of a file's first bytes needs before parse_header answers,
// and the length the header then declares.
TEST(FlatFilesLayout, HeaderBytesNeededAndDeclaredSize) {
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  Bytes over_cap;
  put_be32(over_cap, 4097);
  const Bytes three = header({1, 2, 3}, 7, 11);  // 32 header bytes
  struct Case {
    const char* name;
    Bytes prefix;
    std::size_t needed;
  };
  const std::vector<Case> cases = {
      {"nothing", Bytes{}, 4},
      {"part of the count", cut(three, 3), 4},
      {"the count", cut(three, 4), 32},
      {"most of the header", cut(three, 31), 32},
      {"the header", three, 32},
      {"no columns", header({}, 0, 0), 20},
      {"a count past the cap", over_cap, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index::header_bytes_needed(c.prefix), c.needed);
    // parse_header answers with exactly that many bytes, and not before.
    if (c.prefix.size() >= c.needed) {
      const auto h = index::parse_header(cut(c.prefix, c.needed));
      EXPECT_TRUE(h.has_value() || tag(h.error()) != EOF_TAG);
    } else {
      const auto h = index::parse_header(c.prefix);
      ASSERT_FALSE(h.has_value());
      EXPECT_EQ(tag(h.error()), EOF_TAG);
    }
  }
  const auto h = index::parse_header(three);
  ASSERT_TRUE(h.has_value());
  const auto size = index::declared_size(*h);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, 32u + 7u + 11u);
  const auto big = index::parse_header(
      header({}, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()));
  ASSERT_TRUE(big.has_value());
  const auto overflow = index::declared_size(*big);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(tag(overflow.error()),
            "internal: flatfiles: header lengths overflow usize (data_start=9223372036854775827, "
            "data_byte_len=9223372036854775807)");
}

TEST(FlatFilesLayout, OffsetOverflowOfHandBuiltHeader) {
  FlatFileHeader h;
  h.index_offset = std::numeric_limits<std::size_t>::max();
  h.index_byte_len = 1;
  const Bytes f(20, 0);
  const auto r = index::slice_sections(f, h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tag(r.error()),
            "internal: flatfiles: header lengths overflow usize (index_offset=18446744073709551615, index_byte_len=1)");
}

TEST(FlatFilesLayout, StockEntriesAndBlocks) {
  Bytes idx;
  put(idx, stock_entry("AAPL", 20240102, 0, 3));
  put(idx, stock_entry("", 20240102, 3, 3));  // empty root, empty block
  put(idx, stock_entry("BRK.B", 20240229, 1, 5));  // overlapping, out of order
  const Bytes data{1, 2, 3, 4, 5};
  const Walk w = walk(file_with(idx, data), SecType::STOCK);
  ASSERT_FALSE(w.error.has_value()) << *w.error;
  EXPECT_EQ(w.entries, (std::vector<IndexEntry>{stock("AAPL", 0, 3), stock("", 3, 3), stock("BRK.B", 1, 5)}));
  EXPECT_EQ(w.block_sizes, (std::vector<std::size_t>{3, 0, 4}));
  // The INDEX layout does not depend on the file: an INDEX request reads the
  // same entries.
  const Walk wi = walk(file_with(idx, data), SecType::INDEX);
  EXPECT_EQ(wi.entries, w.entries);
}

TEST(FlatFilesLayout, OptionEntries) {
  Bytes idx;
  put(idx, option_entry("SPXW", 20241220, 'C', 4750000, 20240102, 0, 2));
  put(idx, option_entry("AAPL", 20240119, 'P', 152500, 20240102, 2, 2));
  put(idx, option_entry("", 20240119, 'P', -1, 20240102, 2, 4));  // the strike is not range-checked
  const Walk w = walk(file_with(idx, Bytes{1, 2, 3, 4}), SecType::OPTION);
  ASSERT_FALSE(w.error.has_value()) << *w.error;
  EXPECT_EQ(w.entries, (std::vector<IndexEntry>{option("SPXW", 20241220, 'C', 4750000, 0, 2),
                                                option("AAPL", 20240119, 'P', 152500, 2, 2),
                                                option("", 20240119, 'P', -1, 2, 4)}));
}

TEST(FlatFilesLayout, LayoutFollowsTheRequestedType) {
  // One OPTION entry read as STOCK: the body is longer than a symbol entry,
  // and its bytes after the root are read as a trading date.
  Bytes idx = option_entry("SPY", 20240119, 'C', 475000, 20240102, 0, 0);
  const Walk as_option = walk(file_with(idx, {}), SecType::OPTION);
  ASSERT_FALSE(as_option.error.has_value());
  ASSERT_EQ(as_option.entries.size(), 1u);
  const Walk as_stock = walk(file_with(idx, {}), SecType::STOCK);
  // The expiration reads as a valid date, then the framing check fails.
  EXPECT_EQ(as_stock.error, "codec: flatfiles INDEX: entry framed 17 bytes but decoded 8");

  // And a STOCK entry read as OPTION runs out of body bytes.
  const Walk stock_as_option = walk(file_with(stock_entry("AAPL", 20240102, 0, 0), {}), SecType::OPTION);
  EXPECT_EQ(stock_as_option.error, EOF_TAG);
}

Bytes option_body_entry(const Bytes& body, std::int64_t s = 0, std::int64_t e = 0) {
  Bytes b;
  put_be16(b, static_cast<std::uint16_t>(body.size()));
  put(b, body);
  put_entry_tail(b, s, e);
  return b;
}

Bytes option_body(std::string_view root, std::int32_t exp, std::uint8_t right, std::int32_t strike,
                  std::int32_t date) {
  Bytes b;
  put_u8(b, static_cast<std::uint8_t>(root.size()));
  put_str(b, root);
  put_be32(b, static_cast<std::uint32_t>(exp));
  put_u8(b, right);
  put_be32(b, static_cast<std::uint32_t>(strike));
  put_be32(b, static_cast<std::uint32_t>(date));
  return b;
}

TEST(FlatFilesLayout, DamagedIndexEntries) {
  struct Case {
    const char* name;
    SecType sec;
    Bytes index;
    std::size_t good;  // entries returned before the error
    std::string error;
  };
  const Bytes good_stock = stock_entry("MSFT", 20240102, 0, 0);
  const Bytes good_option = option_entry("SPY", 20240119, 'C', 475000, 20240102, 0, 0);
  auto with = [](Bytes a, const Bytes& b) {
    put(a, b);
    return a;
  };
  auto cut = [](Bytes b, std::size_t drop) {
    b.resize(b.size() - drop);
    return b;
  };
  Bytes l_too_long;  // n = 5 but L = 200
  put_be16(l_too_long, 5);
  put(l_too_long, Bytes{200, 0x01, 0x34, 0x1A, 0x16});
  put_entry_tail(l_too_long, 0, 0);
  Bytes zero_body;
  put_be16(zero_body, 0);
  put_entry_tail(zero_body, 0, 0);

  const std::vector<Case> cases = {
      {"stray byte after last entry", SecType::STOCK, with(good_stock, Bytes{0x00}), 1, EOF_TAG},
      {"length prefix only", SecType::STOCK, Bytes{0x00, 0x09}, 0, EOF_TAG},
      {"body cut short", SecType::STOCK, cut(good_stock, 20 + 3), 0, EOF_TAG},
      {"reserved cut short", SecType::STOCK, cut(good_stock, 18), 0, EOF_TAG},
      {"offsets cut short", SecType::STOCK, cut(good_stock, 1), 0, EOF_TAG},
      {"zero-length body", SecType::STOCK, zero_body, 0, EOF_TAG},
      {"root longer than body", SecType::STOCK, l_too_long, 0, EOF_TAG},
      {"stock body without date", SecType::STOCK, with(good_stock, stock_entry("AB", 0, 0, 0, 3)), 1, EOF_TAG},
      {"extra body byte", SecType::STOCK, stock_entry("AAPL", 20240102, 0, 0, std::nullopt, Bytes{0x00}), 0,
       "codec: flatfiles INDEX: entry framed 10 bytes but decoded 9"},
      {"non-UTF-8 stock root", SecType::STOCK, stock_entry("A\xFF", 20240102, 0, 0), 0,
       "codec: flatfiles STOCK: non-UTF-8 root bytes [65, 255]"},
      {"non-UTF-8 index root", SecType::INDEX, stock_entry("\xC0\x80", 20240102, 0, 0), 0,
       "codec: flatfiles INDEX: non-UTF-8 root bytes [192, 128]"},
      {"non-UTF-8 option root", SecType::OPTION, option_entry("\xED\xA0\x80", 20240119, 'C', 1, 20240102, 0, 0), 0,
       "codec: flatfiles OPTION: non-UTF-8 root bytes [237, 160, 128]"},
      {"stock 30 Feb of a leap year", SecType::STOCK, stock_entry("AAPL", 20240230, 0, 0), 0,
       "codec: flatfiles STOCK: invalid trading-date YYYYMMDD 20240230"},
      {"index date below 1900", SecType::INDEX, stock_entry("SPX", 18991231, 0, 0), 0,
       "codec: flatfiles INDEX: invalid trading-date YYYYMMDD 18991231"},
      {"stock negative date", SecType::STOCK, stock_entry("AAPL", -20240102, 0, 0), 0,
       "codec: flatfiles STOCK: invalid trading-date YYYYMMDD -20240102"},
      {"lower-case right", SecType::OPTION, option_entry("SPY", 20240119, 'c', 475000, 20240102, 0, 0), 0,
       "codec: flatfiles OPTION: invalid right byte 99 (expected b'C' or b'P')"},
      {"bad expiration", SecType::OPTION, option_entry("SPY", 20230229, 'C', 475000, 20240102, 0, 0), 0,
       "codec: flatfiles OPTION: invalid expiration YYYYMMDD 20230229"},
      {"bad option trading date", SecType::OPTION, option_entry("SPY", 20240119, 'P', 475000, 21010101, 0, 0), 0,
       "codec: flatfiles OPTION: invalid trading-date YYYYMMDD 21010101"},
      {"option body ends after expiration", SecType::OPTION,
       option_body_entry(cut(option_body("SPY", 20240119, 'C', 1, 20240102), 9)), 0, EOF_TAG},
      {"option body ends after right", SecType::OPTION,
       option_body_entry(cut(option_body("SPY", 20240119, 'C', 1, 20240102), 1)), 0, EOF_TAG},
      {"option body one byte long", SecType::OPTION,
       option_body_entry(with(option_body("SPY", 20240119, 'C', 1, 20240102), Bytes{0})), 0,
       "codec: flatfiles INDEX: entry framed 18 bytes but decoded 17"},
      {"option right checked before strike is read", SecType::OPTION,
       option_body_entry(cut(option_body("SPY", 20240119, 'X', 1, 20240102), 8)), 0,
       "codec: flatfiles OPTION: invalid right byte 88 (expected b'C' or b'P')"},
      {"negative start", SecType::STOCK, stock_entry("A", 20240102, -1, 0), 0,
       "codec: flatfiles INDEX: negative block offsets start=-1 end=0"},
      {"negative end", SecType::STOCK, stock_entry("A", 20240102, 0, std::numeric_limits<std::int64_t>::min()), 0,
       "codec: flatfiles INDEX: negative block offsets start=0 end=-9223372036854775808"},
      {"start after end", SecType::STOCK, stock_entry("A", 20240102, 3, 2), 0,
       "codec: flatfiles INDEX: block_start=3 after block_end=2"},
      {"second entry bad", SecType::OPTION,
       with(good_option, option_entry("SPY", 20240119, 'C', 475000, 20240102, 5, 4)), 1,
       "codec: flatfiles INDEX: block_start=5 after block_end=4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walk w = walk(file_with(c.index, Bytes(8, 0)), c.sec);
    ASSERT_TRUE(w.error.has_value()) << "no error";
    EXPECT_EQ(*w.error, c.error);
    EXPECT_EQ(w.entries.size(), c.good);
  }
}

TEST(FlatFilesLayout, FramingFaultEndsTheWalk) {
  Bytes idx = stock_entry("A", 20240102, 0, 0);
  put(idx, Bytes{0x00});
  IndexIter it(idx, SecType::STOCK);
  ASSERT_TRUE(it.next().value().has_value());
  const auto bad = it.next();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(tag(bad.error()), EOF_TAG);
  EXPECT_EQ(it.pos(), idx.size());
  const auto after = it.next();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

TEST(FlatFilesLayout, BlockBounds) {
  struct Case {
    std::int64_t start;
    std::int64_t end;
    std::optional<std::size_t> size;  // nullopt: refused
  };
  const Bytes data{1, 2, 3, 4, 5};
  const Case cases[] = {
      {0, 5, 5}, {5, 5, 0}, {0, 0, 0}, {2, 4, 2}, {0, 6, std::nullopt}, {6, 6, std::nullopt}, {3, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("[{}, {})", c.start, c.end));
    const auto r = index::locate_block(stock("X", c.start, c.end), data);
    if (c.size) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->size(), *c.size);
      if (*c.size > 0) {
        EXPECT_EQ((*r)[0], data[static_cast<std::size_t>(c.start)]);
      }
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(tag(r.error()), fmt::format("internal: flatfiles: INDEX block bounds [{}, {}) escape DATA section "
                                            "(5 bytes)",
                                            c.start, c.end));
    }
  }
  // A negative start of a hand-built entry prints unsigned and is refused.
  const auto neg = index::locate_block(stock("X", -1, 2), data);
  ASSERT_FALSE(neg.has_value());
  EXPECT_EQ(tag(neg.error()),
            "internal: flatfiles: INDEX block bounds [18446744073709551615, 2) escape DATA section (5 bytes)");

  // Through a whole file: an entry one past the DATA section.
  const Walk w = walk(file_with(stock_entry("AAPL", 20240102, 0, 9), Bytes(8, 0)), SecType::STOCK);
  EXPECT_EQ(w.error, "internal: flatfiles: INDEX block bounds [0, 9) escape DATA section (8 bytes)");
}

// The column-code table as published: code, name, role letter
// (i integer, t price type, p price-like). Every other code is unknown.
struct Published {
  std::uint32_t code;
  const char* name;
  char role;
};
constexpr Published PUBLISHED[] = {
    {0, "date", 'i'},           {1, "ms_of_day", 'i'},        {2, "correction", 'i'},
    {4, "price_type", 't'},     {5, "ms_of_day2", 'i'},       {101, "bid_size", 'i'},
    {102, "bid_exchange", 'i'}, {103, "bid", 'p'},            {104, "bid_condition", 'i'},
    {105, "ask_size", 'i'},     {106, "ask_exchange", 'i'},   {107, "ask", 'p'},
    {108, "ask_condition", 'i'}, {111, "midpoint", 'p'},      {112, "vwap", 'p'},
    {113, "qwap", 'p'},         {114, "wap", 'p'},            {121, "open_interest", 'i'},
    {131, "sequence", 'i'},     {132, "size", 'i'},           {133, "condition", 'i'},
    {134, "price", 'p'},        {135, "exchange", 'i'},       {136, "condition_flags", 'i'},
    {137, "price_flags", 'i'},  {138, "volume_type", 'i'},    {139, "records_back", 'i'},
    {141, "volume", 'i'},       {142, "count", 'i'},          {191, "open", 'p'},
    {192, "high", 'p'},         {193, "low", 'p'},            {194, "close", 'p'},
    {195, "net_change", 'p'},   {201, "implied_vol", 'p'},    {202, "bid_implied_vol", 'p'},
    {203, "ask_implied_vol", 'p'}, {204, "underlying_price", 'p'}, {205, "iv_error", 'p'},
    {241, "ext_condition1", 'i'}, {242, "ext_condition2", 'i'}, {243, "ext_condition3", 'i'},
    {244, "ext_condition4", 'i'},
};

TEST(FlatFilesLayout, DataTypeTableMatchesThePublishedOne) {
  using vantrel::flatfiles::datatype::Role;
  std::size_t named = 0;
  std::size_t price_like = 0;
  for (std::uint32_t code = 0; code < 245; ++code) {
    SCOPED_TRACE(code);
    const DataType t = DataType::from_code(code);
    EXPECT_EQ(t.code(), code);
    const Published* p = nullptr;
    for (const Published& row : PUBLISHED) {
      if (row.code == code) p = &row;
    }
    if (p == nullptr) {
      EXPECT_FALSE(t.is_known());
      EXPECT_EQ(t.role(), Role::Unknown);
      EXPECT_EQ(t.name(), fmt::format("unknown_{}", code));
      EXPECT_FALSE(t.is_price_like());
      EXPECT_FALSE(t.is_price_type());
      continue;
    }
    ++named;
    EXPECT_TRUE(t.is_known());
    EXPECT_EQ(t.name(), p->name);
    EXPECT_EQ(t.known_name(), p->name);
    EXPECT_EQ(t.is_price_like(), p->role == 'p');
    EXPECT_EQ(t.is_price_type(), p->role == 't');
    EXPECT_EQ(t.role(), p->role == 'p' ? Role::PriceLike : p->role == 't' ? Role::PriceType : Role::Integer);
    if (p->role == 'p') ++price_like;
  }
  EXPECT_EQ(named, std::size(PUBLISHED));
  EXPECT_EQ(price_like, 17u);
}

TEST(FlatFilesLayout, UnknownCodesKeepTheirCodeAndSignedName) {
  struct Case {
    std::uint32_t code;
    const char* name;
  };
  const Case cases[] = {
      {3, "unknown_3"},           {6, "unknown_6"},     {100, "unknown_100"},
      {109, "unknown_109"},       {110, "unknown_110"}, {245, "unknown_245"},
      {250, "unknown_250"},       {0x7FFFFFFF, "unknown_2147483647"},
      {0x80000000, "unknown_-2147483648"}, {0xFFFFFFFF, "unknown_-1"},
      {0x80000004, "unknown_-2147483644"},  // top bit set: not the price type
  };
  for (const Case& c : cases) {
    const DataType t = DataType::from_code(c.code);
    EXPECT_EQ(t.name(), c.name);
    EXPECT_EQ(t.code(), c.code);
    EXPECT_FALSE(t.is_known());
    EXPECT_FALSE(t.is_price_like());
    EXPECT_FALSE(t.is_price_type());
    EXPECT_TRUE(t.known_name().empty());
  }
  // Unknown kinds compare by their code.
  EXPECT_EQ(DataType::from_code(250), DataType::from_code(250));
  EXPECT_NE(DataType::from_code(250), DataType::from_code(251));
}

}  // namespace

}  // namespace flatfiles_layout_test
