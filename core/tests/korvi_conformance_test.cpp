// The stock, index, interest-rate and calendar builders over the wire, one
// row per endpoint: the method each calls, the query exactly as the grpcio
// fake service decodes it with every option a caller can set, a canned
// answer decoded into the endpoint's records with its columns and symbols,
// and the same rows chunk by chunk through both stream forms. Required dates
// that are not dates fail with the exact text before anything is sent. (The
// list methods have the same kind of table in korvi_list_test.cpp.)
//
// What each row must send and read is written out here by hand, not taken
// from the endpoint table, so a slip in the table shows.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columns.hpp"
#include "decode_test_util.hpp"
#include "grpc_test_support.hpp"
#include "korvi/endpoints.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "runtime/blocking.hpp"
#include "support/conformance_support.hpp"
#include "support/market_data_fixture.hpp"

namespace vantrel::korvi::korvi_conformance_test {
namespace {

using namespace conformance;
using namespace decode_test;
using columns::ColumnPresence;
using error::Error;
using nlohmann::json;
using test::schema_path;
namespace metrics = observability::metrics;
namespace vlog = observability::log;

// Answers by record type; `column` names the symbol column ("" for none)
// and `symbols` gives each row's symbol.
Answer answer(std::string_view tick, std::string_view column, const Strings& symbols) {
  Strings headers;
  std::vector<std::vector<Bytes>> rows;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto n = static_cast<std::int64_t>(i);
    const auto px = static_cast<std::int32_t>(1000 + i);
    std::vector<Bytes> cells;
    if (tick == "TradeTick" || tick == "PriceTick" || tick == "IndexPriceAtTimeTick") {
      headers = {"ms_of_day", "price", "date"};
      cells = {number(34200000 + n), price(px, 8), number(20240102)};
    } else if (tick == "QuoteTick") {
      headers = {"ms_of_day", "bid", "ask", "date"};
      cells = {number(34200000 + n), price(px, 8), price(px + 1, 8), number(20240102)};
    } else if (tick == "TradeQuoteTick") {
      headers = {"ms_of_day", "price", "bid", "ask", "date"};
      cells = {number(34200000 + n), price(px, 8), price(px - 1, 8), price(px + 1, 8), number(20240102)};
    } else if (tick == "OhlcTick") {
      headers = {"ms_of_day", "open", "close", "date"};
      cells = {number(34200000 + n), price(px, 8), price(px + 2, 8), number(20240102)};
    } else if (tick == "EodTick") {
      headers = {"created", "last_trade", "close", "date"};
      cells = {number(62100000), number(57599000), price(px, 8), number(20240102 + n)};
    } else if (tick == "MarketValueTick") {
      headers = {"ms_of_day", "market_price", "date"};
      cells = {number(34200000 + n), price(px, 8), number(20240102)};
    } else if (tick == "InterestRateTick") {
      headers = {"created", "rate"};
      cells = {number(20240102 + n), price(px, 10)};
    } else if (tick == "CalendarDay") {
      headers = {"date", "type", "open", "close"};
      cells = {number(20240102 + n), text("open"), number(34200000), number(57600000)};
    } else {
      ADD_FAILURE() << "no canned answer for " << tick;
    }
    rows.push_back(with(std::move(cells), column.empty() ? "" : symbols[i]));
  }
  if (!column.empty()) headers.emplace_back(column);
  return {std::move(headers), std::move(rows)};
}

const Strings kAapl = {"AAPL", "AAPL", "AAPL"};

struct Case {
  std::string_view endpoint;
  std::string_view method;  // the bare gRPC method name
  Args args;                // the factory's arguments
  Run run;                  // the factory, every setter this row tests, the terminals
  json params;              // the query as the service decodes it
  Answer reply;
  Strings columns;          // the result's present columns
  Symbols symbols;
  // The required dates checked before anything is sent: (argument index, name).
  std::vector<std::pair<std::size_t, std::string_view>> dates = {};
};

std::vector<Case> cases() {
  using S = endpoints::SymbolInput;
  std::vector<Case> out;
  out.push_back({"stock_snapshot_ohlc", "GetStockSnapshotOhlc", {"AAPL", "MSFT"},
                 runs([](MarketDataClient c, Args a) { return c.stock_snapshot_ohlc(S(a)); }),
                 {{"symbols", {"AAPL", "MSFT"}}, {"venue", "nqb"}},
                 answer("OhlcTick", "root", {"AAPL", "MSFT", "AAPL"}),
                 {"ms_of_day", "open", "close", "date"},
                 {std::nullopt, Strings{"AAPL", "MSFT", "AAPL"}}});
  // Empty and repeated symbols go out as given; an empty venue is sent.
  out.push_back({"stock_snapshot_trade", "GetStockSnapshotTrade", {"AAPL", "", "AAPL"},
                 runs([](MarketDataClient c, Args a) { return c.stock_snapshot_trade(S(a)).venue("").min_time("09:31:00"); }),
                 {{"symbols", {"AAPL", "", "AAPL"}}, {"venue", ""}, {"min_time", "09:31:00"}},
                 answer("TradeTick", "root", kAapl), {"ms_of_day", "price", "date"}, {"AAPL", std::nullopt}});
  // A "symbol" column stands in for "root".
  out.push_back({"stock_snapshot_quote", "GetStockSnapshotQuote", {"SPY"},
                 runs([](MarketDataClient c, Args a) { return c.stock_snapshot_quote(S(a)).min_time(""); }),
                 {{"symbols", {"SPY"}}, {"venue", "nqb"}, {"min_time", ""}},
                 answer("QuoteTick", "symbol", {"SPY", "SPY", "SPY"}), {"ms_of_day", "bid", "ask", "date"},
                 {"SPY", std::nullopt}});
  out.push_back({"stock_snapshot_market_value", "GetStockSnapshotMarketValue", {},
                 runs([](MarketDataClient c, Args a) { return c.stock_snapshot_market_value(S(a)).venue("utp"); }),
                 {{"venue", "utp"}}, answer("MarketValueTick", "", {}), {"ms_of_day", "market_price", "date"}, {}});
  out.push_back({"stock_history_eod", "GetStockHistoryEod", {"AAPL", "2024-01-02", "20240131"},
                 runs([](MarketDataClient c, Args a) { return c.stock_history_eod(a[0], a[1], a[2]); }),
                 {{"symbol", "AAPL"}, {"start_date", "20240102"}, {"end_date", "20240131"}},
                 answer("EodTick", "root", kAapl), {"created_ms_of_day", "last_trade_ms_of_day", "close", "date"},
                 {"AAPL", std::nullopt}, {{1, "start_date"}, {2, "end_date"}}});
  // Only dashed dates of the exact form lose their dashes; an empty interval
  // is left off, an empty optional text is sent.
  out.push_back({"stock_history_ohlc", "GetStockHistoryOhlc", {"AAPL"},
                 runs([](MarketDataClient c, Args a) {
                   return c.stock_history_ohlc(a[0]).date("2024-03-15").interval("").start_time("09:30")
                       .end_time("10:00").venue("").start_date("2024-1-2").end_date("");
                 }),
                 {{"symbol", "AAPL"}, {"date", "20240315"}, {"start_time", "09:30"}, {"end_time", "10:00"},
                  {"venue", ""}, {"start_date", "2024-1-2"}, {"end_date", ""}},
                 answer("OhlcTick", "root", kAapl), {"ms_of_day", "open", "close", "date"}, {"AAPL", std::nullopt}});
  out.push_back({"stock_history_trade", "GetStockHistoryTrade", {"AAPL"},
                 runs([](MarketDataClient c, Args a) { return c.stock_history_trade(a[0]); }),
                 {{"symbol", "AAPL"}, {"start_time", "09:30:00"}, {"end_time", "16:00:00"}, {"venue", "nqb"}},
                 answer("TradeTick", "root", kAapl), {"ms_of_day", "price", "date"}, {"AAPL", std::nullopt}});
  out.push_back({"stock_history_quote", "GetStockHistoryQuote", {"AAPL"},
                 runs([](MarketDataClient c, Args a) { return c.stock_history_quote(a[0]).interval("5m").date("20240315"); }),
                 {{"symbol", "AAPL"}, {"date", "20240315"}, {"interval", "5m"}, {"start_time", "09:30:00"},
                  {"end_time", "16:00:00"}, {"venue", "nqb"}},
                 answer("QuoteTick", "root", {"AAPL", "AAPL", "MSFT"}), {"ms_of_day", "bid", "ask", "date"},
                 {std::nullopt, Strings{"AAPL", "AAPL", "MSFT"}}});
  out.push_back({"stock_history_trade_quote", "GetStockHistoryTradeQuote", {"AAPL"},
                 runs([](MarketDataClient c, Args a) {
                   return c.stock_history_trade_quote(a[0]).exclusive(false).start_date("2024-03-01").end_date("2024-03-05");
                 }),
                 {{"symbol", "AAPL"}, {"start_time", "09:30:00"}, {"end_time", "16:00:00"}, {"exclusive", false},
                  {"venue", "nqb"}, {"start_date", "20240301"}, {"end_date", "20240305"}},
                 answer("TradeQuoteTick", "root", kAapl), {"ms_of_day", "price", "bid", "ask", "date"},
                 {"AAPL", std::nullopt}});
  // The time of day goes out as HH:MM:SS.mmm when it reads as one.
  out.push_back({"stock_at_time_trade", "GetStockAtTimeTrade", {"AAPL", "2024-01-02", "20240105", "34200000"},
                 runs([](MarketDataClient c, Args a) { return c.stock_at_time_trade(a[0], a[1], a[2], a[3]); }),
                 {{"symbol", "AAPL"}, {"start_date", "20240102"}, {"end_date", "20240105"},
                  {"time_of_day", "09:30:00.000"}, {"venue", "nqb"}},
                 answer("TradeTick", "root", kAapl), {"ms_of_day", "price", "date"}, {"AAPL", std::nullopt},
                 {{1, "start_date"}, {2, "end_date"}}});
  out.push_back({"stock_at_time_quote", "GetStockAtTimeQuote", {"AAPL", "20240102", "2024-01-05", "9:30:5.5"},
                 runs([](MarketDataClient c, Args a) { return c.stock_at_time_quote(a[0], a[1], a[2], a[3]).venue(""); }),
                 {{"symbol", "AAPL"}, {"start_date", "20240102"}, {"end_date", "20240105"},
                  {"time_of_day", "09:30:05.500"}, {"venue", ""}},
                 answer("QuoteTick", "root", kAapl), {"ms_of_day", "bid", "ask", "date"}, {"AAPL", std::nullopt},
                 {{1, "start_date"}, {2, "end_date"}}});
  out.push_back({"index_snapshot_ohlc", "GetIndexSnapshotOhlc", {"SPX", "NDX"},
                 runs([](MarketDataClient c, Args a) { return c.index_snapshot_ohlc(S(a)).min_time("10:00:00"); }),
                 {{"symbols", {"SPX", "NDX"}}, {"min_time", "10:00:00"}},
                 answer("OhlcTick", "root", {"SPX", "NDX", "SPX"}), {"ms_of_day", "open", "close", "date"},
                 {std::nullopt, Strings{"SPX", "NDX", "SPX"}}});
  out.push_back({"index_snapshot_price", "GetIndexSnapshotPrice", {"SPX"},
                 runs([](MarketDataClient c, Args a) { return c.index_snapshot_price(S(a)); }),
                 {{"symbols", {"SPX"}}}, answer("PriceTick", "root", {"SPX", "SPX", "SPX"}),
                 {"ms_of_day", "price", "date"}, {"SPX", std::nullopt}});
  out.push_back({"index_snapshot_market_value", "GetIndexSnapshotMarketValue", {"VIX"},
                 runs([](MarketDataClient c, Args a) { return c.index_snapshot_market_value(S(a)).min_time(""); }),
                 {{"symbols", {"VIX"}}, {"min_time", ""}}, answer("MarketValueTick", "", {}),
                 {"ms_of_day", "market_price", "date"}, {}});
  out.push_back({"index_history_eod", "GetIndexHistoryEod", {"SPX", "2024-01-02", "2024-01-31"},
                 runs([](MarketDataClient c, Args a) { return c.index_history_eod(a[0], a[1], a[2]); }),
                 {{"symbol", "SPX"}, {"start_date", "20240102"}, {"end_date", "20240131"}},
                 answer("EodTick", "", {}), {"created_ms_of_day", "last_trade_ms_of_day", "close", "date"}, {},
                 {{1, "start_date"}, {2, "end_date"}}});
  out.push_back({"index_history_ohlc", "GetIndexHistoryOhlc", {"SPX", "2024-01-02", "20240131"},
                 runs([](MarketDataClient c, Args a) {
                   return c.index_history_ohlc(a[0], a[1], a[2]).interval("1m").start_time("10:00:00").end_time("11:00:00");
                 }),
                 {{"symbol", "SPX"}, {"start_date", "20240102"}, {"end_date", "20240131"}, {"interval", "1m"},
                  {"start_time", "10:00:00"}, {"end_time", "11:00:00"}},
                 answer("OhlcTick", "root", {"SPX", "SPX", "SPX"}), {"ms_of_day", "open", "close", "date"},
                 {"SPX", std::nullopt}, {{1, "start_date"}, {2, "end_date"}}});
  // Its optional dates are not checked: a word is sent as written.
  out.push_back({"index_history_price", "GetIndexHistoryPrice", {"SPX"},
                 runs([](MarketDataClient c, Args a) {
                   return c.index_history_price(a[0]).date("2024-03-15").start_date("noon").end_date("2024-03-20");
                 }),
                 {{"date", "20240315"}, {"symbol", "SPX"}, {"start_time", "09:30:00"}, {"end_time", "16:00:00"},
                  {"interval", "1s"}, {"start_date", "noon"}, {"end_date", "20240320"}},
                 answer("PriceTick", "root", {"SPX", "SPX", "SPX"}), {"ms_of_day", "price", "date"},
                 {"SPX", std::nullopt}});
  out.push_back({"index_at_time_price", "GetIndexAtTimePrice", {"SPX", "2024-01-02", "2024-01-05", "noon"},
                 runs([](MarketDataClient c, Args a) { return c.index_at_time_price(a[0], a[1], a[2], a[3]); }),
                 {{"symbol", "SPX"}, {"start_date", "20240102"}, {"end_date", "20240105"}, {"time_of_day", "noon"}},
                 answer("IndexPriceAtTimeTick", "root", {"SPX", "SPX", "SPX"}), {"ms_of_day", "price", "date"},
                 {"SPX", std::nullopt}, {{1, "start_date"}, {2, "end_date"}}});
  out.push_back({"calendar_open_today", "GetCalendarOpenToday", {},
                 runs([](MarketDataClient c, Args) { return c.calendar_open_today(); }), json::object(),
                 answer("CalendarDay", "", {}), {"date", "open_time", "close_time", "status"}, {}});
  out.push_back({"calendar_on_date", "GetCalendarOnDate", {"2024-03-15"},
                 runs([](MarketDataClient c, Args a) { return c.calendar_on_date(a[0]); }), {{"date", "20240315"}},
                 answer("CalendarDay", "", {}), {"date", "open_time", "close_time", "status"}, {}, {{0, "date"}}});
  out.push_back({"calendar_year", "GetCalendarYear", {"24"},
                 runs([](MarketDataClient c, Args a) { return c.calendar_year(a[0]); }), {{"year", "24"}},
                 answer("CalendarDay", "", {}), {"date", "open_time", "close_time", "status"}, {}});
  out.push_back({"interest_rate_history_eod", "GetInterestRateHistoryEod", {"SOFR", "20240102", "2024-01-31"},
                 runs([](MarketDataClient c, Args a) { return c.interest_rate_history_eod(a[0], a[1], a[2]); }),
                 {{"symbol", "SOFR"}, {"start_date", "20240102"}, {"end_date", "20240131"}},
                 answer("InterestRateTick", "", {}), {"date", "rate"}, {}, {{1, "start_date"}, {2, "end_date"}}});
  return out;
}

class Conformance : public ConformanceFixture {};

TEST_F(Conformance, EveryRowSendsItsQueryAndDecodesItsAnswerOnEveryRoad) {
  const auto table = cases();
  start(table, config::korvi::BulkFetchPolicy::Off);
  ASSERT_TRUE(client_);
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.endpoint));
    auto outcome = runtime::run_blocking(c.run(*client_, c.args));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    for (std::size_t i = 0; i < outcome->requests; ++i) {
      auto request = peer_->next_event("request");
      ASSERT_TRUE(request) << "request " << i << " did not reach the peer";
      EXPECT_EQ((*request)["method"], "/BetaEndpoints.BetaOrvalisTerminal/" + std::string(c.method));
      EXPECT_EQ((*request)["params"], c.params);
      if (c.params.empty()) {
        // An empty query is still sent, as a field of length zero.
        const std::string body = (*request)["body"].get<std::string>();
        EXPECT_EQ(body.substr(body.size() - 4), "1200") << body;
      }
    }
    EXPECT_EQ(outcome->rows, 3u);
    EXPECT_EQ(outcome->presence.columns, c.columns);
    EXPECT_EQ(outcome->presence.common_symbol, c.symbols.common);
    EXPECT_EQ(outcome->presence.symbols, c.symbols.per_row);
    EXPECT_TRUE(outcome->streams_match_buffered);
    if (outcome->requests == 3) {
      EXPECT_EQ(outcome->blocking_chunks, (std::vector<std::size_t>{2, 1}));
      EXPECT_EQ(outcome->async_chunks, (std::vector<std::size_t>{2, 1}));
    }
  }
  EXPECT_FALSE(peer_->next_event("request", std::chrono::milliseconds(200))) << "a row sent more than it should";
}

