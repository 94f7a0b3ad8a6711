// Option requests split into bands, over the wire. The dataset mode of the
// fake market-data service answers every option method from rows made up per
// (contract, day, millisecond), so a request cut into bands can be held row
// for row against the same request sent whole (bulk fetch off), and the
// requests the service decoded by field name show exactly how it was cut.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "grpc_test_support.hpp"
#include "korvi/endpoints.hpp"
#include "korvi/request.hpp"
#include "observability/log.hpp"
#include "support/controlled_market_data.hpp"
#include "support/market_data_fixture.hpp"

namespace vantrel::korvi::korvi_option_shard_test {
namespace {

using error::Error;
using nlohmann::json;
namespace vlog = observability::log;
using BulkFetchPolicy = config::korvi::BulkFetchPolicy;
using test::eventually;
using test::schema_path;

// Every request carries one, so a band that never ends fails the test
// instead of hanging it.
util::Duration watchdog() { return util::Duration::from_millis(20'000); }

// The fake market-data service in dataset mode, driven through its control
// endpoint, and clients of it made on demand.
class OptionPeer {
 public:
  explicit OptionPeer(const json& dataset) : peer_(json{{"dataset", dataset}}, schema_path()) {}

  json get(const std::string& path) { return peer_.get(path); }
  json post(const std::string& path, const json& body) { return peer_.post(path, body); }
  void reset() { peer_.reset(); }

  // Every call since the last reset as {"method": bare name, "params"}.
  std::vector<json> calls() {
    std::vector<json> out;
    for (const auto& r : get("/__requests")) {
      const std::string path = r["method"];
      out.push_back(json{{"method", path.substr(path.rfind('/') + 1)}, {"params", r["query"]["params"]}});
    }
    return out;
  }

  // One client per (pool, policy, concurrency), connected on first use.
  const MarketDataClient& client(std::uint32_t pool, BulkFetchPolicy bulk,
                                 std::optional<std::uint32_t> concurrency = std::nullopt) {
    const auto key = std::make_tuple(pool, bulk == BulkFetchPolicy::Auto, concurrency);
    if (auto it = clients_.find(key); it != clients_.end()) return *it->second;
    auto client = test::connected_client(login_, peer_.port(), [&](config::DirectConfig& config) {
      config.market_data.max_concurrent_requests = pool;
      config.market_data.bulk_fetch = bulk;
      config.market_data.shard_concurrency = concurrency;
      config.retry.max_attempts = 1;
    });
    return *clients_.emplace(key, std::make_unique<MarketDataClient>(std::move(client))).first->second;
  }

 private:
  test::FakeLogin login_{false};
  test::ControlledMarketData peer_;
  std::map<std::tuple<std::uint32_t, bool, std::optional<std::uint32_t>>, std::unique_ptr<MarketDataClient>>
      clients_;
};

// A request's outcome, its rows kept in their own type.
struct Outcome {
  std::optional<std::string> error;
  std::size_t rows = 0;
  std::optional<std::string> common_symbol;
  bool rows_own_symbol = false;  // OptionContract: the presence names "symbol"
  std::any ticks;
  std::function<bool(const Outcome&)> same;  // same rows, same presence

  template <class T>
  const columns::Ticks<T>& as() const {
    return *std::any_cast<std::shared_ptr<columns::Ticks<T>>>(ticks);
  }
};
using Request = std::function<Outcome(const MarketDataClient&)>;

template <class Make>
Request request(Make make) {
  return [make](const MarketDataClient& c) {
    auto r = runtime::run_blocking(make(c).with_deadline(watchdog()).into_future());
    Outcome out;
    if (!r) {
      out.error = r.error().to_string();
      return out;
    }
    using T = std::decay_t<decltype(*r)>;
    auto held = std::make_shared<T>(std::move(*r));
    out.rows = held->rows.size();
    out.common_symbol = held->presence.common_symbol;
    out.rows_own_symbol = held->presence.contains("symbol");
    out.ticks = held;
    out.same = [held](const Outcome& other) {
      const auto* o = std::any_cast<std::shared_ptr<T>>(&other.ticks);
      return o != nullptr && (*o)->rows == held->rows && (*o)->presence == held->presence;
    };
    return out;
  };
}

// The request the service decodes, by field name.
json contract(const std::string& expiration, const std::string& strike = "*", const std::string& right = "both") {
  return {{"symbol", "SPY"}, {"expiration", expiration}, {"strike", strike}, {"right", right}};
}
json merged(std::initializer_list<json> parts) {
  json out = json::object();
  for (const auto& p : parts) out.update(p);
  return out;
}
const json kSession = {{"start_time", "09:30:00"}, {"end_time", "16:00:00"}};
const json kGreeks = {{"rate_type", "sofr"}, {"version", "latest"}};
json dates(const std::string& first, const std::string& last) { return {{"start_date", first}, {"end_date", last}}; }

// One band of a plan: its window (dates, or times when it has a ':') and
// its side ("" for none).
struct Band {
  std::string start, end, right;
};
std::string text(const Band& b) { return b.start + ".." + b.end + (b.right.empty() ? "" : " " + b.right); }

// The request a band sends: the whole request with the band's window in its
// date or time fields and its side in the contract; nothing else changes.
json band_params(const json& whole, const Band& b) {
  json patch = b.start.find(':') == std::string::npos ? dates(b.start, b.end)
                                                     : json{{"start_time", b.start}, {"end_time", b.end}};
  if (!b.right.empty()) patch["contract_spec"] = {{"right", b.right}};
  json out = whole;
  out.merge_patch(patch);
  return out;
}

std::vector<Band> one_day_bands(const std::vector<std::string>& days, const std::string& right = "") {
  std::vector<Band> out;
  for (const auto& d : days) out.push_back({d, d, right});
  return out;
}
std::vector<Band> operator+(std::vector<Band> a, const std::vector<Band>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<std::string> days_from(int first, int count) {
  std::vector<std::string> out;
  for (int d = first; d < first + count; ++d) out.push_back("202401" + std::string(d < 10 ? "0" : "") + std::to_string(d));
  return out;
}

std::vector<std::string> dumps(const std::vector<json>& v) {
  std::vector<std::string> out;
  for (const auto& j : v) out.push_back(j.dump());
  std::sort(out.begin(), out.end());
  return out;
}

const char* kSharded = "bulk fetch sharded across the request pool";
const char* kNotSharded = "bulk fetch not sharded \xe2\x80\x94 running on a single stream";

std::string field(const vlog::Event& e, std::string_view name) {
  const auto* v = e.field(name);
  return v ? vlog::to_string(*v) : std::string("<none>");
}

// The planner's decision and the bands it opened, in plan order, as the log
// tells them.
struct Planned {
  std::vector<std::string> decisions;  // "sharded <axis> <n>" or "not sharded: <reason>"
  std::vector<std::string> bands;      // text() of each band span, as the band tasks start
};
Planned planned(const vlog::ScopedCapture& logs) {
  Planned out;
  for (const auto& e : logs.events_with_target("vantrel::korvi::shard")) {
    if (e.message == kSharded) out.decisions.push_back("sharded " + field(e, "axis") + " " + field(e, "shards"));
    if (e.message == kNotSharded) out.decisions.push_back("not sharded: " + field(e, "reason"));
    if (e.message == "shard_band") {
      std::string right = field(e, "band_right");
      right = right == "None" ? "" : right.substr(6, right.size() - 8);  // Some("call")
      out.bands.push_back(text({field(e, "band_start"), field(e, "band_end"), right}));
    }
  }
  return out;
}

// The rows of every case: a row every half hour of the session, plus the
// two milliseconds around 10:00 (where the greeks time bands meet).
const json kDataset = {{"chunk_rows", 40}, {"step_ms", 1'800'000}, {"extra_ms", {35'999'999, 36'000'000}}};

struct Case {
  std::string name;
  std::uint32_t pool;
  Request request;
  std::string method;        // the bare method the calls go to
  json whole;                // the unsplit request's params
  std::vector<Band> plan;    // in plan order; empty: one stream
  std::string reason = {};   // one stream: the planner's reason ("" for none logged)
  std::optional<std::uint32_t> concurrency = std::nullopt;
  BulkFetchPolicy bulk = BulkFetchPolicy::Auto;
};

void run_case(OptionPeer& peer, const Case& c) {
  SCOPED_TRACE(c.name);
  peer.reset();
  const Outcome whole = c.request(peer.client(c.pool, BulkFetchPolicy::Off));
  EXPECT_EQ(dumps(peer.calls()), dumps({json{{"method", c.method}, {"params", c.whole}}}));

  peer.reset();
  vlog::ScopedCapture logs(vlog::Level::Debug);
  const auto& client = peer.client(c.pool, c.bulk, c.concurrency);
  const Outcome split = c.request(client);
  const Planned p = planned(logs);

  std::vector<json> expected;
  std::vector<std::string> plan;
  for (const auto& b : c.plan) {
    expected.push_back(json{{"method", c.method}, {"params", band_params(c.whole, b)}});
    plan.push_back(text(b));
  }
  if (c.plan.empty()) {
    expected.push_back(json{{"method", c.method}, {"params", c.whole}});
    EXPECT_EQ(p.decisions, c.reason.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{"not sharded: " + c.reason});
  } else {
    const bool time = c.plan.front().start.find(':') != std::string::npos;
    EXPECT_EQ(p.decisions, (std::vector<std::string>{std::string("sharded ") + (time ? "time " : "date ") +
                                                      std::to_string(c.plan.size())}));
  }
  // The service got exactly the band requests (in whatever order they
  // came), one band task each. (Plan order shows in the join: see
  // TheJoinFollowsPlanOrder.)
  EXPECT_EQ(dumps(peer.calls()), dumps(expected));
  std::sort(plan.begin(), plan.end());
  std::vector<std::string> opened = p.bands;
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, plan);
  // Never more calls open at once than the client has permits.
  EXPECT_LE(peer.get("/__stats")["max_open"].get<std::uint32_t>(), c.pool);
  EXPECT_TRUE(eventually([&] { return client.request_semaphore().available() == c.pool; }));

  ASSERT_EQ(split.error, whole.error);
  if (whole.error) return;
  EXPECT_GT(whole.rows, 0u);
  EXPECT_EQ(split.rows, whole.rows);
  EXPECT_TRUE(split.same(whole)) << "the merged rows or presence differ from the unsplit request's";
  if (!whole.rows_own_symbol) {
    EXPECT_EQ(split.common_symbol, std::optional<std::string>("SPY"));
  }
}

TEST(KorviOptionShard, BandPlansAndTheirMergeMatchTheUnsplitRequest) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  OptionPeer peer(kDataset);
  const json chain = {{"contract_spec", contract("*")}};
  const std::vector<Case> cases = {
      {"a chain tick pull: one band per day, more bands than permits", 2,
       request([](const MarketDataClient& c) {
         return c.option_history_trade_greeks_all("SPY", "*").start_date("2024-01-02").end_date("20240105");
       }),
       "GetOptionHistoryTradeGreeksAll", merged({chain, kSession, kGreeks, dates("20240102", "20240105")}),
       one_day_bands(days_from(2, 4))},
      {"chain bars over fewer days than the fan-out: call bands, then put bands", 8,
       request([](const MarketDataClient& c) {
         return c.option_history_ohlc("SPY", "*").interval("30m").start_date("20240102").end_date("20240103");
       }),
       "GetOptionHistoryOhlc",
       merged({chain, kSession, {{"interval", "30m"}}, dates("20240102", "20240103")}),
       one_day_bands(days_from(2, 2), "call") + one_day_bands(days_from(2, 2), "put")},
      {"bars of one contract: one stream", 4,
       request([](const MarketDataClient& c) {
         return c.option_history_ohlc("SPY", "2024-01-19").strike("100").right("C").interval("30m")
             .start_date("20240102").end_date("20240103");
       }),
       "GetOptionHistoryOhlc",
       merged({{{"contract_spec", contract("20240119", "100", "call")}}, kSession, {{"interval", "30m"}},
               dates("20240102", "20240103")}),
       {}, "bar grid provably small"},
      {"one day with times on greeks: time bands by side, the interval untouched", 4,
       request([](const MarketDataClient& c) {
         return c.option_history_greeks_all("SPY", "*").date("2024-01-03").start_time("09:30").end_time("10:30")
             .interval("tick");
       }),
       "GetOptionHistoryGreeksAll",
       merged({chain, kGreeks,
               {{"date", "20240103"}, {"start_time", "09:30"}, {"end_time", "10:30"}, {"interval", "tick"}}}),
       {{"09:30:00.000", "09:59:59.999", "call"}, {"10:00:00.000", "10:30:00.000", "call"},
        {"09:30:00.000", "09:59:59.999", "put"}, {"10:00:00.000", "10:30:00.000", "put"}}},
  };
  for (const auto& c : cases) run_case(peer, c);
}

TEST(KorviOptionShard, AtTimeRequestsOverAChain) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  OptionPeer peer(kDataset);
  const auto trade = [](std::string expiration, std::string strike, std::string right, std::string first,
                        std::string last) {
    return request([=](const MarketDataClient& c) {
      return c.option_at_time_trade("SPY", expiration, first, last, "10:00").strike(strike).right(right);
    });
  };
  const auto quote = [](std::string first, std::string last) {
    return request([=](const MarketDataClient& c) { return c.option_at_time_quote("SPY", "*", first, last, "10:00"); });
  };
  const auto at = [](json contract_spec, std::string first, std::string last) {
    return merged({{{"contract_spec", std::move(contract_spec)}}, dates(first, last), {{"time_of_day", "10:00:00.000"}}});
  };
  const std::string trades = "GetOptionAtTimeTrade", quotes = "GetOptionAtTimeQuote";
  const std::vector<Case> cases = {
      {"one day over a chain: one stream", 8, quote("20240102", "20240102"), quotes,
       at(contract("*"), "20240102", "20240102"), {}, "request shape has no cut axis"},
      {"one expiration and one strike: one stream", 8, trade("20240119", "100", "both", "20240102", "20240105"),
       trades, at(contract("20240119", "100"), "20240102", "20240105"), {}, "bar grid provably small"},
      {"every expiration at one strike is a chain", 8, trade("*", "105", "both", "20240102", "20240104"), trades,
       at(contract("*", "105"), "20240102", "20240104"),
       one_day_bands(days_from(2, 3), "call") + one_day_bands(days_from(2, 3), "put")},
      {"pool of 8, 4 days: calls for each day, then puts", 8, quote("20240102", "20240105"), quotes,
       at(contract("*"), "20240102", "20240105"),
       one_day_bands(days_from(2, 4), "call") + one_day_bands(days_from(2, 4), "put")},
      {"pool of 8, 5 days: five one-day bands of both sides", 8, quote("20240102", "20240106"), quotes,
       at(contract("*"), "20240102", "20240106"), one_day_bands(days_from(2, 5))},
      {"pool of 4, 10 days: four bands of whole days", 4, trade("*", "*", "both", "20240102", "20240111"), trades,
       at(contract("*"), "20240102", "20240111"),
       {{"20240102", "20240103", ""}, {"20240104", "20240106", ""}, {"20240107", "20240108", ""},
        {"20240109", "20240111", ""}}},
      {"calls only, pool of 8, 3 days: three one-day bands", 8, trade("*", "*", "call", "20240102", "20240104"),
       trades, at(contract("*", "*", "call"), "20240102", "20240104"), one_day_bands(days_from(2, 3))},
      {"concurrency 1: one stream", 8, quote("20240102", "20240105"), quotes, at(contract("*"), "20240102", "20240105"),
       {}, "fan-out width under two", 1},
      {"concurrency 0 counts as 1: one stream", 8, quote("20240102", "20240105"), quotes,
       at(contract("*"), "20240102", "20240105"), {}, "fan-out width under two", 0},
      {"bulk fetch off: one stream, nothing logged", 8, quote("20240102", "20240105"), quotes,
       at(contract("*"), "20240102", "20240105"), {}, "", std::nullopt, BulkFetchPolicy::Off},
      {"start after end: one stream", 8, quote("20240105", "20240102"), quotes, at(contract("*"), "20240105", "20240102"),
       {}, "request shape has no cut axis"},
  };
  for (const auto& c : cases) run_case(peer, c);
}

TEST(KorviOptionShard, NeverSplitNamesRunAsOneStream) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  OptionPeer peer(kDataset);
  const json chain = {{"contract_spec", contract("*")}};
  const json four_days = dates("20240102", "20240105");
  const json greeks_snapshot = merged({chain, kGreeks, {{"use_market_value", false}}});
  const std::string reason = "endpoint is not a shardable history endpoint";
  // The shapes the planner would cut on a shardable name: a chain over
  // several days (or, for snapshots, a whole chain).
  std::vector<Case> cases = {
      {"open interest", 8,
       request([](const MarketDataClient& c) {
         return c.option_history_open_interest("SPY", "*").start_date("20240102").end_date("20240105");
       }),
       "GetOptionHistoryOpenInterest", merged({chain, four_days}), {}, reason},
      {"end of day", 8,
       request([](const MarketDataClient& c) { return c.option_history_eod("SPY", "*", "20240102", "20240105"); }),
       "GetOptionHistoryEod", merged({chain, four_days}), {}, reason},
      {"greeks end of day", 8,
       request([](const MarketDataClient& c) {
         return c.option_history_greeks_eod("SPY", "*", "20240102", "20240105");
       }),
       "GetOptionHistoryGreeksEod", merged({chain, four_days, kGreeks, {{"underlyer_use_nbbo", false}}}), {}, reason},
      {"contract list", 8,
       request([](const MarketDataClient& c) { return c.option_list_contracts("trade", "2024-01-02").symbol("SPY"); }),
       "GetOptionListContracts", {{"request_type", "trade"}, {"symbol", {"SPY"}}, {"date", "20240102"}}, {}, reason},
  };
#define VANTREL_SNAPSHOT(factory, method, params)                                                              \
  cases.push_back({#factory, 8, request([](const MarketDataClient& c) { return c.factory("SPY", "*"); }), method, \
                   params, {}, reason})
  VANTREL_SNAPSHOT(option_snapshot_ohlc, "GetOptionSnapshotOhlc", chain);
  VANTREL_SNAPSHOT(option_snapshot_trade, "GetOptionSnapshotTrade", chain);
  VANTREL_SNAPSHOT(option_snapshot_quote, "GetOptionSnapshotQuote", chain);
  VANTREL_SNAPSHOT(option_snapshot_open_interest, "GetOptionSnapshotOpenInterest", chain);
  VANTREL_SNAPSHOT(option_snapshot_market_value, "GetOptionSnapshotMarketValue", chain);
  VANTREL_SNAPSHOT(option_snapshot_greeks_implied_volatility, "GetOptionSnapshotGreeksImpliedVolatility",
                   greeks_snapshot);
  VANTREL_SNAPSHOT(option_snapshot_greeks_all, "GetOptionSnapshotGreeksAll", greeks_snapshot);
  VANTREL_SNAPSHOT(option_snapshot_greeks_first_order, "GetOptionSnapshotGreeksFirstOrder", greeks_snapshot);
  VANTREL_SNAPSHOT(option_snapshot_greeks_second_order, "GetOptionSnapshotGreeksSecondOrder", greeks_snapshot);
  VANTREL_SNAPSHOT(option_snapshot_greeks_third_order, "GetOptionSnapshotGreeksThirdOrder", greeks_snapshot);
#undef VANTREL_SNAPSHOT
  for (const auto& c : cases) run_case(peer, c);
}

// The join awaits the bands in plan order: of several failed bands the first
// in plan order is reported, and when every band folds on NotFound, the first
// band's NotFound. Chain bars over two days on eight permits are planned as
// the calls of both days, then the puts of both days.
TEST(KorviOptionShard, TheJoinFollowsPlanOrder) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> failing;  // (right, day), each failing with its own message
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"every band folds", {{"call", "20240102"}, {"call", "20240103"}, {"put", "20240102"}, {"put", "20240103"}}, 5,
       "gRPC status NotFound: call 20240102"},
      {"the second call band and the first put band fail", {{"call", "20240103"}, {"put", "20240102"}}, 7,
       "gRPC status PermissionDenied: call 20240103"},
  };
  OptionPeer peer(kDataset);
  const auto& client = peer.client(8, BulkFetchPolicy::Auto);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reset();
    json scripts = json::array();
    for (const auto& [right, day] : c.failing) {
      scripts.push_back({{"when", {{"contract_spec.right", right}, {"start_date", day}}},
                         {"dataset", {{"status", c.status}, {"message", right + " " + day}}}});
    }
    peer.post("/__script", {{"GetOptionHistoryOhlc", scripts}});
    const Outcome r = request([](const MarketDataClient& on) {
      return on.option_history_ohlc("SPY", "*").interval("30m").start_date("20240102").end_date("20240103");
    })(client);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, c.error);
    EXPECT_TRUE(eventually([&] { return client.request_semaphore().available() == 8; }));
  }
}

