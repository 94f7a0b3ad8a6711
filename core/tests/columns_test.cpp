#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "columns.hpp"
#include "korvi/decode/headers.hpp"
#include "observability/log.hpp"

namespace columns_test {

using namespace vantrel;
using namespace vantrel::zelko::types::tick;
using columns::ColumnPresence;
using columns::WireColumns;

namespace {

using Names = std::vector<std::string>;

template <class T>
Names present(std::initializer_list<std::string_view> headers) {
  std::vector<std::string_view> h(headers);
  return WireColumns<T>::present_columns(h).columns;
}

}  // namespace

TEST(TickRecords, FieldCountsNamesAndLayout) {
  const std::map<std::string_view, std::size_t> expected = {
      {"TradeTick", 18},           {"QuoteTick", 13},
      {"TradeQuoteTick", 27},      {"OhlcTick", 12},
      {"EodTick", 20},             {"OpenInterestTick", 6},
      {"MarketValueTick", 8},      {"PriceTick", 3},
      {"IndexPriceAtTimeTick", 11}, {"InterestRateTick", 2},
      {"CalendarDay", 4},          {"OptionContract", 4},
      {"GreeksAllTick", 31},       {"GreeksEodTick", 43},
      {"GreeksFirstOrderTick", 17}, {"GreeksSecondOrderTick", 16},
      {"GreeksThirdOrderTick", 15}, {"IvTick", 14},
      {"TradeGreeksAllTick", 38},  {"TradeGreeksFirstOrderTick", 24},
      {"TradeGreeksSecondOrderTick", 23}, {"TradeGreeksThirdOrderTick", 22},
      {"TradeGreeksImpliedVolatilityTick", 18},
  };
  std::size_t seen = 0;
  for_each_tick_type(
      [&]<class T>() {
        using Tr = TickTraits<T>;
        SCOPED_TRACE(std::string(Tr::name));
        ++seen;
        ASSERT_TRUE(expected.contains(Tr::name));
        EXPECT_EQ(Tr::columns.size(), expected.at(Tr::name));
        // The descriptors name the record's columns in declared order.
        std::vector<std::string_view> names;
        for_each_field<T>([&](const auto& f) { names.push_back(f.name); });
        EXPECT_TRUE(std::equal(names.begin(), names.end(), Tr::columns.begin(), Tr::columns.end()));
        if constexpr (!std::is_same_v<T, OptionContract>) {
          EXPECT_EQ(alignof(T), 64u);
          EXPECT_EQ(sizeof(T) % 64, 0u);
        }
        // all_columns is the full list with no symbols.
        auto all = WireColumns<T>::all_columns();
        EXPECT_EQ(all.columns.size(), Tr::columns.size());
        EXPECT_FALSE(all.symbols.has_value());
        EXPECT_FALSE(all.common_symbol.has_value());
        // An empty header list gives nothing, whatever the type.
        EXPECT_TRUE(WireColumns<T>::present_columns({}).columns.empty());
      },
      AllTicks{});
  EXPECT_EQ(seen, 23u);
}

TEST(TickRecords, RowsStartAllZero) {
  TradeTick t{};
  EXPECT_EQ(t.ms_of_day, 0);
  EXPECT_FALSE(t.exchange.has_value());
  EXPECT_EQ(t.exchange.get(), 0);
  EXPECT_EQ(t.price, 0.0);
  EXPECT_EQ(t.right, U'\0');
  CalendarDay d{};
  EXPECT_EQ(d.status, CalendarStatus::Open);
  EXPECT_EQ(calendar_status_text(CalendarStatus::EarlyClose), "early_close");
  // Absent and present-zero optionals differ.
  EXPECT_NE(OptionalI32{}, OptionalI32::some(0));
  std::vector<QuoteTick> rows(3);
  for (const auto& r : rows) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&r) % 64, 0u);
}

