// The generated tick parsers: required columns, blocks of 256 rows, the
// order of the first error, null versus unset, aliases and the contract tail.

#include <gtest/gtest.h>

#include <functional>

#include "korvi/decode/decode_generated.hpp"

namespace vantrel::decode_parse_test {
namespace {

using namespace korvi::decode::cell::decode_generated;
using namespace zelko::types::tick;
using proto::DataTable;

using Cell = std::function<void(DataTable&)>;
Cell num(std::int64_t v) { return [v](DataTable& t) { t.add_number(v); }; }
Cell txt(std::string s) { return [s](DataTable& t) { t.add_text(s); }; }
Cell prc(std::int32_t v, std::int32_t ty) { return [v, ty](DataTable& t) { t.add_price(v, ty); }; }
Cell ts(std::int64_t ms) { return [ms](DataTable& t) { t.add_timestamp(ms); }; }
Cell nul() { return [](DataTable& t) { t.add_null(); }; }
Cell unset() { return [](DataTable& t) { t.add_unset(); }; }

DataTable table(std::vector<std::string> headers, const std::vector<std::vector<Cell>>& rows) {
  DataTable t;
  t.headers = std::move(headers);
  for (const auto& r : rows) {
    t.begin_row();
    for (const auto& c : r) c(t);
  }
  return t;
}

template <class R>
std::string error_of(const std::expected<std::vector<R>, korvi::decode::error::DecodeError>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

// 2024-01-02 14:30 UTC = 09:30 Eastern on 2024-01-02.
constexpr std::int64_t kWinter = 1'704'205'800'000;

TEST(DecodeParse, MissingRequiredColumns) {
  const std::vector<std::vector<Cell>> three = {{num(1), num(2)}, {num(1), num(2)}, {num(1), num(2)}};
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"quote needs bid", error_of(parse_quote_ticks(table({"ms_of_day", "price"}, three))),
       "required column `bid` missing from 3-row DataTable; available headers: ms_of_day,price"},
      {"trade greeks needs price", error_of(parse_trade_greeks_all_ticks(table({"ms_of_day", "delta"}, three))),
       "required column `price` missing from 3-row DataTable; available headers: ms_of_day,delta"},
      {"ms_of_day checked first", error_of(parse_trade_greeks_first_order_ticks(table({"price", "delta"}, three))),
       "required column `ms_of_day` missing from 3-row DataTable; available headers: price,delta"},
      {"greeks need ms_of_day only", error_of(parse_greeks_first_order_ticks(table({"bid", "ask", "delta"}, {{num(1), num(1), num(1)}}))),
       "required column `ms_of_day` missing from 1-row DataTable; available headers: bid,ask,delta"},
      {"case counts", error_of(parse_trade_ticks(table({"ms_of_day", "Price"}, three))),
       "required column `price` missing from 3-row DataTable; available headers: ms_of_day,Price"},
      {"rate needs created", error_of(parse_interest_rate_ticks(table({"date", "rate"}, three))),
       "required column `created` missing from 3-row DataTable; available headers: date,rate"},
      {"rows without headers", error_of(parse_trade_greeks_all_ticks(table({}, {{}}))),
       "required column `ms_of_day` missing from 1-row DataTable; available headers: "},
      {"no rows: no error", error_of(parse_quote_ticks(table({"ms_of_day", "price"}, {}))), "ok"},
      {"nothing at all", error_of(parse_eod_ticks(table({}, {}))), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

DataTable trade_rows(std::size_t n) {
  std::vector<std::vector<Cell>> rows;
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::int64_t>(i);
    rows.push_back({num(k), prc(static_cast<std::int32_t>(10000 + k), 8), num(100 + k), nul(), num(20240105)});
  }
  return table({"ms_of_day", "price", "size", "exchange", "date"}, rows);
}

TEST(DecodeParse, BlockBoundariesFillEveryRow) {
  for (std::size_t n : {0u, 1u, 256u, 257u, 513u}) {
    auto r = parse_trade_ticks(trade_rows(n));
    ASSERT_TRUE(r.has_value()) << n;
    ASSERT_EQ(r->size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const TradeTick& t = (*r)[i];
      ASSERT_EQ(t.ms_of_day, static_cast<std::int32_t>(i)) << n << " row " << i;
      ASSERT_DOUBLE_EQ(t.price, (10000.0 + static_cast<double>(i)) / 100.0);
      ASSERT_EQ(t.size, static_cast<std::int32_t>(100 + i));
      ASSERT_FALSE(t.exchange.has_value());
      ASSERT_EQ(t.date, 20240105);
      ASSERT_EQ(t.right, U'\0');
    }
  }
}

TEST(DecodeParse, FirstErrorOrderIsBlockThenColumnThenRow) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> bad;  // (row, column index)
    std::string want;
  };
  const std::vector<Case> cases = {
      {"earlier block wins over earlier column", {{300, 0}, {10, 1}},
       "column `price` (index 1, row 10): expected Price|Number, got Text"},
      {"row counted over the table", {{300, 0}},
       "column `ms_of_day` (index 0, row 300): expected Number|Timestamp, got Text"},
      // "size" precedes "price" in the record, whatever the header order.
      {"field order within a block", {{3, 1}, {5, 2}},
       "column `size` (index 2, row 5): expected Number|Timestamp, got Text"},
      {"second block position", {{259, 2}}, "column `size` (index 2, row 259): expected Number|Timestamp, got Text"},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<Cell>> rows;
    for (std::size_t i = 0; i < 513; ++i) {
      std::vector<Cell> r = {num(1), prc(1, 10), num(1)};
      for (auto [row, col] : c.bad) {
        if (row == i) r[col] = txt("x");
      }
      rows.push_back(r);
    }
    EXPECT_EQ(error_of(parse_trade_ticks(table({"ms_of_day", "price", "size"}, rows))), c.want) << c.name;
  }
}

TEST(DecodeParse, NullVersusUnsetAndMissingCells) {
  const std::vector<std::string> h = {"ms_of_day", "bid", "ask", "bid_size", "bid_exchange"};
  auto ok = parse_quote_ticks(table(h, {{num(1), prc(1, 10), prc(2, 10), nul(), nul()},
                                        {num(2), prc(1, 10), prc(2, 10), num(5), num(7)}}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0].bid_size, 0);
  EXPECT_FALSE((*ok)[0].bid_exchange.has_value());
  EXPECT_EQ((*ok)[1].bid_size, 5);
  EXPECT_EQ((*ok)[1].bid_exchange, OptionalI32::some(7));

  EXPECT_EQ(error_of(parse_quote_ticks(table(h, {{num(1), prc(1, 10), prc(2, 10), num(1), unset()}}))),
            "column `bid_exchange` (index 4, row 0): expected Number|Timestamp, got Unset");
  EXPECT_EQ(error_of(parse_quote_ticks(table(h, {{num(1), prc(1, 10), prc(2, 10), num(1), num(1)},
                                                 {num(1), prc(1, 10), prc(2, 10)}}))),
            "column 3: missing cell");
  // Columns outside the list, and a short row that reaches none of them.
  auto ignored = parse_trade_ticks(table({"ms_of_day", "price", "symbol"}, {{num(1), prc(1, 10)}}));
  EXPECT_TRUE(ignored.has_value());
}

TEST(DecodeParse, AliasesTailAndDuplicates) {
  // One timestamp column feeds both the time of day and the date.
  auto a = parse_trade_greeks_all_ticks(table({"trade_timestamp", "price"}, {{ts(kWinter), prc(1, 10)}}));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)[0].ms_of_day, 34'200'000);
  EXPECT_EQ((*a)[0].date, 20240102);

  // "created" serves the date, "trade_timestamp" the time of day.
  auto b = parse_trade_greeks_all_ticks(
      table({"created", "trade_timestamp", "price"}, {{num(20240105), ts(kWinter), prc(1, 10)}}));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)[0].date, 20240105);
  EXPECT_EQ((*b)[0].ms_of_day, 34'200'000);

  // A direct match wins over an earlier alias; aliases of other columns.
  auto c = parse_greeks_all_ticks(table({"timestamp", "ms_of_day", "implied_vol", "underlying_timestamp"},
                                        {{ts(kWinter), num(5), prc(25, 2), ts(kWinter)}}));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)[0].ms_of_day, 5);
  EXPECT_EQ((*c)[0].date, 20240102);
  EXPECT_DOUBLE_EQ((*c)[0].implied_volatility, 25e-8);
  EXPECT_EQ((*c)[0].underlying_ms_of_day, 34'200'000);

  // The tail is exact and takes the first of duplicates; "Strike" is not it.
  auto d = parse_quote_ticks(table({"ms_of_day", "bid", "ask", "expiration", "Strike", "right", "right"},
                                    {{num(1), prc(1, 10), prc(1, 10), txt("2024-01-19"), prc(1, 10), txt("P"),
                                      txt("C")}}));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)[0].expiration, 20240119);
  EXPECT_EQ((*d)[0].strike, 0.0);
  EXPECT_EQ((*d)[0].right, U'P');

  // A refused cell under an alias is named by the record's column.
  EXPECT_EQ(error_of(parse_greeks_all_ticks(table({"x", "timestamp"}, {{num(1), txt("t")}}))),
            "column `ms_of_day` (index 1, row 0): expected Number|Timestamp, got Text");
}