// Contracts in merge order: dated expirations ascending, then expiration 0;
// non-zero strikes ascending, then 0; C, then P, then a row without a right.
// (A strike of -0.0 cannot reach the client: a price cell has no negative
// zero, so its place before 0.0 is the merge's own test.)
TEST(KorviOptionShard, MergedRowsFollowContractOrderThenBandOrderWhateverFinishesFirst) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  // The service lists every contract out of order, and every band carries
  // every contract of its day.
  OptionPeer peer({{"chunk_rows", 7},
                   {"step_ms", 3'600'000},
                   {"contract_order", "listed"},
                   {"expirations", {0, 20240216, 20240119}},
                   {"strikes", {0.0, 105.0, 100.0}},
                   {"rights", {"X", "P", "C"}}});
  const auto& client = peer.client(3, BulkFetchPolicy::Auto);
  // The first two days' bands wait at gates; the last finishes first, then
  // the second, then the first.
  peer.post("/__script", {{"GetOptionHistoryTradeQuote",
                           {{{"when", {{"start_date", "2024-01-02"}}}, {"gate", "first"}, {"dataset", true}},
                            {{"when", {{"start_date", "2024-01-03"}}}, {"gate", "second"}, {"dataset", true}}}}});
  auto fetch = request([](const MarketDataClient& c) {
    return c.option_history_trade_quote("SPY", "*").start_date("20240102").end_date("20240104");
  });
  auto running = std::async(std::launch::async, [&] { return fetch(client); });
  const auto ended = [&](const std::string& day) {
    const json calls = peer.get("/__requests");
    const json open = peer.get("/__open");
    const auto of_day = [&](const json& r) { return r["query"]["params"]["start_date"] == day; };
    return std::any_of(calls.begin(), calls.end(), of_day) && std::none_of(open.begin(), open.end(), of_day);
  };
  ASSERT_TRUE(eventually([&] { return ended("20240104"); }));
  peer.post("/__release", {{"gate", "second"}});
  ASSERT_TRUE(eventually([&] { return ended("20240103"); }));
  peer.post("/__release", {{"gate", "first"}});
  const Outcome split = running.get();
  ASSERT_FALSE(split.error) << *split.error;
  EXPECT_EQ(peer.calls().size(), 3u);

  using Key = std::tuple<std::int32_t, double, char32_t, std::int32_t, std::int32_t>;
  std::vector<Key> expected;
  for (const std::int32_t expiration : {20240119, 20240216, 0}) {
    for (const double strike : {100.0, 105.0, 0.0}) {
      for (const char32_t right : {U'C', U'P', U'\0'}) {
        for (const std::int32_t day : {20240102, 20240103, 20240104}) {
          for (std::int32_t ms = 36'000'000; ms <= 57'600'000; ms += 3'600'000) {
            expected.emplace_back(expiration, strike, right, day, ms);
          }
        }
      }
    }
  }
  const auto& rows = split.as<zelko::types::tick::TradeQuoteTick>().rows;
  std::vector<Key> got;
  for (const auto& r : rows) got.emplace_back(r.expiration, r.strike, r.right, r.date, r.ms_of_day);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(split.common_symbol, std::optional<std::string>("SPY"));

  // The same rows the unsplit request gets, in the service's own order.
  const Outcome whole = fetch(peer.client(3, BulkFetchPolicy::Off));
  ASSERT_FALSE(whole.error) << *whole.error;
  const auto& all = whole.as<zelko::types::tick::TradeQuoteTick>().rows;
  EXPECT_TRUE(std::is_permutation(rows.begin(), rows.end(), all.begin(), all.end()));
}

