// The option builders over the wire, one row per endpoint: the method each
// calls, the query exactly as the grpcio fake service decodes it (the
// contract selector, presence, the date, strike, right and time-of-day
// rules, negative integers, the booleans that are always sent), first from
// the factory alone and then with the row's setters, a canned answer decoded
// into the endpoint's records with their contract columns, columns and
// symbols (the dates list gives texts), and the same rows chunk by chunk
// through both stream forms. Then the order in which bad input fails: a bad
// right, a bad required date, an empty contract filter.
//
// What each row must send and read is written out here by hand, not taken
// from the endpoint table, so a slip in the table shows.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "columns.hpp"
#include "decode_test_util.hpp"
#include "grpc_test_support.hpp"
#include "korvi/endpoints.hpp"
#include "korvi/factory_cases_generated.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "runtime/blocking.hpp"
#include "support/conformance_support.hpp"
#include "support/market_data_fixture.hpp"

namespace vantrel::korvi::korvi_option_conformance_test {
namespace {

using namespace conformance;
using namespace decode_test;
using error::Error;
using nlohmann::json;
namespace metrics = observability::metrics;
namespace vlog = observability::log;

constexpr std::string_view kPathPrefix = "/BetaEndpoints.BetaOrvalisTerminal/";

// ---------------------------------------------------------------------------
// The roads a request can take, each ending in success or an error only: for
// the bad-input tables, which look at what happened before the failure.

using Attempt = std::function<asio::awaitable<std::expected<void, Error>>(MarketDataClient, Args)>;
struct Road {
  std::string_view name;
  std::string_view event;  // the request's opening log event
  Attempt attempt;
};
using Roads = std::vector<Road>;

// Over one record type's terminals: the coroutines are compiled once per
// record type, not once per row.
template <class R, class T>
Roads roads_over(conformance::detail::Terminals<R, T> t) {
  Roads out;
  out.push_back({"awaited", "gRPC request",
                 [t](MarketDataClient c, Args a) -> asio::awaitable<std::expected<void, Error>> {
                   // g++ 12 may destroy a temporary awaitable twice: await it by name.
                   auto awaiting = t.buffered(c, a);
                   auto r = co_await std::move(awaiting);
                   if (!r) co_return std::unexpected(std::move(r.error()));
                   co_return std::expected<void, Error>();
                 }});
  if constexpr (!std::is_void_v<T>) {
    if (t.blocking) {
      out.push_back({"stream_ticks", "gRPC streaming request",
                     [t](MarketDataClient c, Args a) -> asio::awaitable<std::expected<void, Error>> {
                       auto streaming = t.blocking(c, a, [](columns::Ticks<T>) {
                         ADD_FAILURE() << "a refused request reached its handler";
                         return request::ChunkControl::Continue;
                       });
                       co_return co_await std::move(streaming);
                     }});
      out.push_back({"stream_ticks_async", "gRPC streaming request",
                     [t](MarketDataClient c, Args a) -> asio::awaitable<std::expected<void, Error>> {
                       auto streaming = t.async(c, a, [](columns::Ticks<T>) -> asio::awaitable<bool> {
                         ADD_FAILURE() << "a refused request reached its handler";
                         co_return false;
                       });
                       co_return co_await std::move(streaming);
                     }});
    }
  }
  return out;
}

template <class Make>
Roads roads_of(Make make) {
  return roads_over(conformance::detail::terminals_of(std::move(make)));
}

// A row's builders: the factory alone and with the row's setters, every
// terminal of each; the factory alone on each road; and, where the builder
// takes a right, the factory with a given right on each road.
struct Runs {
  Run plain;
  Run set;
  Roads roads;
  std::function<Roads(std::string)> with_right;
};

template <class Make, class Set>
Runs runs_of(Make make, Set set) {
  using Builder = decltype(make(std::declval<MarketDataClient>(), std::declval<Args>()));
  Runs r{runs(make), runs(set), roads_of(make), nullptr};
  if constexpr (requires(Builder b) { std::move(b).right(std::string()); }) {
    r.with_right = [](std::string right) {
      return roads_over(conformance::detail::terminals_over<Builder>(+Make(), std::move(right)));
    };
  }
  return r;
}

// ---------------------------------------------------------------------------
// Canned answers

// Each row's contract: both sides of one January strike, then a February
// call.
std::vector<Bytes> contract_cells(std::size_t i) {
  static const std::int32_t expirations[] = {20240119, 20240119, 20240216};
  static const std::int32_t strikes[] = {45050, 45050, 45500};  // two decimals
  static const std::string_view rights[] = {"C", "P", "C"};
  return {number(expirations[i]), price(strikes[i], 8), text(rights[i])};
}
const std::vector<ContractCells> kContracts = {
    {"", 20240119, 450.5, U'C'}, {"", 20240119, 450.5, U'P'}, {"", 20240216, 455.0, U'C'}};

Bytes value_cell(std::string_view header, std::size_t i) {
  const auto n = static_cast<std::int64_t>(i);
  if (header == "ms_of_day") return number(34200000 + 1000 * n);
  if (header == "date") return number(20240102);
  if (header == "created") return number(62100000);
  if (header == "last_trade") return number(57599000 - n);
  if (header == "open_interest") return number(1200 + n);
  return price(static_cast<std::int32_t>(1000 + i), 8);
}

// Rows of the value columns `values`, then the contract columns, then (when
// `column` names one) the symbol column holding `symbols`.
Answer option_answer(Strings values, std::string_view column = "", const Strings& symbols = {}) {
  Answer a;
  for (std::size_t i = 0; i < 3; ++i) {
    std::vector<Bytes> cells;
    for (const auto& h : values) cells.push_back(value_cell(h, i));
    for (auto& c : contract_cells(i)) cells.push_back(std::move(c));
    a.rows.push_back(with(std::move(cells), column.empty() ? "" : symbols[i]));
  }
  a.headers = std::move(values);
  for (const char* h : {"expiration", "strike", "right"}) a.headers.emplace_back(h);
  if (!column.empty()) a.headers.emplace_back(column);
  return a;
}

// The contract list: a root per row and its contract.
Answer contract_answer(const Strings& roots) {
  Answer a{{"root", "expiration", "strike", "right"}, {}};
  for (std::size_t i = 0; i < 3; ++i) {
    std::vector<Bytes> cells = {text(roots[i])};
    for (auto& c : contract_cells(i)) cells.push_back(std::move(c));
    a.rows.push_back(std::move(cells));
  }
  return a;
}

Answer date_answer(const Strings& dates) {
  Answer a{{"date"}, {}};
  for (const auto& d : dates) a.rows.push_back({text(d)});
  return a;
}

const Strings kSpxw = {"SPXW", "SPXW", "SPXW"};
const Strings kMixed = {"SPXW", "SPX", "SPXW"};
const Strings kTail = {"expiration", "strike", "right"};

Strings columns_with_tail(Strings values) {
  values.insert(values.end(), kTail.begin(), kTail.end());
  return values;
}

// ---------------------------------------------------------------------------
// The table

// The contract selector as the service decodes it.
json selector(std::string symbol, std::string expiration, std::string strike = "*", std::string right = "both") {
  return {{"symbol", symbol}, {"expiration", expiration}, {"strike", strike}, {"right", right}};
}
json query(json contract, json rest = json::object()) {
  rest["contract_spec"] = std::move(contract);
  return rest;
}
json merged(json a, const json& b) {
  a.update(b);
  return a;
}
const json kGreeks = {{"rate_type", "sofr"}, {"version", "latest"}};
const json kTimes = {{"start_time", "09:30:00"}, {"end_time", "16:00:00"}};
const json kInterval = merged(kTimes, {{"interval", "1s"}});

struct Case {
  std::string_view endpoint;
  std::string_view method;  // the bare gRPC method name
  bool streamed;            // has both stream forms
  Args args;                // the factory's arguments
  Runs run;
  json plain;  // the query of the factory alone
  json set;    // the query with the row's setters
  Answer reply;
  Strings columns;  // the result's present columns
  Symbols symbols;
  // The required dates checked before anything is sent: (argument index, name).
  std::vector<std::pair<std::size_t, std::string_view>> dates = {};
  std::vector<ContractCells> contracts = kContracts;
  Strings texts = {};            // the result of the dates list
  std::string_view set_bytes = {};  // hex the set request's body holds
};

std::vector<Case> cases() {
  using B = MarketDataClient;
  const Args chain = {"SPXW", "2024-01-19"};
  const json plain_chain = query(selector("SPXW", "20240119"));
  std::vector<Case> out;

  // The dates list: texts, no stream form; the symbol is not split.
  out.push_back({"option_list_dates", "GetOptionListDates", false, {"trade", "SPXW", "2024-01-19"},
                 runs_of([](B c, Args a) { return c.option_list_dates(a[0], a[1], a[2]); },
                         [](B c, Args) { return c.option_list_dates("quote", "SPXW,SPX", "*").strike("").right("Call"); }),
                 query(selector("SPXW", "20240119"), {{"request_type", "trade"}}),
                 query(selector("SPXW,SPX", "*", "*", "call"), {{"request_type", "quote"}}),
                 date_answer({"20240102", "20240103", "20240105"}), {}, {}, {}, {},
                 {"20240102", "20240103", "20240105"}});
  // The contract list: the filter is split at commas and trimmed, empty
  // pieces dropped, duplicates kept; a negative max_dte is ten bytes.
  out.push_back({"option_list_contracts", "GetOptionListContracts", true, {"trade", "2024-01-19"},
                 runs_of([](B c, Args a) { return c.option_list_contracts(a[0], a[1]); },
                         [](B c, Args) {
                           return c.option_list_contracts("quote", "20240119").symbol(" AAPL ,, MSFT,AAPL,").max_dte(-1);
                         }),
                 {{"request_type", "trade"}, {"date", "20240119"}},
                 {{"request_type", "quote"}, {"symbol", {"AAPL", "MSFT", "AAPL"}}, {"date", "20240119"}, {"max_dte", -1}},
                 contract_answer({"AAPL", "MSFT", "AAPL"}), {"symbol", "expiration", "strike", "right"}, {},
                 {{1, "date"}},
                 {{"AAPL", 20240119, 450.5, U'C'}, {"MSFT", 20240119, 450.5, U'P'}, {"AAPL", 20240216, 455.0, U'C'}},
                 {}, "20ffffffffffffffffff01"});

  // Snapshots: never streamed.
  out.push_back({"option_snapshot_ohlc", "GetOptionSnapshotOhlc", false, chain,
                 runs_of([](B c, Args a) { return c.option_snapshot_ohlc(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_snapshot_ohlc(a[0], a[1]).strike("4500").right("p").max_dte(0).strike_range(-3)
                               .min_time("");
                         }),
                 plain_chain,
                 query(selector("SPXW", "20240119", "4500", "put"), {{"max_dte", 0}, {"strike_range", -3}, {"min_time", ""}}),
                 option_answer({"ms_of_day", "open", "close", "date"}, "root", kSpxw),
                 columns_with_tail({"ms_of_day", "open", "close", "date"}), {"SPXW", std::nullopt}});
  out.push_back({"option_snapshot_trade", "GetOptionSnapshotTrade", false, chain,
                 runs_of([](B c, Args a) { return c.option_snapshot_trade(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_snapshot_trade(a[0], "20240119").strike("*").right("C").strike_range(5)
                               .min_time("09:45:00");
                         }),
                 plain_chain,
                 query(selector("SPXW", "20240119", "*", "call"), {{"strike_range", 5}, {"min_time", "09:45:00"}}),
                 option_answer({"ms_of_day", "price", "date"}, "root", kMixed),
                 columns_with_tail({"ms_of_day", "price", "date"}), {std::nullopt, kMixed}});
  // A "symbol" column stands in for "root".
  out.push_back({"option_snapshot_quote", "GetOptionSnapshotQuote", false, chain,
                 runs_of([](B c, Args a) { return c.option_snapshot_quote(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_snapshot_quote(a[0], "*").right("*").max_dte(-1).min_time("10:00");
                         }),
                 plain_chain, query(selector("SPXW", "*", "*", "both"), {{"max_dte", -1}, {"min_time", "10:00"}}),
                 option_answer({"ms_of_day", "bid", "ask", "date"}, "symbol", kSpxw),
                 columns_with_tail({"ms_of_day", "bid", "ask", "date"}), {"SPXW", std::nullopt}});
  out.push_back({"option_snapshot_open_interest", "GetOptionSnapshotOpenInterest", false, chain,
                 runs_of([](B c, Args a) { return c.option_snapshot_open_interest(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_snapshot_open_interest(a[0], a[1]).strike("450.5").right("PUT").max_dte(7)
                               .strike_range(0);
                         }),
                 plain_chain, query(selector("SPXW", "20240119", "450.5", "put"), {{"max_dte", 7}, {"strike_range", 0}}),
                 option_answer({"ms_of_day", "open_interest", "date"}, "root", kSpxw),
                 columns_with_tail({"ms_of_day", "open_interest", "date"}), {"SPXW", std::nullopt}});
  // An expiration that is not exactly YYYY-MM-DD goes out as written.
  out.push_back({"option_snapshot_market_value", "GetOptionSnapshotMarketValue", false, chain,
                 runs_of([](B c, Args a) { return c.option_snapshot_market_value(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_snapshot_market_value(a[0], "2024-1-19").right("Both").min_time("")
                               .strike_range(2);
                         }),
                 plain_chain, query(selector("SPXW", "2024-1-19", "*", "both"), {{"min_time", ""}, {"strike_range", 2}}),
                 option_answer({"ms_of_day", "market_price", "date"}),
                 columns_with_tail({"ms_of_day", "market_price", "date"}), {}});
  // Greeks snapshots: rate_type, version and use_market_value always sent;
  // set-empty texts are sent empty.
  const json plain_greeks_snapshot = query(selector("SPXW", "20240119"), merged(kGreeks, {{"use_market_value", false}}));
  out.push_back({"option_snapshot_greeks_implied_volatility", "GetOptionSnapshotGreeksImpliedVolatility", false, chain,
                 runs_of([](B c, Args a) { return c.option_snapshot_greeks_implied_volatility(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_snapshot_greeks_implied_volatility(a[0], a[1]).annual_dividend(1.25)
                               .rate_type("").rate_value(5.25).stock_price(4750.5).version("").use_market_value(true);
                         }),
                 plain_greeks_snapshot,
                 query(selector("SPXW", "20240119"), {{"annual_dividend", 1.25}, {"rate_type", ""}, {"rate_value", 5.25},
                                                 {"stock_price", 4750.5}, {"version", ""}, {"use_market_value", true}}),
                 option_answer({"ms_of_day", "implied_vol", "iv_error", "date"}, "root", kSpxw),
                 columns_with_tail({"ms_of_day", "implied_volatility", "iv_error", "date"}), {"SPXW", std::nullopt}});
  out.push_back({"option_snapshot_greeks_all", "GetOptionSnapshotGreeksAll", false, chain,
                 runs_of([](B c, Args a) { return c.option_snapshot_greeks_all(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_snapshot_greeks_all(a[0], a[1]).right("c").max_dte(-1).strike_range(-3)
                               .min_time("09:31:00").rate_type("treasury_y1").version("1");
                         }),
                 plain_greeks_snapshot,
                 query(selector("SPXW", "20240119", "*", "call"),
                       {{"rate_type", "treasury_y1"}, {"version", "1"}, {"max_dte", -1}, {"strike_range", -3},
                        {"min_time", "09:31:00"}, {"use_market_value", false}}),
                 option_answer({"ms_of_day", "delta", "gamma", "underlying_price", "date"}, "root", kMixed),
                 columns_with_tail({"ms_of_day", "delta", "gamma", "underlying_price", "date"}), {std::nullopt, kMixed}});
  out.push_back({"option_snapshot_greeks_first_order", "GetOptionSnapshotGreeksFirstOrder", false, chain,
                 runs_of([](B c, Args a) { return c.option_snapshot_greeks_first_order(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_snapshot_greeks_first_order(a[0], a[1]).stock_price(0.0).use_market_value(false)
                               .strike("");
                         }),
                 plain_greeks_snapshot,
                 query(selector("SPXW", "20240119"), merged(kGreeks, {{"stock_price", 0.0}, {"use_market_value", false}})),
                 option_answer({"ms_of_day", "delta", "date"}, "root", kSpxw),
                 columns_with_tail({"ms_of_day", "delta", "date"}), {"SPXW", std::nullopt}});
  out.push_back({"option_snapshot_greeks_second_order", "GetOptionSnapshotGreeksSecondOrder", false, chain,
                 runs_of([](B c, Args a) { return c.option_snapshot_greeks_second_order(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_snapshot_greeks_second_order(a[0], a[1]).min_time("").annual_dividend(-0.5);
                         }),
                 plain_greeks_snapshot,
                 query(selector("SPXW", "20240119"),
                       merged(kGreeks, {{"min_time", ""}, {"annual_dividend", -0.5}, {"use_market_value", false}})),
                 option_answer({"ms_of_day", "gamma", "date"}, "root", kSpxw),
                 columns_with_tail({"ms_of_day", "gamma", "date"}), {"SPXW", std::nullopt}});
  out.push_back({"option_snapshot_greeks_third_order", "GetOptionSnapshotGreeksThirdOrder", false, chain,
                 runs_of([](B c, Args a) { return c.option_snapshot_greeks_third_order(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_snapshot_greeks_third_order(a[0], a[1]).right("P").rate_value(0.0525)
                               .max_dte(45);
                         }),
                 plain_greeks_snapshot,
                 query(selector("SPXW", "20240119", "*", "put"),
                       merged(kGreeks, {{"rate_value", 0.0525}, {"max_dte", 45}, {"use_market_value", false}})),
                 option_answer({"ms_of_day", "speed", "date"}), columns_with_tail({"ms_of_day", "speed", "date"}), {}});

  // End of day: required dates, checked first.
  out.push_back({"option_history_eod", "GetOptionHistoryEod", true, {"SPXW", "2024-01-19", "2024-01-02", "20240131"},
                 runs_of([](B c, Args a) { return c.option_history_eod(a[0], a[1], a[2], a[3]); },
                         [](B c, Args a) {
                           return c.option_history_eod(a[0], "*", a[2], a[3]).strike("").right("call").max_dte(-1)
                               .strike_range(0);
                         }),
                 query(selector("SPXW", "20240119"), {{"start_date", "20240102"}, {"end_date", "20240131"}}),
                 query(selector("SPXW", "*", "*", "call"),
                       {{"start_date", "20240102"}, {"end_date", "20240131"}, {"max_dte", -1}, {"strike_range", 0}}),
                 option_answer({"created", "last_trade", "close", "date"}, "root", kSpxw),
                 columns_with_tail({"created_ms_of_day", "last_trade_ms_of_day", "close", "date"}), {"SPXW", std::nullopt},
                 {{2, "start_date"}, {3, "end_date"}}});
  // Bars: an empty interval is left out, the empty start time and end date
  // are sent empty; strike_range -3 is field 7, ten bytes.
  out.push_back({"option_history_ohlc", "GetOptionHistoryOhlc", true, chain,
                 runs_of([](B c, Args a) { return c.option_history_ohlc(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_history_ohlc(a[0], a[1]).date("2024-03-15").interval("").start_time("")
                               .end_time("10:00").strike_range(-3).start_date("2024-1-2").end_date("");
                         }),
                 query(selector("SPXW", "20240119"), kInterval),
                 query(selector("SPXW", "20240119"), {{"date", "20240315"}, {"start_time", ""}, {"end_time", "10:00"},
                                                 {"strike_range", -3}, {"start_date", "2024-1-2"}, {"end_date", ""}}),
                 option_answer({"ms_of_day", "open", "close", "date"}, "root", kSpxw),
                 columns_with_tail({"ms_of_day", "open", "close", "date"}), {"SPXW", std::nullopt}, {}, kContracts, {},
                 "38fdffffffffffffffff01"});
  out.push_back({"option_history_trade", "GetOptionHistoryTrade", true, chain,
                 runs_of([](B c, Args a) { return c.option_history_trade(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_history_trade(a[0], a[1]).date("").max_dte(0).strike_range(2)
                               .start_date("2024-03-01").end_date("20240305").right("PUT");
                         }),
                 query(selector("SPXW", "20240119"), kTimes),
                 query(selector("SPXW", "20240119", "*", "put"),
                       merged(kTimes, {{"date", ""}, {"max_dte", 0}, {"strike_range", 2}, {"start_date", "20240301"},
                                       {"end_date", "20240305"}})),
                 option_answer({"ms_of_day", "price", "date"}, "root", kMixed),
                 columns_with_tail({"ms_of_day", "price", "date"}), {std::nullopt, kMixed}});
  out.push_back({"option_history_quote", "GetOptionHistoryQuote", true, chain,
                 runs_of([](B c, Args a) { return c.option_history_quote(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_history_quote(a[0], a[1]).interval("5m").right("*").strike("4500.0")
                               .max_dte(30).end_time("");
                         }),
                 query(selector("SPXW", "20240119"), kInterval),
                 query(selector("SPXW", "20240119", "4500.0", "both"),
                       {{"start_time", "09:30:00"}, {"end_time", ""}, {"interval", "5m"}, {"max_dte", 30}}),
                 option_answer({"ms_of_day", "bid", "ask", "date"}, "root", kSpxw),
                 columns_with_tail({"ms_of_day", "bid", "ask", "date"}), {"SPXW", std::nullopt}});
  // exclusive is always sent: true unless set.
  out.push_back({"option_history_trade_quote", "GetOptionHistoryTradeQuote", true, chain,
                 runs_of([](B c, Args a) { return c.option_history_trade_quote(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_history_trade_quote(a[0], a[1]).exclusive(false).start_time("09:45:00")
                               .strike_range(-1);
                         }),
                 query(selector("SPXW", "20240119"), merged(kTimes, {{"exclusive", true}})),
                 query(selector("SPXW", "20240119"),
                       {{"start_time", "09:45:00"}, {"end_time", "16:00:00"}, {"exclusive", false}, {"strike_range", -1}}),
                 option_answer({"ms_of_day", "price", "bid", "ask", "date"}, "root", kSpxw),
                 columns_with_tail({"ms_of_day", "price", "bid", "ask", "date"}), {"SPXW", std::nullopt}});
  out.push_back({"option_history_open_interest", "GetOptionHistoryOpenInterest", true, chain,
                 runs_of([](B c, Args a) { return c.option_history_open_interest(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_history_open_interest(a[0], a[1]).date("2024-03-15").max_dte(-1)
                               .strike_range(4).start_date("2024-03-01").end_date("2024-03-31");
                         }),
                 query(selector("SPXW", "20240119")),
                 query(selector("SPXW", "20240119"), {{"date", "20240315"}, {"max_dte", -1}, {"strike_range", 4},
                                                 {"start_date", "20240301"}, {"end_date", "20240331"}}),
                 option_answer({"ms_of_day", "open_interest", "date"}),
                 columns_with_tail({"ms_of_day", "open_interest", "date"}), {}});
  // underlyer_use_nbbo is always sent: false unless set.
  out.push_back({"option_history_greeks_eod", "GetOptionHistoryGreeksEod", true,
                 {"SPXW", "2024-01-19", "20240102", "2024-01-31"},
                 runs_of([](B c, Args a) { return c.option_history_greeks_eod(a[0], a[1], a[2], a[3]); },
                         [](B c, Args a) {
                           return c.option_history_greeks_eod(a[0], a[1], a[2], a[3]).annual_dividend(1.5).rate_type("")
                               .rate_value(4.25).version("2").underlyer_use_nbbo(true).max_dte(-1).strike_range(3);
                         }),
                 query(selector("SPXW", "20240119"), merged(kGreeks, {{"start_date", "20240102"}, {"end_date", "20240131"},
                                                                  {"underlyer_use_nbbo", false}})),
                 query(selector("SPXW", "20240119"),
                       {{"start_date", "20240102"}, {"end_date", "20240131"}, {"annual_dividend", 1.5}, {"rate_type", ""},
                        {"rate_value", 4.25}, {"version", "2"}, {"underlyer_use_nbbo", true}, {"max_dte", -1},
                        {"strike_range", 3}}),
                 option_answer({"ms_of_day", "close", "delta", "date"}, "root", kSpxw),
                 columns_with_tail({"ms_of_day", "close", "delta", "date"}), {"SPXW", std::nullopt},
                 {{2, "start_date"}, {3, "end_date"}}});

  // Interval greeks: start_time and end_time are always sent (an empty end
  // time too), the interval only when not empty.
  const json plain_interval_greeks = query(selector("SPXW", "20240119"), merged(kInterval, kGreeks));
  out.push_back({"option_history_greeks_all", "GetOptionHistoryGreeksAll", true, chain,
                 runs_of([](B c, Args a) { return c.option_history_greeks_all(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_history_greeks_all(a[0], a[1]).date("2024-03-15").interval("").end_time("")
                               .annual_dividend(0.0).rate_value(-0.25).strike_range(-3).start_date("2024-03-01")
                               .end_date("2024-03-05");
                         }),
                 plain_interval_greeks,
                 query(selector("SPXW", "20240119"),
                       merged(kGreeks, {{"date", "20240315"}, {"start_time", "09:30:00"}, {"end_time", ""},
                                        {"annual_dividend", 0.0}, {"rate_value", -0.25}, {"strike_range", -3},
                                        {"start_date", "20240301"}, {"end_date", "20240305"}})),
                 option_answer({"ms_of_day", "delta", "gamma", "underlying_price", "date"}, "root", kSpxw),
                 columns_with_tail({"ms_of_day", "delta", "gamma", "underlying_price", "date"}), {"SPXW", std::nullopt}});
  out.push_back({"option_history_greeks_first_order", "GetOptionHistoryGreeksFirstOrder", true, chain,
                 runs_of([](B c, Args a) { return c.option_history_greeks_first_order(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_history_greeks_first_order(a[0], a[1]).interval("1m").start_time("").right("c");
                         }),
                 plain_interval_greeks,
                 query(selector("SPXW", "20240119", "*", "call"),
                       merged(kGreeks, {{"start_time", ""}, {"end_time", "16:00:00"}, {"interval", "1m"}})),
                 option_answer({"ms_of_day", "delta", "date"}, "root", kMixed),
                 columns_with_tail({"ms_of_day", "delta", "date"}), {std::nullopt, kMixed}});
  out.push_back({"option_history_greeks_second_order", "GetOptionHistoryGreeksSecondOrder", true, chain,
                 runs_of([](B c, Args a) { return c.option_history_greeks_second_order(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_history_greeks_second_order(a[0], a[1]).rate_type("").version("").strike("");
                         }),
                 plain_interval_greeks,
                 query(selector("SPXW", "20240119"), merged(kInterval, {{"rate_type", ""}, {"version", ""}})),
                 option_answer({"ms_of_day", "gamma", "date"}, "root", kSpxw),
                 columns_with_tail({"ms_of_day", "gamma", "date"}), {"SPXW", std::nullopt}});
  out.push_back({"option_history_greeks_third_order", "GetOptionHistoryGreeksThirdOrder", true, chain,
                 runs_of([](B c, Args a) { return c.option_history_greeks_third_order(a[0], a[1]); },
                         [](B c, Args a) { return c.option_history_greeks_third_order(a[0], a[1]).date("").strike_range(0); }),
                 plain_interval_greeks,
                 query(selector("SPXW", "20240119"), merged(merged(kInterval, kGreeks), {{"date", ""}, {"strike_range", 0}})),
                 option_answer({"ms_of_day", "speed", "date"}), columns_with_tail({"ms_of_day", "speed", "date"}), {}});
  out.push_back({"option_history_greeks_implied_volatility", "GetOptionHistoryGreeksImpliedVolatility", true, chain,
                 runs_of([](B c, Args a) { return c.option_history_greeks_implied_volatility(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_history_greeks_implied_volatility(a[0], a[1]).right("Put").interval("tick")
                               .start_date("20240301");
                         }),
                 plain_interval_greeks,
                 query(selector("SPXW", "20240119", "*", "put"),
                       merged(merged(kTimes, kGreeks), {{"interval", "tick"}, {"start_date", "20240301"}})),
                 option_answer({"ms_of_day", "implied_volatility", "iv_error", "date"}, "root", kSpxw),
                 columns_with_tail({"ms_of_day", "implied_volatility", "iv_error", "date"}), {"SPXW", std::nullopt}});

  // Trade greeks: no interval; max_dte as well as strike_range.
  const json plain_trade_greeks = query(selector("SPXW", "20240119"), merged(kTimes, kGreeks));
  out.push_back({"option_history_trade_greeks_all", "GetOptionHistoryTradeGreeksAll", true, chain,
                 runs_of([](B c, Args a) { return c.option_history_trade_greeks_all(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_history_trade_greeks_all(a[0], a[1]).max_dte(-1).strike_range(-3)
                               .annual_dividend(1.25).rate_value(5.0).date("2024-03-15");
                         }),
                 plain_trade_greeks,
                 query(selector("SPXW", "20240119"),
                       merged(merged(kTimes, kGreeks), {{"max_dte", -1}, {"strike_range", -3}, {"annual_dividend", 1.25},
                                                        {"rate_value", 5.0}, {"date", "20240315"}})),
                 option_answer({"ms_of_day", "price", "delta", "date"}, "root", kSpxw),
                 columns_with_tail({"ms_of_day", "price", "delta", "date"}), {"SPXW", std::nullopt}});
  out.push_back({"option_history_trade_greeks_first_order", "GetOptionHistoryTradeGreeksFirstOrder", true, chain,
                 runs_of([](B c, Args a) { return c.option_history_trade_greeks_first_order(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_history_trade_greeks_first_order(a[0], a[1]).start_time("").end_time("")
                               .right("p");
                         }),
                 plain_trade_greeks,
                 query(selector("SPXW", "20240119", "*", "put"), merged(kGreeks, {{"start_time", ""}, {"end_time", ""}})),
                 option_answer({"ms_of_day", "price", "delta", "date"}, "root", kMixed),
                 columns_with_tail({"ms_of_day", "price", "delta", "date"}), {std::nullopt, kMixed}});
  out.push_back({"option_history_trade_greeks_second_order", "GetOptionHistoryTradeGreeksSecondOrder", true, chain,
                 runs_of([](B c, Args a) { return c.option_history_trade_greeks_second_order(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_history_trade_greeks_second_order(a[0], a[1]).rate_type("").version("")
                               .start_date("2024-03-01").end_date("2024-03-05");
                         }),
                 plain_trade_greeks,
                 query(selector("SPXW", "20240119"), merged(kTimes, {{"rate_type", ""}, {"version", ""},
                                                                 {"start_date", "20240301"}, {"end_date", "20240305"}})),
                 option_answer({"ms_of_day", "price", "gamma", "date"}, "root", kSpxw),
                 columns_with_tail({"ms_of_day", "price", "gamma", "date"}), {"SPXW", std::nullopt}});
  out.push_back({"option_history_trade_greeks_third_order", "GetOptionHistoryTradeGreeksThirdOrder", true, chain,
                 runs_of([](B c, Args a) { return c.option_history_trade_greeks_third_order(a[0], a[1]); },
                         [](B c, Args a) { return c.option_history_trade_greeks_third_order(a[0], a[1]).date("").max_dte(0); }),
                 plain_trade_greeks,
                 query(selector("SPXW", "20240119"), merged(merged(kTimes, kGreeks), {{"date", ""}, {"max_dte", 0}})),
                 option_answer({"ms_of_day", "price", "speed", "date"}),
                 columns_with_tail({"ms_of_day", "price", "speed", "date"}), {}});
  out.push_back({"option_history_trade_greeks_implied_volatility", "GetOptionHistoryTradeGreeksImpliedVolatility", true,
                 chain,
                 runs_of([](B c, Args a) { return c.option_history_trade_greeks_implied_volatility(a[0], a[1]); },
                         [](B c, Args a) {
                           return c.option_history_trade_greeks_implied_volatility(a[0], a[1]).strike("450").right("*")
                               .strike_range(1);
                         }),
                 plain_trade_greeks,
                 query(selector("SPXW", "20240119", "450", "both"), merged(merged(kTimes, kGreeks), {{"strike_range", 1}})),
                 option_answer({"ms_of_day", "price", "implied_volatility", "date"}, "root", kSpxw),
                 columns_with_tail({"ms_of_day", "price", "implied_volatility", "date"}), {"SPXW", std::nullopt}});

  // At time: required dates; the time of day goes out as HH:MM:SS.mmm when
  // it reads as one, otherwise as written.
  out.push_back({"option_at_time_trade", "GetOptionAtTimeTrade", true, {"SPXW", "2024-01-19", "2024-01-02", "20240105", "34200000"},
                 runs_of([](B c, Args a) { return c.option_at_time_trade(a[0], a[1], a[2], a[3], a[4]); },
                         [](B c, Args a) {
                           return c.option_at_time_trade(a[0], "*", a[2], a[3], "9:30:5.5").strike("").right("p")
                               .max_dte(0).strike_range(-3);
                         }),
                 query(selector("SPXW", "20240119"),
                       {{"start_date", "20240102"}, {"end_date", "20240105"}, {"time_of_day", "09:30:00.000"}}),
                 query(selector("SPXW", "*", "*", "put"), {{"start_date", "20240102"}, {"end_date", "20240105"},
                                                       {"time_of_day", "09:30:05.500"}, {"max_dte", 0},
                                                       {"strike_range", -3}}),
                 option_answer({"ms_of_day", "price", "date"}, "root", kSpxw),
                 columns_with_tail({"ms_of_day", "price", "date"}), {"SPXW", std::nullopt},
                 {{2, "start_date"}, {3, "end_date"}}});
  out.push_back({"option_at_time_quote", "GetOptionAtTimeQuote", true, {"SPXW", "20240119", "20240102", "2024-01-05", "9:30"},
                 runs_of([](B c, Args a) { return c.option_at_time_quote(a[0], a[1], a[2], a[3], a[4]); },
                         [](B c, Args a) {
                           return c.option_at_time_quote(a[0], a[1], a[2], a[3], "noon").right("CALL").strike("450.5")
                               .max_dte(-1);
                         }),
                 query(selector("SPXW", "20240119"),
                       {{"start_date", "20240102"}, {"end_date", "20240105"}, {"time_of_day", "09:30:00.000"}}),
                 query(selector("SPXW", "20240119", "450.5", "call"),
                       {{"start_date", "20240102"}, {"end_date", "20240105"}, {"time_of_day", "noon"}, {"max_dte", -1}}),
                 option_answer({"ms_of_day", "bid", "ask", "date"}, "root", kMixed),
                 columns_with_tail({"ms_of_day", "bid", "ask", "date"}), {std::nullopt, kMixed},
                 {{2, "start_date"}, {3, "end_date"}}});
  return out;
}

class OptionConformance : public ConformanceFixture {
 protected:
  // Reads what reached the peer after a failed run, so the next row's
  // requests are not mistaken for this one's.
  void drain() {
    while (peer_->next_event("request", std::chrono::milliseconds(300))) {
    }
  }
};

TEST_F(OptionConformance, EveryOptionRowSendsItsQueryAndDecodesItsAnswerOnEveryRoad) {
  const auto table = cases();
  // Every option builder of the endpoint table has its row, once.
  Strings factories;
  for (const auto& f : factory_cases::kFactoryCases) {
    if (f.factory.starts_with("option_") && f.terminal == "into_future") factories.emplace_back(f.factory);
  }
  Strings rows;
  for (const auto& c : table) rows.emplace_back(c.endpoint);
  std::ranges::sort(factories);
  std::ranges::sort(rows);
  EXPECT_EQ(rows, factories);
  EXPECT_EQ(rows.size(), 31u);

  start(table, config::korvi::BulkFetchPolicy::Off);
  ASSERT_TRUE(client_);
  for (const auto& c : table) {
    for (const bool setters : {false, true}) {
      SCOPED_TRACE(std::string(c.endpoint) + (setters ? " with its setters" : " from its factory"));
      const conformance::Run& run = setters ? c.run.set : c.run.plain;
      auto outcome = runtime::run_blocking(run(*client_, c.args));
      EXPECT_TRUE(outcome) << outcome.error().to_string();
      if (!outcome) {
        drain();
        continue;
      }
      EXPECT_EQ(outcome->requests, c.streamed ? 3u : 1u);
      for (std::size_t i = 0; i < outcome->requests; ++i) {
        auto request = peer_->next_event("request");
        ASSERT_TRUE(request) << "request " << i << " did not reach the peer";
        EXPECT_EQ((*request)["method"], std::string(kPathPrefix) + std::string(c.method));
        EXPECT_EQ((*request)["params"], setters ? c.set : c.plain) << "request " << i;
        if (setters && !c.set_bytes.empty()) {
          EXPECT_NE((*request)["body"].get<std::string>().find(c.set_bytes), std::string::npos)
              << "the body lacks " << c.set_bytes;
        }
      }
      EXPECT_EQ(outcome->rows, 3u);
      EXPECT_EQ(outcome->texts, c.texts);
      EXPECT_EQ(outcome->presence.columns, c.columns);
      EXPECT_EQ(outcome->presence.common_symbol, c.symbols.common);
      EXPECT_EQ(outcome->presence.symbols, c.symbols.per_row);
      EXPECT_EQ(outcome->contracts, c.contracts);
      EXPECT_TRUE(outcome->streams_match_buffered);
      if (c.streamed) {
        EXPECT_EQ(outcome->blocking_chunks, (std::vector<std::size_t>{2, 1}));
        EXPECT_EQ(outcome->async_chunks, (std::vector<std::size_t>{2, 1}));
      }
    }
  }
  EXPECT_FALSE(peer_->next_event("request", std::chrono::milliseconds(200))) << "a row sent more than it should";
}

std::string right_error(std::string_view right) {
  return Error::config_invalid("right", "invalid option right: '" + std::string(right) +
                                            "' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- "
                                            "case-insensitive)")
      .to_string();
}

// A right that names no side fails the dates list before it announces or
// counts itself, and every other row after its opening event and counter;
// either way before the planner, and nothing is sent.
TEST_F(OptionConformance, ABadRightFailsInEachRowsOrderAndSendsNothing) {
  const auto table = cases();
  start(table, config::korvi::BulkFetchPolicy::Auto);
  ASSERT_TRUE(client_);
  const Strings bad = {"sideways", "", " call", "calls", "B", "call "};
  std::size_t tried = 0;
  for (const auto& c : table) {
    if (!c.run.with_right) continue;
    const bool before_event = c.endpoint == "option_list_dates";
    for (const auto& right : bad) {
      const Roads roads = c.run.with_right(right);
      for (const auto& road : roads) {
        SCOPED_TRACE(std::string(c.endpoint) + " " + std::string(road.name) + " right '" + right + "'");
        vlog::ScopedCapture logs;
        metrics::ScopedCapture m;
        auto outcome = runtime::run_blocking(road.attempt(*client_, c.args));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().to_string(), right_error(right));
        EXPECT_TRUE(logs.events_with_target("vantrel::korvi::shard").empty()) << "the planner was asked";
        if (before_event) {
          EXPECT_TRUE(logs.events().empty()) << logs.events().front().message;
          EXPECT_EQ(m.counter_total(metrics::GRPC_REQUESTS), 0u);
        } else {
          const auto opened = logs.events_with_target("vantrel::korvi::endpoints");
          ASSERT_EQ(opened.size(), 1u);
          EXPECT_EQ(opened[0].message, road.event);
          ASSERT_TRUE(opened[0].field("endpoint"));
          EXPECT_EQ(vlog::to_string(*opened[0].field("endpoint")), c.endpoint);
          EXPECT_EQ(test::counts(m, c.endpoint), (test::Counts{1, 0, 0, 0}));
          EXPECT_EQ(m.counter_total(metrics::GRPC_REQUESTS), 1u);
        }
        ++tried;
      }
    }
  }
  // Every row but the contract list takes a right: 19 streamed rows with
  // three roads each, 11 awaited only.
  EXPECT_EQ(tried, bad.size() * (19 * 3 + 11));
  EXPECT_FALSE(peer_->next_event("request", std::chrono::milliseconds(200))) << "a bad right reached the service";
}

// Bad required dates fail on "endpoint.params" before anything is logged,
// counted or sent; the first bad one in argument order is reported.
TEST_F(OptionConformance, BadRequiredDatesFailBeforeAnything) {
  const auto table = cases();
  start(table, config::korvi::BulkFetchPolicy::Auto);
  ASSERT_TRUE(client_);
  const std::vector<std::pair<std::string_view, bool>> bad = {
      {"2024/01/02", false}, {"2024-1-2", false},   {"", false},         {" 20240102", false}, {"202401", false},
      {"20230229", true},    {"2024-02-30", true}, {"18991231", true},  {"21000229", true},   {"2024-13-01", true},
  };
  Strings checked;
  for (const auto& c : table) {
    if (c.dates.empty()) continue;
    checked.emplace_back(c.endpoint);
    for (const auto& road : c.run.roads) {
      for (std::size_t k = 0; k < c.dates.size(); ++k) {
        for (const auto& [value, calendar] : bad) {
          SCOPED_TRACE(std::string(c.endpoint) + " " + std::string(road.name) + " " + std::string(c.dates[k].second) +
                       " '" + std::string(value) + "'");
          expect_first_bad_date_alone(road.attempt, *client_, c.args, c.dates, k, value, calendar);
        }
      }
    }
  }
  EXPECT_EQ(checked, (Strings{"option_list_contracts", "option_history_eod", "option_history_greeks_eod",
                              "option_at_time_trade", "option_at_time_quote"}));
  EXPECT_FALSE(peer_->next_event("request", std::chrono::milliseconds(200))) << "a bad date reached the service";
}

// A contract filter that names no symbol fails after the request's event and
// counter, before the permit: nothing is sent.
TEST_F(OptionConformance, AnEmptyContractFilterFailsAfterTheCounter) {
  const auto table = cases();
  start(table, config::korvi::BulkFetchPolicy::Auto);
  ASSERT_TRUE(client_);
  // The filter, and how the error quotes it.
  const std::vector<std::pair<std::string, std::string>> filters = {
      {"", R"("")"}, {" ", R"(" ")"}, {",", R"(",")"}, {" , ,", R"(" , ,")"}, {"\t,\n", R"("\t,\n")"},
  };
  const Roads roads =
      roads_of([](MarketDataClient c, Args a) { return c.option_list_contracts(a[0], a[1]).symbol(a[2]); });
  ASSERT_EQ(roads.size(), 3u);
  for (const auto& [filter, quoted] : filters) {
    for (const auto& road : roads) {
      SCOPED_TRACE(std::string(road.name) + " filter " + quoted);
      vlog::ScopedCapture logs;
      metrics::ScopedCapture m;
      auto outcome = runtime::run_blocking(road.attempt(*client_, {"trade", "20240119", filter}));
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().to_string(),
                Error::config_invalid("symbol", "'symbol' (" + quoted + ") names no symbol").to_string());
      const auto opened = logs.events_with_target("vantrel::korvi::endpoints");
      ASSERT_EQ(opened.size(), 1u);
      EXPECT_EQ(opened[0].message, road.event);
      EXPECT_EQ(test::counts(m, "option_list_contracts"), (test::Counts{1, 0, 0, 0}));
    }
  }
  EXPECT_FALSE(peer_->next_event("request", std::chrono::milliseconds(200))) << "an empty filter reached the service";
}

}  // namespace
}  // namespace vantrel::korvi::korvi_option_conformance_test