TEST(DecodeParse, EndOfDayReaders) {
  auto eod = parse_eod_ticks(table({"created", "bid_size", "date", "volume"},
                                   {{prc(34200000, 7), prc(12, 3), prc(20240105, 9), prc(500, 2)}}));
  ASSERT_TRUE(eod.has_value());
  EXPECT_EQ((*eod)[0].created_ms_of_day, 34200000);
  EXPECT_EQ((*eod)[0].bid_size, 12);
  EXPECT_EQ((*eod)[0].date, 20240105);
  EXPECT_EQ((*eod)[0].volume, 500);
  EXPECT_EQ(error_of(parse_eod_ticks(table({"created", "date"}, {{num(1), txt("2024-01-05")}}))),
            "column `date` (index 1, row 0): expected Number|Price|Timestamp, got Text");
  EXPECT_EQ(error_of(parse_ohlc_ticks(table({"ms_of_day", "open"}, {{prc(1, 10), prc(1, 10)}}))),
            "column `ms_of_day` (index 0, row 0): expected Number|Timestamp, got Price");

  // The greeks end-of-day record uses the general readers.
  auto g = parse_greeks_eod_ticks(table({"ms_of_day", "volume", "date", "bid_exchange"},
                                        {{num(1), prc(12345, 8), txt("2024-01-05"), nul()}}));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)[0].volume, 123);
  EXPECT_EQ((*g)[0].date, 20240105);
  EXPECT_FALSE((*g)[0].bid_exchange.has_value());
  EXPECT_EQ(error_of(parse_greeks_eod_ticks(table({"ms_of_day", "bid_size"}, {{num(1), prc(1, 10)}}))),
            "column `bid_size` (index 1, row 0): expected Number|Timestamp, got Price");
}

TEST(DecodeParse, DecodeTicksRecordsPresence) {
  auto t = decode_ticks<TradeTick>(table({"ms_of_day", "price", "exchange"}, {{num(1), prc(1, 10), num(3)}}));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->rows.size(), 1u);
  EXPECT_EQ(t->presence.columns, (std::vector<std::string>{"ms_of_day", "exchange", "price"}));
}

}  // namespace
}  // namespace vantrel::decode_parse_test