TEST(KorviOptionShard, TheServiceNeverSeesMoreOpenCallsThanPermits) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  OptionPeer peer(kDataset);
  const auto& client = peer.client(8, BulkFetchPolicy::Auto);
  // Twelve one-day bands on eight permits; the first eight calls wait at a
  // gate, so a band that did not wait for its permit would be seen here.
  json gated = json::array();
  for (int i = 0; i < 8; ++i) gated.push_back({{"gate", "all"}, {"dataset", true}});
  peer.post("/__script", {{"GetOptionHistoryTrade", gated}});
  auto fetch = request([](const MarketDataClient& c) {
    return c.option_history_trade("SPY", "*").right("put").start_date("20240102").end_date("20240113");
  });
  auto running = std::async(std::launch::async, [&] { return fetch(client); });
  ASSERT_TRUE(eventually([&] { return peer.get("/__stats")["open"] == 8; }));
  // A grace period for calls that should not come.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(peer.get("/__stats")["calls"], 8);
  peer.post("/__release", {{"gate", "all"}});
  const Outcome split = running.get();
  ASSERT_FALSE(split.error) << *split.error;
  EXPECT_EQ(peer.get("/__stats")["max_open"], 8);

  std::vector<json> expected;
  const json whole = merged({{{"contract_spec", contract("*", "*", "put")}}, kSession, dates("20240102", "20240113")});
  for (const auto& b : one_day_bands(days_from(2, 12))) {
    expected.push_back(json{{"method", "GetOptionHistoryTrade"}, {"params", band_params(whole, b)}});
  }
  EXPECT_EQ(dumps(peer.calls()), dumps(expected));
  const Outcome unsplit = fetch(peer.client(8, BulkFetchPolicy::Off));
  ASSERT_FALSE(unsplit.error) << *unsplit.error;
  EXPECT_TRUE(split.same(unsplit));
}