TEST(TickRecords, HeaderMapsRenameOnlyTheKnownColumns) {
  for_each_tick_type(
      [&]<class T>() {
        using Tr = TickTraits<T>;
        if constexpr (Tr::has_header_map) {
          for (const auto& e : Tr::header_map) {
            if (e.wire == e.column) continue;
            const std::string pair = fmt::format("{}:{}->{}", Tr::name, e.wire, e.column);
            EXPECT_TRUE(pair == "EodTick:created->created_ms_of_day" || pair == "EodTick:last_trade->last_trade_ms_of_day" ||
                        pair == "InterestRateTick:created->date" || pair == "OptionContract:root->symbol")
                << pair;
          }
          // The contract tail is never part of the map, except for OptionContract.
          const bool tail_in_map = std::any_of(Tr::header_map.begin(), Tr::header_map.end(),
                                               [](const auto& e) { return e.column == "strike"; });
          EXPECT_EQ(tail_in_map, (std::is_same_v<T, OptionContract>)) << Tr::name;
        }
      },
      AllTicks{});
  EXPECT_FALSE(TickTraits<PriceTick>::contract_tail);
  EXPECT_FALSE(TickTraits<IndexPriceAtTimeTick>::contract_tail);
  EXPECT_FALSE(TickTraits<InterestRateTick>::contract_tail);
  EXPECT_FALSE(TickTraits<OptionContract>::contract_tail);
  EXPECT_TRUE(TickTraits<GreeksAllTick>::contract_tail);
  EXPECT_FALSE(TickTraits<CalendarDay>::has_header_map);
}

TEST(ColumnPresence, ResolvesHeadersForEachRecordType) {
  // A single "timestamp" header feeds both the time and the date.
  EXPECT_EQ(present<QuoteTick>({"timestamp", "bid", "ask"}), (Names{"ms_of_day", "bid", "ask", "date"}));
  // An exact header wins; the date takes the alias.
  EXPECT_EQ(present<GreeksAllTick>({"ms_of_day", "timestamp"}), (Names{"ms_of_day", "date"}));
  // Renamed wire headers, an alias, and a date that shares an already claimed header.
  EXPECT_EQ(present<EodTick>({"created", "timestamp2"}),
            (Names{"created_ms_of_day", "last_trade_ms_of_day", "date"}));
  // The contract tail needs exact names; a partial tail is fine.
  EXPECT_EQ(present<TradeTick>({"ms_of_day", "price", "expiration", "strike"}),
            (Names{"ms_of_day", "price", "expiration", "strike"}));
  EXPECT_EQ(present<TradeTick>({"ms_of_day", "Expiration"}), (Names{"ms_of_day"}));
  // No tail for records without one.
  EXPECT_EQ(present<PriceTick>({"ms_of_day", "price", "expiration"}), (Names{"ms_of_day", "price"}));
  EXPECT_EQ(present<IvTick>({"ms_of_day", "implied_vol", "iv_error", "date"}),
            (Names{"ms_of_day", "implied_volatility", "iv_error", "date"}));
  EXPECT_EQ(present<OptionContract>({"symbol", "expiration", "right"}), (Names{"symbol", "expiration", "right"}));
  EXPECT_EQ(present<InterestRateTick>({"created", "rate"}), (Names{"date", "rate"}));
  // Output follows the record's order, not the header order.
  EXPECT_EQ(present<OhlcTick>({"close", "open", "ms_of_day"}), (Names{"ms_of_day", "open", "close"}));
  // A header claimed exactly is not taken again through an alias: "trade_timestamp"
  // is no alias of quote_ms_of_day, and "quote_timestamp" serves it.
  EXPECT_EQ(present<TradeQuoteTick>({"trade_timestamp", "quote_timestamp", "price"}),
            (Names{"ms_of_day", "price", "quote_ms_of_day", "date"}));
}