// Bad required dates: the first one in argument order is reported, and
// nothing is logged, counted or sent.
TEST_F(Conformance, BadRequiredDatesFailBeforeAnythingIsSent) {
  const auto table = cases();
  start(table, config::korvi::BulkFetchPolicy::Auto);
  ASSERT_TRUE(client_);
  const std::vector<std::pair<std::string_view, bool>> bad = {
      {"2024/01/02", false}, {"2024-1-2", false}, {"", false}, {" 20240102", false},
      {"20230229", true},    {"2024-02-30", true}, {"18991231", true},
  };
  for (const auto& c : table) {
    if (c.dates.empty()) continue;
    SCOPED_TRACE(std::string(c.endpoint));
    for (std::size_t k = 0; k < c.dates.size(); ++k) {
      const auto& [value, calendar] = bad[(k + c.endpoint.size()) % bad.size()];
      expect_first_bad_date_alone(c.run, *client_, c.args, c.dates, k, value, calendar);
    }
  }
  EXPECT_FALSE(peer_->next_event("request", std::chrono::milliseconds(200))) << "a bad date reached the service";
}

// With bulk fetch on, a row the planner never cuts still hears why, once.
TEST_F(Conformance, UncutRowsLogThePlannersReason) {
  const auto table = cases();
  start(table, config::korvi::BulkFetchPolicy::Auto);
  ASSERT_TRUE(client_);
  for (const auto& c : table) {
    if (c.endpoint != "calendar_year" && c.endpoint != "stock_history_eod") continue;
    SCOPED_TRACE(std::string(c.endpoint));
    vlog::ScopedCapture logs(vlog::Level::Debug);
    auto outcome = runtime::run_blocking(c.run(*client_, c.args));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    std::size_t told = 0;
    for (const auto& e : logs.events_with_target("vantrel::korvi::shard")) {
      ASSERT_EQ(e.message, "bulk fetch not sharded — running on a single stream");
      const auto* reason = e.field("reason");
      ASSERT_TRUE(reason);
      EXPECT_EQ(vlog::to_string(*reason), "endpoint is not a shardable history endpoint");
      ++told;
    }
    EXPECT_EQ(told, outcome->requests);
  }
}