TEST(KorviOptionShard, PermitsAndCallsComeBackOnEveryWayOut) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  struct Case {
    const char* name;
    std::uint32_t pool;
    json scripts;  // queued for GetOptionHistoryTrade
    std::string error;
    std::size_t cancelled;  // calls the service sees cancelled
  };
  const json hold = {{"dataset", {{"after_chunks", 1}, {"hold", true}}}};
  const json refuse = {{"dataset", {{"status", 7}, {"message", "no entitlement"}}}};
  const std::string deadline = "Request deadline exceeded after 1500 ms";
  const std::string denied = "gRPC status PermissionDenied: no entitlement";
  const Case cases[] = {
      {"the deadline, two bands streaming and two waiting", 2, {hold, hold}, deadline, 2},
      {"a failing band", 2,
       {merged({refuse, {{"when", {{"start_date", "20240103"}}}}}),
        merged({hold, {{"when", {{"start_date", "20240105"}}}}})},
       denied, 0},
      {"the deadline on a pool of one", 1, {hold}, deadline, 1},
      {"a failing call on a pool of one", 1, {refuse}, denied, 0},
  };
  OptionPeer peer(kDataset);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reset();
    const auto& client = peer.client(c.pool, BulkFetchPolicy::Auto);
    peer.post("/__script", {{"GetOptionHistoryTrade", c.scripts}});
    const auto calls = [&](const MarketDataClient& on, std::optional<util::Duration> limit) {
      auto b = on.option_history_trade("SPY", "*").right("call").start_date("20240102").end_date("20240105");
      return runtime::run_blocking(std::move(b).with_deadline(limit.value_or(watchdog())).into_future());
    };
    const auto failed = calls(client, util::Duration::from_millis(1500));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), c.error);
    // Every permit back, every call over at the service.
    EXPECT_TRUE(eventually([&] { return client.request_semaphore().available() == c.pool; }));
    EXPECT_TRUE(eventually([&] { return peer.get("/__open").empty(); })) << peer.get("/__open").dump();
    if (c.cancelled > 0) {
      EXPECT_EQ(peer.get("/__cancellations").size(), c.cancelled) << peer.get("/__cancellations").dump();
    }
    // The next request on the same client runs to its end.
    peer.reset();
    const auto next = calls(client, std::nullopt);
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_FALSE(next->rows.empty());
  }
}

}  // namespace
}  // namespace vantrel::korvi::korvi_option_shard_test