TEST(ColumnPresence, AnExactHeaderOfAnotherEntryIsNeverTakenByAlias) {
  // created_ms_of_day claims "created" by name; last_trade's alias
  // ("timestamp2") is absent, so "timestamp" goes to the date alone.
  EXPECT_EQ(present<EodTick>({"timestamp", "created"}), (Names{"created_ms_of_day", "date"}));
  // Two headers named alike: the first is taken, the second is ignored.
  EXPECT_EQ(present<PriceTick>({"price", "price", "ms_of_day"}), (Names{"ms_of_day", "price"}));
}

TEST(ColumnPresence, CalendarDayRule) {
  EXPECT_EQ(present<CalendarDay>({"open", "open_time", "close_time", "type"}),
            (Names{"open_time", "close_time", "status"}));
  EXPECT_EQ(present<CalendarDay>({"date", "status"}), (Names{"date", "status"}));
  EXPECT_EQ(present<CalendarDay>({"Date", "OPEN"}), Names{});
}

TEST(ColumnPresence, AllColumnsOfGreeksEod) {
  auto all = WireColumns<GreeksEodTick>::all_columns();
  ASSERT_EQ(all.columns.size(), 43u);
  EXPECT_EQ(all.columns[0], "ms_of_day");
  EXPECT_EQ(all.columns[1], "open");
  EXPECT_EQ((Names(all.columns.end() - 3, all.columns.end())), (Names{"expiration", "strike", "right"}));
}

TEST(ColumnPresence, ContainsAndWithSymbols) {
  ColumnPresence p{{"ms_of_day", "bid"}, Names{"A"}, std::string("SPY")};
  EXPECT_TRUE(p.contains("bid"));
  EXPECT_FALSE(p.contains("Bid"));
  EXPECT_FALSE(p.contains("bi"));
  auto q = std::move(p).with_symbols({"X", "Y"});
  EXPECT_EQ(q.symbols, (Names{"X", "Y"}));
  EXPECT_EQ(q.common_symbol, "SPY");
  EXPECT_EQ(q.columns, (Names{"ms_of_day", "bid"}));
}

TEST(HeaderLookup, DirectMatchAliasesAndMisses) {
  using korvi::decode::headers::find_header;
  struct Case {
    std::vector<std::string_view> headers;
    std::string_view wanted;
    std::optional<std::size_t> index;
  };
  const std::vector<Case> cases = {
      {{"timestamp", "ms_of_day"}, "ms_of_day", 1},  // direct wins over an earlier alias
      {{"trade_timestamp", "price"}, "ms_of_day", 0},
      {{"trade_timestamp", "price"}, "date", 0},
      {{"symbol"}, "root", 0},
      {{"symbol"}, "symbol", 0},
      {{"root"}, "symbol", std::nullopt},  // aliases work one way only
      {{"MS_OF_DAY"}, "ms_of_day", std::nullopt},
      {{"price", "price"}, "price", 0},
      {{}, "price", std::nullopt},
      {{"timestamp2", "timestamp"}, "last_trade", 0},
      {{"created", "timestamp"}, "date", 1},  // "timestamp" is tried before "created"
      {{"underlying_timestamp"}, "underlying_ms_of_day", 0},
      {{"ask_implied_vol"}, "ask_implied_volatility", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.wanted));
    EXPECT_EQ(find_header(c.headers, c.wanted), c.index);
  }
}

TEST(HeaderLookup, MissReportsATraceEventNamingTheColumn) {
  namespace log = observability::log;
  log::ScopedCapture cap(log::Level::Trace);
  std::vector<std::string_view> none;
  EXPECT_FALSE(korvi::decode::headers::find_header(none, "bid").has_value());
  auto events = cap.events_with_target("vantrel::korvi::decode::headers");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Trace);
  EXPECT_EQ(events[0].message, "column header not present in DataTable (optional or subset response)");
  ASSERT_NE(events[0].field("header"), nullptr);
  EXPECT_EQ(log::to_string(*events[0].field("header")), "bid");
}

}  // namespace columns_test
