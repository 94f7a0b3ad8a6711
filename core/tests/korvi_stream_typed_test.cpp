// Typed collection of a response: chunks folded into tick records as they
// arrive must give what one parse of the merged table gives, keep the
// first-chunk header rule, end on the first error, and record the root
// column of every collected row.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decode_test_util.hpp"
#include "error_conversions.hpp"
#include "grpc_test_support.hpp"
#include "korvi/decode/decode_generated.hpp"
#include "korvi/stream.hpp"

namespace vantrel::korvi_stream_typed_test {
namespace {

using namespace decode_test;
namespace stream = korvi::stream;
namespace tick = zelko::types::tick;
using CE = grpc::channel::ChannelError;
using Headers = std::vector<std::string>;
using korvi::shard::RootColumn;
using Opt = std::optional<std::string>;

template <class T>
using Parser = korvi::decode::cell::decode_generated::TickParser<T>;

// One chunk: its header list (maybe empty) and its rows as wire cells.
struct ChunkShape {
  Headers headers;
  std::vector<std::vector<Bytes>> rows;
  bool zstd = false;
};

// Appended in place: a chunk of tens of thousands of rows is built in time
// linear in its size.
Bytes table_bytes(const ChunkShape& shape) {
  const auto append = [](Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); };
  Bytes out;
  for (const auto& h : shape.headers) append(out, header(h));
  Bytes body;
  for (const auto& r : shape.rows) {
    body.clear();
    for (const auto& c : r) append(body, ld(1, c));
    append(out, ld(2, body));
  }
  return out;
}

proto::ResponseData make_chunk(const ChunkShape& shape) {
  proto::ResponseData r;
  Bytes payload = table_bytes(shape);
  r.original_size = static_cast<std::int32_t>(payload.size());
  if (shape.zstd) {
    r.compressed_data = zstd_compress(payload);
    r.compression_description = proto::CompressionDescription{1, 3};
  } else {
    r.compressed_data = std::move(payload);
  }
  return r;
}

std::vector<stream::ChunkItem> items_of(const std::vector<ChunkShape>& shapes) {
  std::vector<stream::ChunkItem> items;
  for (const auto& s : shapes) items.emplace_back(make_chunk(s));
  return items;
}

template <class T>
std::expected<korvi::shard::TypedBand<T>, error::Error> collect_typed(std::vector<stream::ChunkItem> items,
                                                                      bool& rows_received) {
  return test::block_on(stream::collect_stream_typed<T>(stream::MemorySource(std::move(items)), rows_received));
}

// The reference: the merged table of the same chunks, parsed once.
template <class T>
std::pair<Headers, std::vector<T>> merged_then_parsed(const std::vector<ChunkShape>& shapes) {
  auto merged = test::block_on(stream::collect_stream_table(stream::MemorySource(items_of(shapes))));
  EXPECT_TRUE(merged.has_value()) << merged.error().to_string();
  if (!merged) return {};
  auto rows = Parser<T>::parse(*merged);
  EXPECT_TRUE(rows.has_value());
  if (!rows) return {};
  return {merged->headers, std::move(*rows)};
}

// The error one parse of the merged table gives.
template <class T>
error::Error merged_parse_error(const std::vector<ChunkShape>& shapes) {
  auto merged = test::block_on(stream::collect_stream_table(stream::MemorySource(items_of(shapes))));
  EXPECT_TRUE(merged.has_value());
  if (!merged) return merged.error();
  auto rows = Parser<T>::parse(*merged);
  EXPECT_FALSE(rows.has_value());
  if (rows) return error::Error::config_internal("the merged table parsed");
  return error::from(std::move(rows.error()));
}

// A trade row: ms_of_day, price, size, root.
std::vector<Bytes> trade(std::int64_t ms, std::int32_t px, std::int64_t size, std::string_view root) {
  return {number(ms), price(px, 8), number(size), text(root)};
}
const Headers TRADE_H = {"ms_of_day", "price", "size", "root"};

// An OHLC row: ms_of_day, open, close, volume, symbol.
std::vector<Bytes> bar(std::int64_t ms, std::int32_t open, std::int32_t close, std::int64_t volume,
                       std::string_view symbol) {
  return {number(ms), price(open, 8), price(close, 8), number(volume), text(symbol)};
}
const Headers OHLC_H = {"ms_of_day", "open", "close", "volume", "symbol"};

struct FoldCase {
  std::string name;
  std::vector<ChunkShape> chunks;
  std::size_t rows;
  RootColumn::State root;
};

template <class T>
void check_fold_equals_merged_parse(const std::vector<FoldCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool received = false;
    auto band = collect_typed<T>(items_of(c.chunks), received);
    ASSERT_TRUE(band.has_value()) << band.error().to_string();
    auto [headers, rows] = merged_then_parsed<T>(c.chunks);
    EXPECT_EQ(band->headers, headers);
    EXPECT_EQ(band->rows, rows);
    EXPECT_EQ(band->rows.size(), c.rows);
    EXPECT_EQ(received, c.rows != 0);
    EXPECT_EQ(band->root.state(), c.root);
  }
}

