// The bulk-fetch planner and its pieces: band tiling and texts, calendar
// dates, interval and time-of-day parsing, date-range splitting, and the
// planner's decisions with their log events.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvi/shard/bands.hpp"
#include "korvi/shard/generated.hpp"
#include "korvi/shard/plan.hpp"
#include "korvi/shard/query.hpp"
#include "proto/beta_endpoints.hpp"
#include "observability/log.hpp"

namespace vantrel::korvi::shard::korvi_shard_plan_test {
namespace {

namespace vlog = observability::log;
using Opt = std::optional<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// "start-end[:side]" per band, in plan order; "D"/"T" marks the axis.
std::vector<std::string> describe(const std::vector<ShardBand>& bands) {
  std::vector<std::string> out;
  for (const auto& b : bands) {
    std::string s = std::holds_alternative<ShardBand::Date>(b.value) ? "D " : "T ";
    s += std::string(b.start_text()) + "-" + std::string(b.end_text());
    if (b.right()) s += ":" + *b.right();
    out.push_back(std::move(s));
  }
  return out;
}

std::int64_t ord(std::string_view yyyymmdd) { return Ymd::from_yyyymmdd(yyyymmdd).value().to_ord(); }

TEST(KorviShardBands, TileTheirWindowInOrder) {
  EXPECT_EQ(describe(date_bands(19'721, 19'722, 2, std::nullopt)), (std::vector<std::string>{
                                                                        "D 20231230-20231230", "D 20231231-20231231"}));
  // Ten days in four bands: sizes 2, 3, 2, 3.
  EXPECT_EQ(describe(date_bands(ord("20240101"), ord("20240110"), 4, std::nullopt)),
            (std::vector<std::string>{"D 20240101-20240102", "D 20240103-20240105", "D 20240106-20240107",
                                      "D 20240108-20240110"}));
  EXPECT_EQ(describe(time_bands(34'200'000, 57'600'000, 4, "put")),
            (std::vector<std::string>{"T 09:30:00.000-11:07:29.999:put", "T 11:07:30.000-12:44:59.999:put",
                                      "T 12:45:00.000-14:22:29.999:put", "T 14:22:30.000-16:00:00.000:put"}));
  // One band is the whole window; n equal to the span gives single units.
  EXPECT_EQ(describe(time_bands(0, 86'399'999, 1, std::nullopt)),
            (std::vector<std::string>{"T 00:00:00.000-23:59:59.999"}));
  EXPECT_EQ(describe(time_bands(5, 7, 3, std::nullopt)),
            (std::vector<std::string>{"T 00:00:00.005-00:00:00.005", "T 00:00:00.006-00:00:00.006",
                                      "T 00:00:00.007-00:00:00.007"}));
}

TEST(KorviShardBands, DebugForm) {
  EXPECT_EQ(date_bands(0, 0, 1, "call")[0].debug(),
            "Date { start_date: \"19700101\", end_date: \"19700101\", right: Some(\"call\") }");
  EXPECT_EQ(time_bands(0, 1, 1, std::nullopt)[0].debug(),
            "Time { start_time: \"00:00:00.000\", end_time: \"00:00:00.001\", right: None }");
}

TEST(KorviShardYmd, ParsesAndCountsDays) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> ord;  // absent: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"19700101", 0, ""},
      {"20231231", 19'722, ""},
      {"19000101", -25'567, ""},
      {"20000229", 11'016, ""},
      {"21001231", 47'846, ""},
      {"21000229", {}, "invalid YYYYMMDD date '21000229': 2100-02-29 is not a valid Gregorian date in 1900-2100"},
      {"18991231", {}, "invalid YYYYMMDD date '18991231': 1899-12-31 is not a valid Gregorian date in 1900-2100"},
      {"20231301", {}, "invalid YYYYMMDD date '20231301': 2023-13-01 is not a valid Gregorian date in 1900-2100"},
      {"2023-12-31", {}, "invalid YYYYMMDD date '2023-12-31': must be 8 ASCII digits"},
      {"2023123", {}, "invalid YYYYMMDD date '2023123': must be 8 ASCII digits"},
      {"+2023123", {}, "invalid YYYYMMDD date '+2023123': must be 8 ASCII digits"},
      {"", {}, "invalid YYYYMMDD date '': must be 8 ASCII digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = Ymd::from_yyyymmdd(c.text);
    if (c.ord) {
      ASSERT_TRUE(d) << d.error().to_string();
      EXPECT_EQ(d->to_ord(), *c.ord);
      EXPECT_EQ(Ymd::from_ord(*c.ord), *d);
      EXPECT_EQ(d->to_yyyymmdd(), c.text);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().to_string(), c.error);
    }
  }
  // Every day of the supported years round-trips through its day number.
  for (std::int64_t n = ord("19000101"); n <= ord("21001231"); ++n) {
    const Ymd d = Ymd::from_ord(n);
    ASSERT_EQ(Ymd::from_yyyymmdd(d.to_yyyymmdd()).value().to_ord(), n) << d.to_yyyymmdd();
  }
}

TEST(KorviShardSplit, DateRangesInChunksOfAYear) {
  struct Case {
    std::string start, end;
    Pairs chunks;
    std::string error;
  };
  const Case cases[] = {
      {"20200101", "20231231",
       {{"20200101", "20201230"}, {"20201231", "20211230"}, {"20211231", "20221230"}, {"20221231", "20231230"},
        {"20231231", "20231231"}},
       ""},
      {"20230101", "20231231", {{"20230101", "20231231"}}, ""},                                    // 365 days
      {"20240101", "20241231", {{"20240101", "20241230"}, {"20241231", "20241231"}}, ""},         // 366 days
      {"20240105", "20240105", {{"20240105", "20240105"}}, ""},
      {"20240105", "20240104", {}, "end date 20240104 is before start date 20240105"},
      {"2024-01-05", "20240104", {}, "invalid YYYYMMDD date '2024-01-05': must be 8 ASCII digits"},
      {"20240105", "2024010", {}, "invalid YYYYMMDD date '2024010': must be 8 ASCII digits"},
      // Both malformed: the start is named.
      {"x", "y", {}, "invalid YYYYMMDD date 'x': must be 8 ASCII digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + ".." + c.end);
    auto r = split_date_range(c.start, c.end);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, c.chunks);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(KorviShardPlan, IntervalsAndTimesOfDay) {
  struct IntervalCase {
    std::string text;
    std::optional<std::int64_t> ms;
  };
  const IntervalCase intervals[] = {
      {"500", 500}, {"1s", 1'000}, {"2m", 120'000}, {"1h", 3'600'000}, {"100ms", 100}, {"+5s", 5'000},
      {" 1s\t", 1'000}, {"\xc2\xa0" "1m\xe3\x80\x80", 60'000},  // no-break and ideographic spaces
      {"0", {}}, {"0s", {}}, {"-1s", {}}, {"1d", {}}, {"1.5s", {}}, {"ms", {}}, {"1S", {}}, {"", {}},
      {"TICK", {}}, {"9223372036854775807", 9'223'372'036'854'775'807}, {"9223372036854775808", {}},
      {"9223372036854775807h", {}},
  };
  for (const auto& c : intervals) {
    SCOPED_TRACE("interval '" + c.text + "'");
    EXPECT_EQ(interval_ms(c.text), c.ms);
  }
  struct TimeCase {
    std::string text;
    std::optional<std::int64_t> ms;
  };
  const TimeCase times[] = {
      {"09:30", 34'200'000}, {"09:30:00", 34'200'000}, {"9:30:00.5", 34'200'500}, {"9:30:00.05", 34'200'050},
      {"23:59:59.999", 86'399'999}, {"+9:+30", 34'200'000}, {"34200000", 34'200'000}, {"86399999", 86'399'999},
      {"86400000", {}}, {"24:00", {}}, {"09:60", {}}, {"09:30:60", {}}, {"09:30:00.1234", {}}, {"09:30:00.", {}},
      {" 09:30", {}}, {"09", 9}, {"09:30:00:00", {}}, {"-1:30", {}}, {"09.5:30", {}}, {"", {}},
  };
  for (const auto& c : times) {
    SCOPED_TRACE("time '" + c.text + "'");
    EXPECT_EQ(parse_ms_of_day(c.text), c.ms);
  }
}

TEST(KorviShardPlan, TheShardableEndpointsAreTheHistoryRows) {
  const std::vector<std::string_view> expected = {
      "option_history_trade", "option_history_ohlc", "option_history_trade_quote", "option_history_quote",
      "option_history_trade_greeks_all", "option_history_trade_greeks_first_order",
      "option_history_trade_greeks_second_order", "option_history_trade_greeks_third_order",
      "option_history_trade_greeks_implied_volatility", "option_history_greeks_all",
      "option_history_greeks_first_order", "option_history_greeks_second_order",
      "option_history_greeks_third_order", "option_history_greeks_implied_volatility", "stock_history_trade",
      "stock_history_trade_quote", "stock_history_ohlc", "stock_history_quote", "index_history_price",
      "index_history_ohlc", "stock_at_time_trade", "stock_at_time_quote", "index_at_time_price",
      "option_at_time_trade", "option_at_time_quote"};
  std::vector<std::string_view> table(SHARDABLE_ENDPOINTS.begin(), SHARDABLE_ENDPOINTS.end());
  std::sort(table.begin(), table.end());
  auto sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(table, sorted);
  for (auto name : {"stock_history_eod", "option_history_open_interest", "option_snapshot_quote",
                    "option_list_contracts", "calendar_year", "interest_rate_history_eod", "stock_history_trade "}) {
    EXPECT_FALSE(is_shardable(name)) << name;
  }
}

TEST(KorviShardQuery, ThePlannersViewAndTheBandCopies) {
  proto::StockHistoryTradeRequestQuery stock;
  stock.symbol = "AAPL";
  stock.date = "";  // present but empty: unset for the planner
  stock.start_date = "20240101";
  stock.end_date = "20240110";
  stock.venue = "nqb";
  const ShardQuery s = shard_query_of(stock);
  EXPECT_EQ(s.symbol, Opt("AAPL"));
  EXPECT_EQ(s.date, std::nullopt);
  EXPECT_EQ(s.start_date, Opt("20240101"));
  EXPECT_EQ(s.start_time, std::nullopt);
  EXPECT_EQ(s.expiration, std::nullopt);
  EXPECT_EQ(s.interval, std::nullopt);

  const auto bands = date_bands(ord("20240101"), ord("20240110"), 2, std::nullopt);
  const auto second = band_query(stock, bands[1]);
  EXPECT_EQ(second.start_date, Opt("20240106"));
  EXPECT_EQ(second.end_date, Opt("20240110"));
  EXPECT_EQ(second.venue, Opt("nqb"));
  EXPECT_EQ(second.start_time, std::nullopt);  // an absent field stays absent
  EXPECT_EQ(stock.start_date, Opt("20240101"));  // the request itself is untouched

  proto::OptionHistoryTradeRequestQuery chain;
  chain.contract_spec.symbol = "SPY";
  chain.contract_spec.expiration = "*";
  chain.contract_spec.strike = "*";
  chain.date = "20240105";
  chain.start_time = "09:30";
  chain.end_time = "16:00";
  const ShardQuery c = shard_query_of(chain);
  EXPECT_EQ(c.symbol, Opt("SPY"));
  EXPECT_EQ(c.expiration, Opt("*"));
  EXPECT_EQ(c.right, std::nullopt);
  EXPECT_TRUE(splittable_by_right(c));
  const auto put = band_query(chain, time_bands(34'200'000, 57'600'000, 2, "put")[0]);
  EXPECT_EQ(put.contract_spec.right, Opt("put"));  // set on a field that was absent
  EXPECT_EQ(put.start_time, Opt("09:30:00.000"));
  EXPECT_EQ(put.end_time, Opt("12:44:59.999"));
  EXPECT_EQ(put.date, Opt("20240105"));  // a time band keeps the day
  EXPECT_EQ(put.start_date, std::nullopt);
}

// The planner's answers: a plan (its bands), a reason, or "off".
struct PlanCase {
  std::string name;
  std::string endpoint;
  ShardQuery query;
  std::size_t pool = 4;
  std::optional<std::uint32_t> concurrency = std::nullopt;
  std::string outcome;                   // "off", a reason text, or "plan"
  std::vector<std::string> bands = {};   // for "plan"
};

ShardQuery days(std::string start, std::string end) {
  ShardQuery q;
  q.start_date = std::move(start);
  q.end_date = std::move(end);
  return q;
}
ShardQuery day_times(std::string date, std::string start, std::string end) {
  ShardQuery q;
  q.date = std::move(date);
  q.start_time = std::move(start);
  q.end_time = std::move(end);
  return q;
}
ShardQuery with(ShardQuery q, auto&& edit) {
  edit(q);
  return q;
}
ShardQuery chain(ShardQuery q, Opt right = std::nullopt) {
  q.expiration = "*";
  q.right = std::move(right);
  return q;
}

std::vector<std::string> day_bands(std::string_view first, std::string_view last, std::string_view side = {}) {
  std::vector<std::string> out;
  for (std::int64_t n = ord(first); n <= ord(last); ++n) {
    const std::string d = Ymd::from_ord(n).to_yyyymmdd();
    out.push_back("D " + d + "-" + d + (side.empty() ? "" : ":" + std::string(side)));
  }
  return out;
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(KorviShardPlan, Decisions) {
  const std::string trade = "stock_history_trade";
  const std::string shape = "request shape has no cut axis";
  const std::string small = "bar grid provably small";
  const std::string narrow = "window too narrow for two bands";
  const std::vector<std::string> four_slices = {"T 09:30:00.000-11:07:29.999", "T 11:07:30.000-12:44:59.999",
                                                "T 12:45:00.000-14:22:29.999", "T 14:22:30.000-16:00:00.000"};
  const PlanCase cases[] = {
      {"two days, one band each", trade, days("20231230", "20231231"), 4, {}, "plan",
       {"D 20231230-20231230", "D 20231231-20231231"}},
      {"a day cut into the pool's width", trade, day_times("20231231", "09:30:00", "16:00:00"), 4, {}, "plan",
       four_slices},
      {"equal start and end dates take the time axis", trade,
       with(days("20231231", "20231231"), [](ShardQuery& q) { q.start_time = "09:30"; q.end_time = "16:00"; }), 4,
       {}, "plan", four_slices},
      {"concurrency caps the width", trade, days("20240101", "20240110"), 8, 3, "plan",
       {"D 20240101-20240103", "D 20240104-20240106", "D 20240107-20240110"}},
      {"concurrency above the pool is the pool", trade, days("20240101", "20240110"), 2, 9, "plan",
       {"D 20240101-20240105", "D 20240106-20240110"}},
      {"concurrency 0", trade, days("20240101", "20240110"), 4, 0, "fan-out width under two"},
      {"a pool of one", trade, days("20240101", "20240110"), 1, {}, "fan-out width under two"},
      {"time axis on a pool of one", trade, day_times("20231231", "09:30", "16:00"), 1, {},
       "fan-out width under two"},
      {"not shardable", "stock_history_eod", days("20240101", "20240110"), 4, {},
       "endpoint is not a shardable history endpoint"},
      {"bars on one day", trade,
       with(day_times("20231231", "09:30", "16:00"), [](ShardQuery& q) { q.interval = "1m"; }), 4, {},
       "bounded-interval bars anchor to the window start"},
      {"end equal to start", trade, day_times("20231231", "09:30", "09:30"), 4, {}, "band window does not parse"},
      {"end time malformed", trade, day_times("20231231", "09:30", "16:00:00.1234"), 4, {},
       "band window does not parse"},
      {"a day without times", trade, with(ShardQuery{}, [](ShardQuery& q) { q.date = "20231231"; }), 4, {}, shape},
      {"nine minutes", trade, day_times("20231231", "09:30", "09:39"), 4, {}, narrow},
      {"nine minutes of a chain", "option_history_trade", chain(day_times("20231231", "09:30", "09:39")), 4, {},
       "plan", {"T 09:30:00.000-09:39:00.000:call", "T 09:30:00.000-09:39:00.000:put"}},
      {"date with a range", trade, with(days("20240101", "20240110"), [](ShardQuery& q) { q.date = "20240105"; }), 4,
       {}, shape},
      {"end date alone", trade, with(ShardQuery{}, [](ShardQuery& q) { q.end_date = "20240110"; }), 4, {}, shape},
      {"dashed start date", trade, days("2024-01-01", "20240110"), 4, {}, shape},
      {"end before start", trade, days("20240110", "20240101"), 4, {}, shape},
      {"no dates at all", trade, ShardQuery{}, 4, {}, shape},
      {"one-minute bars over 31 days", "stock_history_ohlc",
       with(days("20240101", "20240131"), [](ShardQuery& q) { q.interval = "1m"; }), 4, {}, small},
      {"one-second bars over 427 days", "stock_history_ohlc",
       with(days("20230101", "20240302"), [](ShardQuery& q) { q.interval = "1s"; }), 4, {}, small},
      {"one-second bars over 428 days", "stock_history_ohlc",
       with(days("20230101", "20240303"), [](ShardQuery& q) { q.interval = "1s"; }), 2, {}, "plan",
       {"D 20230101-20230802", "D 20230803-20240303"}},
      {"bars within given times", "stock_history_ohlc",
       with(days("20230101", "20240303"),
            [](ShardQuery& q) { q.interval = "1s"; q.start_time = "09:30"; q.end_time = "10:00"; }),
       4, {}, small},
      {"one contract at a time", "option_at_time_quote",
       with(days("20240101", "20240110"), [](ShardQuery& q) { q.expiration = "20240119"; q.strike = "450"; }), 4,
       {}, small},
      {"every strike at a time", "option_at_time_quote",
       with(days("20240101", "20240102"), [](ShardQuery& q) { q.expiration = "20240119"; q.strike = "*"; q.right = "call"; }),
       4, {}, "plan", day_bands("20240101", "20240102")},
      {"a chain split by side", "option_history_trade", chain(days("20240101", "20240102")), 8, {}, "plan",
       day_bands("20240101", "20240102", "call") + day_bands("20240101", "20240102", "put")},
      {"a one-sided chain, one band per day", "option_history_trade", chain(days("20240101", "20240130"), "call"), 4,
       {}, "plan", day_bands("20240101", "20240130")},
      {"a one-sided chain at a time", "option_at_time_trade", chain(days("20240101", "20240130"), "call"), 4, {},
       "plan",
       {"D 20240101-20240107", "D 20240108-20240115", "D 20240116-20240122", "D 20240123-20240130"}},
      {"Both is not both", "option_history_trade", chain(days("20240101", "20240102"), "Both"), 8, {}, "plan",
       day_bands("20240101", "20240102")},
      // A chain of bars is never provably small; two days on eight lanes
      // split by side even though bars are not a tick pull.
      {"chain bars", "option_history_ohlc",
       with(chain(days("20240101", "20240102")), [](ShardQuery& q) { q.interval = "1m"; }), 8, {}, "plan",
       day_bands("20240101", "20240102", "call") + day_bands("20240101", "20240102", "put")},
      // A tick pull over a chain splits by side only when both sides fit.
      {"chain ticks, too many days for both sides", "option_history_trade", chain(days("20240101", "20240103")), 4,
       {}, "plan", day_bands("20240101", "20240103")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanSettings settings{config::korvi::BulkFetchPolicy::Auto, c.concurrency, c.pool, false};
    const PlanDecision d = decide(settings, c.endpoint, c.query);
    if (c.outcome == "plan") {
      ASSERT_TRUE(std::holds_alternative<ShardPlan>(d))
          << (std::holds_alternative<ShardSkipReason>(d) ? reason_text(std::get<ShardSkipReason>(d)) : "off");
      EXPECT_EQ(describe(std::get<ShardPlan>(d)), c.bands);
    } else {
      ASSERT_TRUE(std::holds_alternative<ShardSkipReason>(d));
      EXPECT_EQ(reason_text(std::get<ShardSkipReason>(d)), c.outcome);
    }
  }
}

TEST(KorviShardPlan, OffAndHandlerRulesAndTheirEvents) {
  vlog::ScopedCapture capture(vlog::Level::Debug);
  const ShardQuery q = days("20231230", "20231231");
  // Off: no plan and no event, whatever the request.
  EXPECT_FALSE(plan({config::korvi::BulkFetchPolicy::Off, {}, 4, true}, "stock_history_trade", q));
  EXPECT_TRUE(capture.events_with_target("vantrel::korvi::shard").empty());
  // Inside a delivery handler wins over the endpoint test.
  EXPECT_FALSE(plan({config::korvi::BulkFetchPolicy::Auto, {}, 4, true}, "calendar_year", q));
  auto planned = plan({config::korvi::BulkFetchPolicy::Auto, {}, 4, false}, "stock_history_trade", q);
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->size(), 2u);
  const auto events = capture.events_with_target("vantrel::korvi::shard");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "bulk fetch not sharded \xe2\x80\x94 running on a single stream");
  EXPECT_EQ(vlog::to_string(*events[0].field("endpoint")), "calendar_year");
  EXPECT_EQ(vlog::to_string(*events[0].field("reason")), "issued inside the client's streaming delivery handler");
  EXPECT_EQ(events[1].message, "bulk fetch sharded across the request pool");
  EXPECT_EQ(vlog::to_string(*events[1].field("axis")), "date");
  EXPECT_EQ(vlog::to_string(*events[1].field("shards")), "2");
}

}  // namespace
}  // namespace vantrel::korvi::shard::korvi_shard_plan_test