// The size warning of a buffered result multiplies its rows by the row's own
// figure, whatever the record's layout.
TEST_F(Conformance, TheSizeWarningCountsEachRowsOwnSize) {
  const std::map<std::string_view, std::uint64_t> row_size = {
      {"stock_snapshot_ohlc", 128}, {"stock_snapshot_trade", 128}, {"stock_snapshot_quote", 128},
      {"stock_snapshot_market_value", 64}, {"stock_history_eod", 192}, {"stock_history_ohlc", 128},
      {"stock_history_trade", 128}, {"stock_history_quote", 128}, {"stock_history_trade_quote", 192},
      {"stock_at_time_trade", 128}, {"stock_at_time_quote", 128}, {"index_snapshot_ohlc", 128},
      {"index_snapshot_price", 64}, {"index_snapshot_market_value", 64}, {"index_history_eod", 192},
      {"index_history_ohlc", 128}, {"index_history_price", 64}, {"index_at_time_price", 128},
      {"calendar_open_today", 64}, {"calendar_on_date", 64}, {"calendar_year", 64},
      {"interest_rate_history_eod", 64},
  };
  const auto table = cases();
  ASSERT_EQ(row_size.size(), table.size());
  start(table, config::korvi::BulkFetchPolicy::Off);
  for (const std::uint64_t above : {0, 1}) {
    // Three rows of size s: a threshold of 3s gives no warning, 3s - 1 one.
    for (const auto& c : table) {
      SCOPED_TRACE(std::string(c.endpoint) + (above ? " above" : " at"));
      const std::uint64_t bytes = 3 * row_size.at(c.endpoint);
      connect(config::korvi::BulkFetchPolicy::Off, bytes - above);
      ASSERT_TRUE(client_);
      vlog::ScopedCapture logs(vlog::Level::Warn);
      auto outcome = runtime::run_blocking(c.run(*client_, c.args));
      ASSERT_TRUE(outcome) << outcome.error().to_string();
      // Read what the peer reported, or its output pipe fills up and it stalls.
      for (std::size_t i = 0; i < outcome->requests; ++i) ASSERT_TRUE(peer_->next_event("request"));
      const auto warned = logs.events_with_target("vantrel::korvi::macros");
      ASSERT_EQ(warned.size(), above) << "the streamed forms never warn";
      if (!above) continue;
      EXPECT_EQ(warned[0].message,
                "buffered .await returned a large response — consider .stream(handler) for this workload (see "
                "docs-site/docs/streaming/index.md)");
      EXPECT_EQ(vlog::to_string(*warned[0].field("endpoint")), c.endpoint);
      EXPECT_EQ(vlog::to_string(*warned[0].field("row_count")), "3");
      EXPECT_EQ(vlog::to_string(*warned[0].field("bytes_est")), std::to_string(bytes));
      EXPECT_EQ(vlog::to_string(*warned[0].field("threshold_bytes")), std::to_string(bytes - 1));
    }
  }
}

}  // namespace
}  // namespace vantrel::korvi::korvi_conformance_test