TEST(KorviStreamTyped, TradeFoldEqualsOneParseOfTheMergedTable) {
  const std::vector<FoldCase> cases = {
      {"no_chunks", {}, 0, RootColumn::Unseen{}},
      {"one_chunk", {{TRADE_H, {trade(1, 100, 5, "SPY"), trade(2, 101, 6, "SPY")}}}, 2, RootColumn::Uniform{"SPY"}},
      {"headers_only_then_headerless_rows",
       {{TRADE_H, {}}, {{}, {trade(1, 100, 5, "SPY")}}, {{}, {trade(2, 102, 7, "SPY"), trade(3, 103, 8, "SPY")}}},
       3,
       RootColumn::Uniform{"SPY"}},
      {"repeated_headers_and_zstd",
       {{TRADE_H, {trade(1, 100, 5, "SPY")}}, {TRADE_H, {trade(2, 101, 1, "QQQ")}, true}, {{}, {}}},
       2,
       RootColumn::PerRow{{Opt("SPY"), Opt("QQQ")}}},
      {"rows_before_any_headers_read_with_later_ones",
       {{{}, {trade(1, 100, 5, "SPY")}}, {TRADE_H, {trade(2, 101, 6, "SPY")}}, {{}, {trade(3, 102, 7, "QQQ")}}},
       3,
       RootColumn::PerRow{{Opt("SPY"), Opt("SPY"), Opt("QQQ")}}},
      {"row_less_chunks_before_any_headers",
       {{{}, {}}, {TRADE_H, {trade(9, 90, 1, "IWM")}}},
       1,
       RootColumn::Uniform{"IWM"}},
      {"many_rows_across_blocks",
       [] {
         std::vector<ChunkShape> chunks{{TRADE_H, {}}};
         for (int c = 0; c < 3; ++c) {
           ChunkShape s{{}, {}};
           for (int r = 0; r < 300; ++r) s.rows.push_back(trade(c * 300 + r, 1000 + r, r, "SPY"));
           chunks.push_back(std::move(s));
         }
         return chunks;
       }(),
       900,
       RootColumn::Uniform{"SPY"}},
  };
  check_fold_equals_merged_parse<tick::TradeTick>(cases);
}

TEST(KorviStreamTyped, OhlcFoldEqualsOneParseOfTheMergedTable) {
  const std::vector<FoldCase> cases = {
      {"symbol_column_serves_as_root",
       {{OHLC_H, {bar(1, 10, 11, 100, "AAPL")}}, {{}, {bar(2, 11, 12, 200, "AAPL")}}},
       2,
       RootColumn::Uniform{"AAPL"}},
      {"symbol_changes_mid_band",
       {{OHLC_H, {bar(1, 10, 11, 100, "AAPL"), bar(2, 10, 11, 100, "AAPL")}}, {{}, {bar(3, 11, 12, 200, "MSFT")}}},
       3,
       RootColumn::PerRow{{Opt("AAPL"), Opt("AAPL"), Opt("MSFT")}}},
  };
  check_fold_equals_merged_parse<tick::OhlcTick>(cases);
}

// A trade row without a root column: every cell compact.
std::vector<Bytes> plain_trade(std::int64_t ms, std::int32_t px, std::int64_t size) {
  return {number(ms), price(px, 8), number(size)};
}
const Headers PLAIN_H = {"ms_of_day", "price", "size"};

// Chunks whose payloads are read straight into records, or leave that read
// part way (a long or negative cell, a text cell, a header after a row, a
// failing cell, drift), give what one parse of the merged table gives: the
// same rows, or the same error.
TEST(KorviStreamTyped, CompactPayloadsFoldAsOneParseOfTheMergedTable) {
  std::vector<std::vector<Bytes>> many;  // rows over several parts of records
  for (int r = 0; r < 70'000; ++r) many.push_back(plain_trade(r, 1000 + r % 977, r % 300));
  const Headers DATED_H = {"ms_of_day", "price", "date"};
  // Dated rows enough for a chunk folded in pieces (of 4096 rows), the date
  // of row `zero` the Number 0.
  const auto dated_in_pieces = [&](std::size_t zero) {
    ChunkShape s{DATED_H, {}};
    for (std::size_t r = 0; r < 14'000; ++r) {
      s.rows.push_back({number(static_cast<std::int64_t>(r)), price(5, 8), number(r == zero ? 0 : 20240105)});
    }
    EXPECT_GE(table_bytes(s).size(), stream::detail::FOLD_IN_PIECES_MIN_BYTES);
    return std::vector<ChunkShape>{s};
  };
  const Bytes late_header = cat({header("ms_of_day"), row({number(1), price(5, 8), number(2)}), header("price")});
  struct Case {
    std::string name;
    std::vector<ChunkShape> chunks;
  };
  const std::vector<Case> cases = {
      {"one_chunk", {{PLAIN_H, {plain_trade(1, 100, 5), plain_trade(2, 101, 6)}}}},
      {"headers_alone_then_rows", {{PLAIN_H, {}}, {{}, {plain_trade(1, 100, 5)}}, {{}, {}}}},
      {"many_rows_zstd", {{PLAIN_H, many, true}, {{}, {plain_trade(9, 9, 9)}}}},
      {"null_and_odd_cells",
       {{PLAIN_H,
         {{number(1), null_cell(), number(7)},
          {number(2), ld(3, cat({vfield(2, 8), vfield(1, 55)})), null_cell()},
          {number(3), ld(3, {}), number(1)}}}}},
      {"long_and_negative_numbers", {{PLAIN_H, {plain_trade(1, 5, 1), {number(2), price(5, 8), number(-1)}}}}},
      {"number_too_large_for_the_field", {{PLAIN_H, {plain_trade(1, 5, 1), {number(2), price(5, 8), number(1LL << 40)}}}}},
      {"numbers_of_every_length_and_overlong_ones",
       [] {
         ChunkShape s{PLAIN_H, {}};
         for (const std::int64_t v : {0LL, 127LL, 128LL, 16'383LL, 16'384LL, 1LL << 21, 1LL << 28, 2'147'483'647LL}) {
           s.rows.push_back({number(v), price(5, 8), number(v)});
         }
         s.rows.push_back({Bytes{0x10, 0x80, 0x80, 0x00}, price(5, 8), Bytes{0x10, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00}});
         return std::vector<ChunkShape>{s};
       }()},
      {"prices_of_every_length",
       [] {
         ChunkShape s{PLAIN_H, {}};
         for (const std::int32_t v : {0, 1, 127, 128, 16'384, 2'000'000'000, -1, -2'000'000'000}) {
           for (const std::int32_t type : {0, 1, 8, 10, 19}) s.rows.push_back({number(1), price(v, type), number(2)});
         }
         return std::vector<ChunkShape>{s};
       }()},
      {"price_type_one_past_the_last", {{PLAIN_H, {plain_trade(1, 5, 1), {number(2), price(5, 20), number(3)}}}}},
      {"number_one_past_the_field", {{PLAIN_H, {plain_trade(1, 5, 1), {number(2), price(5, 8), number(1LL << 31)}}}}},
      {"eight_byte_number", {{PLAIN_H, {plain_trade(1, 5, 1), {number(2), price(5, 8), number(1LL << 55)}}}}},
      {"nine_byte_number", {{PLAIN_H, {plain_trade(1, 5, 1), {number(2), price(5, 8), number(1LL << 56)}}}}},
      {"text_cell_in_a_later_chunk", {{PLAIN_H, {plain_trade(1, 5, 1)}}, {{}, {{number(2), text("x"), number(3)}}}}},
      {"short_row", {{PLAIN_H, {plain_trade(1, 5, 1), {number(2)}}}}},
      {"timestamp_cell", {{PLAIN_H, {{timestamp(1'700'000'000'000), price(5, 8), number(3)}}}}},
      {"bad_price_type", {{PLAIN_H, {plain_trade(1, 5, 1)}}, {{}, {{number(2), price(5, 40), number(3)}}}}},
      {"rows_before_headers", {{{}, {plain_trade(1, 5, 1)}}, {PLAIN_H, {plain_trade(2, 6, 2)}}}},
      {"missing_required_column", {{{"ms_of_day", "size"}, {{number(1), number(2)}}}}},
      // Each way a cell reaches its field, by the column it sits under.
      {"optional_fields_null_or_set",
       {{{"ms_of_day", "ext_condition1", "condition", "price", "exchange"},
         {{number(1), number(255), null_cell(), price(5, 8), number(57)},
          {number(2), null_cell(), number(0), price(6, 8), null_cell()}}}}},
      {"price_as_number_or_null", {{PLAIN_H, {{number(1), number(42), number(3)}, {number(2), null_cell(), number(3)}}}}},
      {"dates_repeat_then_change",
       {{{"ms_of_day", "price", "date"},
         {{number(1), price(5, 8), number(20240105)},
          {number(2), price(5, 8), number(20240105)},
          {number(3), price(5, 8), number(20240108)},
          {number(4), price(5, 8), null_cell()}}}}},
      {"invalid_date_after_a_valid_one",
       {{{"ms_of_day", "price", "date"},
         {{number(1), price(5, 8), number(20240105)}, {number(2), price(5, 8), number(20241399)}}}}},
      {"invalid_date_below_a_valid_one",
       {{DATED_H, {{number(1), price(5, 8), number(20240105)}, {number(2), price(5, 8), number(20231399)}}}}},
      // No date has been accepted before the first: it is read like any other.
      {"first_date_zero", {{DATED_H, {{number(1), price(5, 8), number(0)}, {number(2), price(5, 8), number(0)}}}}},
      {"first_date_zero_in_pieces", dated_in_pieces(0)},
      {"date_zero_first_in_a_later_piece", dated_in_pieces(4096)},
      {"one_header_feeds_two_fields", {{{"timestamp", "price"}, {{number(20240105), price(5, 8)}}}}},
      {"one_header_feeds_two_fields_and_one_refuses", {{{"timestamp", "price"}, {{number(5), price(5, 8)}}}}},
      {"cells_under_headers_no_field_reads",
       {{{"ms_of_day", "unknown", "price", "extra"},
         {{number(1), number(9), price(5, 8), number(9)}, {number(2), null_cell(), price(6, 8)}}}}},
      {"a_row_of_many_cells",
       [] {
         Headers h = PLAIN_H;
         std::vector<Bytes> r = plain_trade(1, 5, 1);
         for (int i = 0; i < 80; ++i) {
           h.push_back("pad" + std::to_string(i));
           r.push_back(number(i));
         }
         return std::vector<ChunkShape>{{h, {r, plain_trade(2, 6, 2)}}};
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool received = false;
    auto band = collect_typed<tick::TradeTick>(items_of(c.chunks), received);
    auto merged = test::block_on(stream::collect_stream_table(stream::MemorySource(items_of(c.chunks))));
    ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    auto rows = Parser<tick::TradeTick>::parse(*merged);
    // Every case is told, not only the first that differs.
    EXPECT_EQ(band.has_value(), rows.has_value())
        << (band ? std::string("the typed read gave rows") : band.error().to_string());
    if (band.has_value() != rows.has_value()) continue;
    if (rows) {
      EXPECT_EQ(band->headers, merged->headers);
      EXPECT_EQ(band->rows, *rows);
    } else {
      EXPECT_EQ(band.error().to_string(), error::from(std::move(rows.error())).to_string());
    }
  }
  // A header after a row is read by the general decoder, whatever the
  // compact read saw before it.
  {
    proto::ResponseData r;
    r.compressed_data = late_header;
    r.original_size = static_cast<std::int32_t>(late_header.size());
    std::vector<stream::ChunkItem> items;
    items.emplace_back(r);
    bool received = false;
    auto band = collect_typed<tick::TradeTick>(std::move(items), received);
    auto table = proto::decode_data_table(late_header);
    ASSERT_TRUE(table.has_value());
    auto rows = Parser<tick::TradeTick>::parse(*table);
    ASSERT_TRUE(band.has_value() && rows.has_value());
    EXPECT_EQ(band->headers, table->headers);
    EXPECT_EQ(band->rows, *rows);
  }
}

TEST(KorviStreamTyped, RootIndexLookup) {
  struct Case {
    std::string name;
    Headers headers;
    std::optional<std::size_t> root_index;
    RootColumn::State root;
  };
  // The root cell sits at position 3 of every row, whatever the headers say.
  const std::vector<Case> cases = {
      {"root", {"ms_of_day", "price", "size", "root"}, 3, RootColumn::Uniform{"SPY"}},
      {"symbol_without_root", {"ms_of_day", "price", "size", "symbol"}, 3, RootColumn::Uniform{"SPY"}},
      {"root_wins_over_earlier_symbol", {"symbol", "price", "ms_of_day", "root"}, 3, RootColumn::Uniform{"SPY"}},
      {"neither", {"ms_of_day", "price", "size", "ticker"}, std::nullopt, RootColumn::Unseen{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> row0 = {number(1), price(100, 8), number(2), text("SPY")};
    if (c.name == "root_wins_over_earlier_symbol") row0 = {text("X"), price(100, 8), number(1), text("SPY")};
    auto table = korvi::decode::transport::decode_data_table_with_max(make_chunk({c.headers, {row0, row0}}),
                                                                      korvi::decode::transport::DEFAULT_MAX_MESSAGE_SIZE);
    ASSERT_TRUE(table.has_value());
    stream::TypedCollect<tick::TradeTick> collect;
    ASSERT_TRUE(collect.fold_chunk(std::move(*table)).has_value());
    EXPECT_EQ(collect.root_index(), c.root_index);
    EXPECT_EQ(collect.chunks_folded(), 1u);
    EXPECT_EQ(collect.rows_collected(), 2u);
    EXPECT_EQ(collect.root().state(), c.root);
  }
}

struct ErrorCase {
  std::string name;
  std::vector<stream::ChunkItem> items;
  error::Error expected;
  bool received;
};

// Each case's collection fails with its expected error, after receiving
// rows or not as the case says.
void expect_errors(std::vector<ErrorCase>& cases) {
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool received = false;
    auto band = collect_typed<tick::TradeTick>(std::move(c.items), received);
    ASSERT_FALSE(band.has_value());
    EXPECT_EQ(band.error().to_string(), c.expected.to_string());
    EXPECT_EQ(received, c.received);
  }
}

TEST(KorviStreamTyped, FirstErrorEndsTheCollection) {
  const Headers other = {"ms_of_day", "price", "root"};
  const CE deadline{CE::Deadline{1500}};

  std::vector<ErrorCase> cases;
  {
    // Drift in the third chunk: position 2, headerless chunks counted.
    auto items = items_of({{TRADE_H, {trade(1, 100, 5, "SPY")}}, {{}, {}}, {other, {}}});
    cases.push_back({"drift_in_third_chunk", std::move(items), stream::header_drift_error(2, TRADE_H, other), true});
  }
  {
    auto items = items_of({{TRADE_H, {trade(1, 100, 5, "SPY")}}});
    items.emplace_back(std::unexpected(deadline));
    items.emplace_back(make_chunk({{}, {trade(2, 100, 5, "SPY")}}));
    cases.push_back({"stream_error_after_rows", std::move(items), error::from(CE(deadline)), true});
  }
  {
    std::vector<stream::ChunkItem> items;
    items.emplace_back(std::unexpected(deadline));
    cases.push_back({"stream_error_first", std::move(items), error::from(CE(deadline)), false});
  }
  {
    // A later chunk whose price cell is text: the row is numbered over the
    // whole response.
    const std::vector<ChunkShape> shapes = {{TRADE_H, {trade(1, 100, 5, "SPY")}},
                                            {{}, {{number(2), text("oops"), number(1), text("SPY")}}}};
    cases.push_back({"parse_error_in_later_chunk", items_of(shapes), merged_parse_error<tick::TradeTick>(shapes), true});
  }
  {
    // One block spans both chunks: the failing column that comes first in
    // field order (ms_of_day, in the second chunk) wins over the earlier row.
    const std::vector<ChunkShape> shapes = {
        {TRADE_H, {trade(1, 100, 5, "SPY"), {number(2), text("bad price"), number(1), text("SPY")}}},
        {{}, {{text("bad time"), price(1, 8), number(1), text("SPY")}}}};
    cases.push_back({"block_spans_chunks", items_of(shapes), merged_parse_error<tick::TradeTick>(shapes), false});
  }
  {
    // Different blocks: the earlier block wins whatever the columns.
    std::vector<ChunkShape> shapes = {{TRADE_H, {}}, {{}, {}}};
    for (int r = 0; r < 256; ++r) shapes[0].rows.push_back(trade(r, 100, 1, "SPY"));
    shapes[0].rows[10] = {number(10), text("bad price"), number(1), text("SPY")};
    shapes[1].rows.push_back({text("bad time"), price(1, 8), number(1), text("SPY")});
    cases.push_back({"earlier_block_wins", items_of(shapes), merged_parse_error<tick::TradeTick>(shapes), false});
  }
  {
    // A missing required column reports the rows of the whole response.
    const Headers no_price = {"ms_of_day", "size", "root"};
    const std::vector<ChunkShape> shapes = {{no_price, {{number(1), number(1), text("A")}}},
                                            {{}, {{number(2), number(1), text("A")}, {number(3), number(1), text("A")}}}};
    auto expected = merged_parse_error<tick::TradeTick>(shapes);
    EXPECT_NE(expected.to_string().find("3-row DataTable"), std::string::npos) << expected.to_string();
    cases.push_back({"missing_required_counts_all_rows", items_of(shapes), std::move(expected), false});
  }
  {
    // A parse failure is reported only after a clean end: a later stream
    // error or drift wins, as it would have stopped the merge first.
    auto items = items_of({{TRADE_H, {{number(2), text("oops"), number(1), text("SPY")}}}});
    items.emplace_back(std::unexpected(deadline));
    cases.push_back({"stream_error_after_parse_failure", std::move(items), error::from(CE(deadline)), false});
    auto drift = items_of({{TRADE_H, {{number(2), text("oops"), number(1), text("SPY")}}}, {other, {}}});
    cases.push_back(
        {"drift_after_parse_failure", std::move(drift), stream::header_drift_error(1, TRADE_H, other), false});
  }
  {
    // Rows before any header list: the parser refuses the empty list.
    const std::vector<ChunkShape> shapes = {{{}, {trade(1, 100, 5, "SPY"), trade(2, 100, 5, "SPY")}}, {{}, {}}};
    cases.push_back(
        {"rows_without_headers", items_of(shapes), merged_parse_error<tick::TradeTick>(shapes), false});
  }
  {
    proto::ResponseData garbage;
    garbage.compressed_data = {0xff, 0xff, 0xff};
    garbage.compression_description = proto::CompressionDescription{1, 3};
    auto decoded = stream::decode_chunk(garbage, korvi::decode::transport::DEFAULT_MAX_MESSAGE_SIZE);
    ASSERT_FALSE(decoded.has_value());
    std::vector<stream::ChunkItem> items = items_of({{TRADE_H, {trade(1, 100, 5, "SPY")}}});
    items.emplace_back(std::move(garbage));
    cases.push_back({"bad_payload", std::move(items), decoded.error(), true});
  }

  expect_errors(cases);
}

// Chunks large enough that each one's fold runs on a worker while the next
// is read and decompressed: the rows, their order and the error that ends a
// run must be those of folding the chunks one after the other.
ChunkShape large_chunk(int first, bool zstd, bool with_root) {
  ChunkShape s{with_root ? TRADE_H : Headers{"ms_of_day", "price", "size"}, {}, zstd};
  for (int r = 0; r < 16'000; ++r) {
    auto row = trade(first + r, 1000 + r % 977, r % 31, r % 5000 == 0 ? "QQQ" : "SPY");
    if (!with_root) row.pop_back();
    s.rows.push_back(std::move(row));
  }
  return s;
}

TEST(KorviStreamTyped, LargeChunksFoldInOrderAsOneAfterTheOther) {
  ASSERT_GE(table_bytes(large_chunk(0, false, false)).size(), stream::detail::FOLD_ON_WORKER_MIN_BYTES);
  ASSERT_GE(table_bytes(large_chunk(0, false, false)).size(), stream::detail::FOLD_IN_PIECES_MIN_BYTES);
  for (const bool with_root : {false, true}) {
    SCOPED_TRACE(with_root ? "general_decode" : "compact_cells");
    std::vector<ChunkShape> shapes;
    for (int c = 0; c < 6; ++c) {
      shapes.push_back(large_chunk(c * 16'000, c % 2 == 1, with_root));
      if (c > 0) shapes.back().headers.clear();
      // A small chunk between large ones folds inline, after the one before.
      if (c == 2) shapes.push_back({{}, {}});
    }
    bool received = false;
    auto band = collect_typed<tick::TradeTick>(items_of(shapes), received);
    ASSERT_TRUE(band.has_value()) << band.error().to_string();
    auto [headers, rows] = merged_then_parsed<tick::TradeTick>(shapes);
    EXPECT_EQ(band->headers, headers);
    EXPECT_EQ(band->rows.size(), 96'000u);
    EXPECT_TRUE(band->rows == rows);
    EXPECT_TRUE(received);
  }

  // A large compact chunk is converted in pieces: a row that the compact
  // read refuses, in any piece, leaves the whole chunk to the general
  // decoder, which parses it (a negative size) or names the row (a text
  // price) as one parse of the merged table would.
  const std::pair<std::size_t, bool> refusals[] = {{7, false}, {8'191, true}, {15'999, false}};
  for (const auto& [row, text_price] : refusals) {
    SCOPED_TRACE(::testing::Message() << "refused row " << row << (text_price ? ", text price" : ", negative size"));
    std::vector<ChunkShape> shapes = {large_chunk(0, true, false), large_chunk(16'000, false, false)};
    shapes[1].headers.clear();
    auto& cells = shapes[1].rows[row];
    if (text_price) {
      cells[1] = text("oops");
    } else {
      cells[2] = number(-1);
    }
    bool received = false;
    auto band = collect_typed<tick::TradeTick>(items_of(shapes), received);
    auto merged = test::block_on(stream::collect_stream_table(stream::MemorySource(items_of(shapes))));
    ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    auto rows = Parser<tick::TradeTick>::parse(*merged);
    ASSERT_EQ(rows.has_value(), !text_price);
    ASSERT_EQ(band.has_value(), rows.has_value());
    if (rows) {
      EXPECT_EQ(band->rows.size(), 32'000u);
      EXPECT_TRUE(band->rows == *rows);
      EXPECT_EQ(band->rows[16'000 + row].size, -1);
    } else {
      EXPECT_EQ(band.error().to_string(), error::from(std::move(rows.error())).to_string());
    }
  }

  const Headers other = {"ms_of_day", "price", "root"};
  const CE deadline{CE::Deadline{1500}};
  proto::ResponseData garbage;
  garbage.compressed_data = {0xff, 0xff, 0xff};
  garbage.compression_description = proto::CompressionDescription{1, 3};
  const error::Error bad_payload =
      stream::decode_chunk(garbage, korvi::decode::transport::DEFAULT_MAX_MESSAGE_SIZE).error();
  std::vector<ErrorCase> cases;
  {
    // The drift of a large chunk folded on a worker wins over the bad
    // payload read behind it.
    auto items = items_of({large_chunk(0, true, true), large_chunk(1, false, true)});
    ChunkShape drifted = large_chunk(2, true, true);
    drifted.headers = other;
    for (auto& row : drifted.rows) row.erase(row.begin() + 2);
    items.emplace_back(make_chunk(drifted));
    items.emplace_back(garbage);
    cases.push_back({"drift_before_bad_payload", std::move(items), stream::header_drift_error(2, TRADE_H, other),
                     true});
  }
  {
    auto items = items_of({large_chunk(0, true, false), large_chunk(1, true, false)});
    items.emplace_back(std::unexpected(deadline));
    cases.push_back({"stream_error_after_large_chunks", std::move(items), error::from(CE(deadline)), true});
  }
  {
    auto items = items_of({large_chunk(0, false, false)});
    items.emplace_back(garbage);
    items.emplace_back(make_chunk(large_chunk(1, false, false)));
    cases.push_back({"bad_payload_after_large_chunk", std::move(items), bad_payload, true});
  }
  {
    // A parse failure in a large chunk still waits for a clean end: the
    // stream error behind it wins.
    std::vector<ChunkShape> shapes = {large_chunk(0, true, true), large_chunk(1, false, true)};
    shapes[1].headers.clear();
    shapes[1].rows[7][1] = text("oops");
    auto items = items_of(shapes);
    items.emplace_back(std::unexpected(deadline));
    cases.push_back({"stream_error_after_parse_failure", std::move(items), error::from(CE(deadline)), true});
    cases.push_back({"parse_failure_in_large_chunk", items_of(shapes), merged_parse_error<tick::TradeTick>(shapes),
                     true});
  }
  expect_errors(cases);
}

// A source that yields its chunks and then never ends: the run is stopped
// from outside while the last chunk's fold may still be queued or running.
class EndlessSource {
 public:
  explicit EndlessSource(std::vector<stream::ChunkItem> items) : items_(std::move(items)) {}
  asio::awaitable<std::optional<stream::ChunkItem>> next() {
    if (position_ < items_.size()) co_return std::move(items_[position_++]);
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
    co_return std::nullopt;
  }
  std::size_t max_message_size() const noexcept { return korvi::decode::transport::DEFAULT_MAX_MESSAGE_SIZE; }

 private:
  std::vector<stream::ChunkItem> items_;
  std::size_t position_ = 0;
};

TEST(KorviStreamTyped, StoppedWhileAFoldIsOnAWorker) {
  for (std::size_t chunks : {1u, 2u, 5u}) {
    SCOPED_TRACE(chunks);
    std::vector<ChunkShape> shapes;
    for (std::size_t c = 0; c < chunks; ++c) {
      shapes.push_back(large_chunk(static_cast<int>(c), c % 2 == 0, false));
      if (c > 0) shapes.back().headers.clear();
    }
    bool received = false;
    auto run = stream::collect_stream_typed<tick::TradeTick>(EndlessSource(items_of(shapes)), received);
    auto stopped = test::block_on_within(std::move(run), std::chrono::milliseconds(50));
    EXPECT_FALSE(stopped.has_value()) << (stopped && !*stopped ? stopped->error().to_string() : "");
  }
}

TEST(KorviStreamTyped, DriftLeavesTheAccumulatorAsItWas) {
  auto decode = [](const ChunkShape& s) {
    return *korvi::decode::transport::decode_data_table_with_max(make_chunk(s),
                                                                 korvi::decode::transport::DEFAULT_MAX_MESSAGE_SIZE);
  };
  stream::TypedCollect<tick::TradeTick> collect;
  ASSERT_TRUE(collect.fold_chunk(decode({TRADE_H, {trade(1, 100, 5, "SPY")}})).has_value());
  const Headers other = {"ms_of_day", "price"};
  auto drifted = collect.fold_chunk(decode({other, {{number(2), price(1, 8)}}}));
  ASSERT_FALSE(drifted.has_value());
  EXPECT_EQ(drifted.error().to_string(), stream::header_drift_error(1, TRADE_H, other).to_string());
  EXPECT_EQ(collect.chunks_folded(), 1u);
  EXPECT_EQ(collect.headers(), TRADE_H);
  EXPECT_EQ(collect.rows_collected(), 1u);
  EXPECT_EQ(collect.root().state(), RootColumn::State(RootColumn::Uniform{"SPY"}));
}

TEST(KorviStreamTyped, ChunkColumns) {
  struct Case {
    std::string name;
    ChunkShape chunk;
    std::optional<std::string> common;
    std::optional<std::vector<std::string>> symbols;
  };
  const std::vector<Case> cases = {
      {"shared_root", {TRADE_H, {trade(1, 1, 1, "x"), trade(2, 1, 1, "x")}}, "x", std::nullopt},
      {"row_less_with_root", {TRADE_H, {}}, "", std::nullopt},
      {"differing_roots", {TRADE_H, {trade(1, 1, 1, "x"), trade(2, 1, 1, "x"), trade(3, 1, 1, "y")}}, std::nullopt,
       std::vector<std::string>{"x", "x", "y"}},
      {"no_root_column", {{"ms_of_day", "price"}, {{number(1), price(1, 8)}}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = korvi::decode::transport::decode_data_table_with_max(make_chunk(c.chunk),
                                                                      korvi::decode::transport::DEFAULT_MAX_MESSAGE_SIZE);
    ASSERT_TRUE(table.has_value());
    const auto views = korvi::decode::headers::header_views(table->headers);
    const columns::ColumnPresence base = columns::WireColumns<tick::TradeTick>::present_columns(views);
    const columns::ColumnPresence got = stream::chunk_columns<tick::TradeTick>(*table);
    EXPECT_EQ(got.columns, base.columns);
    EXPECT_EQ(got.common_symbol, c.common);
    EXPECT_EQ(got.symbols, c.symbols);
  }
}

}  // namespace
}  // namespace vantrel::korvi_stream_typed_test
