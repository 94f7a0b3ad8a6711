// The option members on every road a request can take: buffered as one
// stream or in bands (by day, or by option side), streamed to a blocking or
// an asynchronous handler, as one stream or in bands. One fake market-data
// service serves the whole suite; each case queues scripts that match the
// decoded request (its day or its side), so concurrent bands get fixed
// answers, and reads back what the service saw: the calls with their
// sessions, the calls the client cancelled, the calls still open. The
// harness (canned chunks, the roads, the fixture) is support/option_roads.hpp.

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "decode_test_util.hpp"
#include "korvi/endpoints.hpp"
#include "korvi/macros.hpp"
#include "korvi/request.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "runtime/blocking.hpp"
#include "support/market_data_fixture.hpp"
#include "support/option_roads.hpp"

namespace vantrel::korvi::korvi_option_roads_test {
namespace {

using namespace decode_test;
using namespace test::option_roads;
using error::Error;
using nlohmann::json;
namespace log = observability::log;
namespace metrics = observability::metrics;
using test::eventually;
using test::schema_path;

const std::string F = test::kFirstSession, R = test::kRenewedSession;
constexpr std::string_view kGreeks = "GetOptionHistoryGreeksAll";
constexpr std::string_view kTrades = "GetOptionHistoryTrade";

// Bounds every request whose own deadline is not under test: a fault that
// would hang shows as a Timeout error instead.
const util::Duration kWatchdog = util::Duration::from_millis(20'000);

// ---------------------------------------------------------------------------
// Interval greeks over two days of a chain: a call band and a put band when
// banded by side, else one stream asking for both sides.

endpoints::OptionHistoryGreeksAllBuilder greeks(const MarketDataClient& c) {
  return c.option_history_greeks_all("SPY", "20240119").start_date("20240102").end_date("20240103");
}

// Matches a call whose contract filter asks for `right`.
json contract_is(const std::string& right) { return {{"contract_spec", {{"right", right}}}}; }
// The side the case's faults are aimed at, and the other band's side.
std::string target_side(Road r) { return by_side(r) ? "call" : "both"; }
const char* const kOtherSide = "put";
const char* const kCallBand = "20240102..20240103 (call)";

// Rows of the target and of the other band.
const std::vector<std::vector<std::int64_t>> kTargetRows = {{1000, 1001}, {1002}};
const std::vector<std::vector<std::int64_t>> kOtherRows = {{2000}, {2001, 2002}};

// Queues `target` scripts for the target side and, on a banded road, the
// other band's rows.
void queue_greeks(test::ControlledMarketData& peer, Road road, const std::vector<json>& target) {
  json scripts = json::array();
  for (const auto& s : target) scripts.push_back(with(s, {{"when", contract_is(target_side(road))}}));
  if (by_side(road)) {
    scripts.push_back(with(rows_script(kGreeksHeaders, kOtherRows, 'P'), {{"when", contract_is(kOtherSide)}}));
  }
  peer.queue({{std::string(kGreeks), scripts}});
}

std::multiset<std::int64_t> bag_of(std::initializer_list<std::vector<std::int64_t>> parts) {
  std::multiset<std::int64_t> out;
  for (const auto& p : parts) out.insert(p.begin(), p.end());
  return out;
}

// ---------------------------------------------------------------------------
// Option trades over a chain, three days: a tick pull gets one band per day,
// more bands than the two permits.

endpoints::OptionHistoryTradeBuilder three_days(const MarketDataClient& c) {
  return std::move(c.option_history_trade("SPY", "20240119").start_date("20240102").end_date("20240104"))
      .with_deadline(kWatchdog);
}
const char* const kDays[] = {"20240102", "20240103", "20240104"};
// The rows of day i: two chunks.
std::vector<std::vector<std::int64_t>> day_rows(int i) {
  const std::int64_t base = 100'000 * (i + 1);
  return {{base + 1, base + 2}, {base + 3}};
}
json on_day(int i, json script) { return with(std::move(script), {{"when", {{"start_date", kDays[i]}}}}); }

TEST_F(OptionRoads, StreamedBandsHandEachChunkOverOnceAndFoldTheirEnds) {
  struct Case {
    const char* name;
    std::map<int, std::vector<json>> scripts;  // per day; rows of the day otherwise
    std::string outcome;                       // "ok" or the error's display text
    std::vector<int> delivering;               // the days whose rows all reach the handler
    std::vector<std::int64_t> also;            // more rows that reach it
    std::map<int, std::size_t> attempts;       // calls per day, when not one
  };
  const Case cases[] = {
      {"every band delivers", {}, "ok", {0, 1, 2}, {}, {}},
      {"an empty NotFound band folds", {{1, {status_script(5, "none")}}}, "ok", {0, 2}, {}, {}},
      {"every band NotFound", {{0, {status_script(5, "none")}}, {1, {status_script(5, "none")}}, {2, {status_script(5, "none")}}},
       "gRPC status NotFound: none", {}, {}, {}},
      {"a band fails while its siblings deliver", {{1, {status_script(7, "no entitlement")}}},
       "partial shard fetch: 1 band window(s) failed; re-pull: 20240103..20240103", {0, 2}, {}, {}},
      {"a band fails after rows of its own: not retried",
       {{1, {with(rows_script(kTradeHeaders, {day_rows(1)[0]}), status_script(14, "busy")), rows_script(kTradeHeaders, day_rows(1))}}},
       "partial shard fetch: 1 band window(s) failed; re-pull: 20240103..20240103", {0, 2}, day_rows(1)[0], {}},
      {"a band fails before any row of its own: retried alone",
       {{1, {status_script(14, "busy"), rows_script(kTradeHeaders, day_rows(1))}}}, "ok", {0, 1, 2}, {}, {{1, 2}}},
  };
  for (const bool async : {false, true}) {
    const Road road = async ? Road::StreamedAsyncBySide : Road::StreamedBySide;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + name_of(road));
      fresh();
      json scripts = json::array();
      for (int d = 0; d < 3; ++d) {
        const auto it = c.scripts.find(d);
        if (it == c.scripts.end()) {
          scripts.push_back(on_day(d, rows_script(kTradeHeaders, day_rows(d))));
        } else {
          for (const auto& s : it->second) scripts.push_back(on_day(d, s));
        }
      }
      peer_->queue({{std::string(kTrades), scripts}});
      auto client = connect(2, BulkFetchPolicy::Auto);
      Seen seen;
      const Outcome r = run_road(road, three_days(client), seen);
      if (c.outcome == "ok") {
        EXPECT_TRUE(r) << r.error().to_string();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.outcome);
      }
      std::multiset<std::int64_t> expected(c.also.begin(), c.also.end());
      for (const int d : c.delivering) {
        for (const auto m : flat(day_rows(d))) expected.insert(m);
      }
      EXPECT_EQ(seen.bag(), expected);
      EXPECT_EQ(seen.most_inside.load(), seen.calls > 0 ? 1 : 0) << "handler calls overlapped";
      // One band per day, each a one-day window of the whole chain.
      std::map<std::string, std::size_t> per_day;
      for (const auto& call : calls(kTrades)) {
        ++per_day[day_of(call)];
        EXPECT_EQ(params(call).value("end_date", ""), day_of(call));
        EXPECT_EQ(side_of(call), "both");
      }
      for (int d = 0; d < 3; ++d) {
        const auto want = c.attempts.contains(d) ? c.attempts.at(d) : 1u;
        EXPECT_EQ(per_day[kDays[d]], want) << kDays[d];
      }
      EXPECT_EQ(per_day.size(), 3u);
      // Never more calls open at once than the client has permits.
      EXPECT_LE(peer_->get("/__stats")["max_open"].get<int>(), 2);
      expect_all_released(client);
    }
  }
}

TEST_F(OptionRoads, AStopResetsTheOpenBandsAndAWaitingBandSendsNothing) {
  const json held_rows = with(rows_script(kTradeHeaders, {day_rows(0)[0]}), {{"hold", true}});
  struct Case {
    const char* name;
    json day0, day1;
    int stop_on;
    bool gated;  // day 0 waits for both calls to be at the service
  };
  const Case cases[] = {
      {"stopped on the first chunk while another band is open", with(held_rows, {{"gate", "first"}}),
       {{"hold", true}}, 0, true},
      {"stopped on the second chunk while two bands stream",
       with(rows_script(kTradeHeaders, {{1}, {2}, {3}, {4}}), {{"interval_ms", 100}}),
       with(rows_script(kTradeHeaders, {{11}, {12}, {13}, {14}}), {{"interval_ms", 100}}), 1, false},
  };
  for (const bool async : {false, true}) {
    const Road road = async ? Road::StreamedAsyncBySide : Road::StreamedBySide;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + name_of(road));
      fresh();
      peer_->queue({{std::string(kTrades),
                     {on_day(0, c.day0), on_day(1, c.day1), on_day(2, rows_script(kTradeHeaders, day_rows(2)))}}});
      auto client = connect(2, BulkFetchPolicy::Auto);
      Seen seen;
      Background request([&] { return run_road(road, three_days(client), seen, Control{c.stop_on, -1}); });
      if (c.gated) {
        ASSERT_TRUE(eventually([] { return calls(kTrades).size() == 2; }));
        peer_->release("first");
      }
      const Outcome r = request.join();
      EXPECT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(seen.calls, c.stop_on + 1);
      EXPECT_EQ(seen.most_inside.load(), 1);
      expect_all_released(client);
      // The third band waited for a permit; after the stop it opens nothing.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const auto seen_calls = calls(kTrades);
      std::set<std::string> days;
      for (const auto& call : seen_calls) days.insert(day_of(call));
      EXPECT_EQ(days, (std::set<std::string>{kDays[0], kDays[1]}));
      EXPECT_EQ(seen_calls.size(), 2u);
      // Both open calls were reset, not read to their end.
      EXPECT_TRUE(all_cancelled(seen_calls)) << peer_->cancellations().dump();
    }
  }
}

// The buffered join takes the bands in band order: the rows come in band
// order whatever order the bands end in, and a band's failure decides only
// once every earlier band has ended.
TEST_F(OptionRoads, TheBufferedJoinGoesInBandOrder) {
  struct Case {
    const char* name;
    std::vector<json> day0, day1, day2;
    // When set, day 0 waits at the gate "late" until this holds for the
    // calls of days 1 and 2; the request must not have ended by then.
    std::function<bool(const json&, const json&)> release_when;
    std::string outcome;          // "rows", or the error's display text
    std::vector<int> rows_days;   // with "rows": the days whose rows come back, in this order
    std::vector<int> reset_days;  // days whose call the client must have cancelled
    std::vector<int> ended_days;  // days whose call must have ended on its own
    // Whether every band's call must reach the service: a failure decided
    // before the last band is sent may cancel that band on the client.
    bool every_band_sent = true;
  };
  const auto rows_of = [](int d) { return rows_script(kTradeHeaders, day_rows(d)); };
  const std::string drift = "chunk 2 headers drifted from first-chunk schema; first: "
                            "[ms_of_day,price,expiration,strike,right,root]; chunk: "
                            "[price,ms_of_day,expiration,strike,right,root]";
  const Case cases[] = {
      {"the first band ends last", {with(rows_of(0), {{"gate", "late"}})}, {rows_of(1)}, {rows_of(2)},
       [](const json& d1, const json& d2) { return !open(d1) && !open(d2); }, "rows", {0, 1, 2}, {}, {0, 1, 2}},
      {"a later failure waits for the earlier band, then resets the bands after it",
       {with(rows_of(0), {{"gate", "late"}})}, {status_script(7, "no entitlement")},
       {with(rows_script(kTradeHeaders, {day_rows(2)[0]}), {{"hold", true}})},
       [](const json& d1, const json& d2) { return !open(d1) && open(d2); }, "gRPC status PermissionDenied: no entitlement",
       {}, {2}, {0, 1}},
      {"an empty NotFound band folds", {rows_of(0)}, {status_script(5, "none")}, {rows_of(2)}, {}, "rows", {0, 2}, {}, {}},
      {"every band NotFound: the first band's, though it ends last",
       {with(status_script(5, "none 1"), {{"delay_ms", 300}})}, {status_script(5, "none 2")},
       {status_script(5, "none 3")}, {}, "gRPC status NotFound: none 1", {}, {}, {}},
      {"NotFound after rows fails the request",
       {rows_of(0)}, {with(rows_script(kTradeHeaders, {day_rows(1)[0]}), status_script(5, "gone"))}, {rows_of(2)}, {},
       "gRPC status NotFound: gone", {}, {}, {}, false},
      {"a band's headers drift from the first band's", {rows_of(0)}, {rows_of(1)},
       {rows_script(kTradeDrift, day_rows(2))}, {}, "decode failed (codec: " + drift + "): " + drift, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    json scripts = json::array();
    for (const auto& s : c.day0) scripts.push_back(on_day(0, s));
    for (const auto& s : c.day1) scripts.push_back(on_day(1, s));
    for (const auto& s : c.day2) scripts.push_back(on_day(2, s));
    peer_->queue({{std::string(kTrades), scripts}});
    auto client = connect(3, BulkFetchPolicy::Auto);
    Seen seen;
    Background request([&] { return run_road(Road::Buffered, three_days(client), seen); });
    if (c.release_when) {
      const auto by_day = [] {
        std::map<std::string, json> out;
        for (const auto& call : calls(kTrades)) out[day_of(call)] = call;
        return out;
      };
      ASSERT_TRUE(eventually([&] {
        auto d = by_day();
        return d.size() == 3 && c.release_when(d[kDays[1]], d[kDays[2]]);
      })) << peer_->requests().dump();
      // Give a request that would not wait for its first band the time to end.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(request.done()) << "the request ended before its first band";
      peer_->release("late");
    }
    const Outcome r = request.join();
    if (c.outcome == "rows") {
      ASSERT_TRUE(r) << r.error().to_string();
      std::vector<std::int64_t> expected;
      for (const int d : c.rows_days) {
        for (const auto m : flat(day_rows(d))) expected.push_back(m);
      }
      EXPECT_EQ(seen.ms, expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.outcome);
      EXPECT_TRUE(seen.ms.empty());
    }
    expect_all_released(client);
    std::map<std::string, json> by_day;
    std::size_t total = 0;
    for (const auto& call : calls(kTrades)) {
      by_day[day_of(call)] = call;
      ++total;
    }
    EXPECT_EQ(total, by_day.size()) << "no band retried";
    if (c.every_band_sent) {
      EXPECT_EQ(total, 3u) << "every band once";
    }
    std::vector<json> to_reset;
    for (const int d : c.reset_days) to_reset.push_back(by_day[kDays[d]]);
    EXPECT_TRUE(all_cancelled(to_reset)) << peer_->cancellations().dump();
    const auto reset = cancelled();
    for (const int d : c.ended_days) EXPECT_FALSE(reset.contains(by_day[kDays[d]]["call"].get<std::int64_t>())) << kDays[d];
  }
}

// ---------------------------------------------------------------------------
// A refused cell, then a transient status

// A trade row whose `column` holds a text, a kind no trade column takes.
std::vector<Bytes> refused_row(std::int64_t ms, std::string_view column) {
  auto row = contract_row(ms, 'C');
  const auto at = std::find(kTradeHeaders.begin(), kTradeHeaders.end(), column);
  if (at == kTradeHeaders.end()) throw std::invalid_argument("no trade column " + std::string(column));
  row[static_cast<std::size_t>(at - kTradeHeaders.begin())] = text("n/a");
  return row;
}

// A band is parsed as its chunks come: it fails at the first chunk the
// parser refuses, reads no further, and nothing the stream says after that
// can turn the refusal into a retry. One stream is collected whole and
// parsed once, at its end: there the transient status that ends it comes
// first and is retried, and the refused table is thrown away with the
// attempt.
TEST_F(OptionRoads, ARefusedChunkFailsItsBandAtOnceWhileOneStreamRetriesTheStatusAfterIt) {
  const std::int64_t day = 200'000;  // the rows of the faulty call (day 1 of three_days)
  struct Case {
    const char* name;
    std::vector<std::string> messages;  // what the faulty call sends
    bool held;                          // then held open; else it ends with UNAVAILABLE
    std::string error;                  // the band's failure
  };
  // The failure of a text cell in `column` (the table's column `index`) at
  // `row`, counted over the whole response.
  const auto refusal = [](std::string_view column, int index, int row, std::string_view kinds) {
    const std::string what = "column `" + std::string(column) + "` (index " + std::to_string(index) + ", row " +
                             std::to_string(row) + "): expected " + std::string(kinds) + ", got Text";
    return "decode failed (codec: " + what + "): " + what;
  };
  const Case cases[] = {
      {"a text price in the first chunk",
       {chunk_hex(kTradeHeaders, {refused_row(day + 1, "price"), contract_row(day + 2, 'C')})}, false,
       refusal("price", 1, 0, "Price|Number")},
      {"a text ms_of_day in the second chunk, after rows",
       {chunk(kTradeHeaders, {day + 1, day + 2}), chunk_hex({}, {contract_row(day + 3, 'C'), refused_row(day + 4, "ms_of_day")})},
       false, refusal("ms_of_day", 0, 3, "Number|Timestamp")},
      {"a text price, then the call held open",
       {chunk(kTradeHeaders, {day + 1}), chunk_hex({}, {refused_row(day + 2, "price")})}, true,
       refusal("price", 1, 1, "Price|Number")},
  };
  const json busy = status_script(14, "busy");
  const auto retried_rows = day_rows(1);
  for (const auto& c : cases) {
    for (const bool banded : {true, false}) {
      // One stream reads to the end the held call never sends.
      if (c.held && !banded) continue;
      // What answers the calls after the faulty one: rows, or the same fault.
      for (const bool same_again : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (banded ? ", in day bands" : ", one stream") +
                     (same_again ? ", every call the same" : ", rows on a second call"));
        fresh();
        json faulty = {{"messages", c.messages}};
        if (c.held) {
          faulty["hold"] = true;
        } else {
          faulty.update(busy);
        }
        const std::vector<json> target =
            same_again ? std::vector<json>{faulty, faulty, faulty}
                       : std::vector<json>{faulty, rows_script(kTradeHeaders, retried_rows)};
        json scripts = json::array();
        for (const auto& s : target) scripts.push_back(banded ? on_day(1, s) : s);
        if (banded) {
          scripts.push_back(on_day(0, rows_script(kTradeHeaders, day_rows(0))));
          scripts.push_back(on_day(2, rows_script(kTradeHeaders, day_rows(2))));
        }
        peer_->queue({{std::string(kTrades), scripts}});
        auto client = connect(3, banded ? BulkFetchPolicy::Auto : BulkFetchPolicy::Off);
        metrics::ScopedCapture m;
        Seen seen;
        const Outcome r = run_road(Road::Buffered, three_days(client), seen);
        expect_all_released(client);
        const auto all = calls(kTrades);
        std::vector<json> target_calls;
        for (const auto& call : all) {
          if (!banded || day_of(call) == kDays[1]) target_calls.push_back(call);
        }
        const auto retries = test::counts(m, "option_history_trade").retries;
        if (banded) {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().to_string(), c.error);
          EXPECT_TRUE(r.error().is<Error::Decode>());
          EXPECT_TRUE(seen.ms.empty());
          // The faulty band was called once; every other band at most once
          // (the failure may abort one before its call goes out).
          EXPECT_EQ(target_calls.size(), 1u);
          EXPECT_LE(all.size(), 3u);
          EXPECT_EQ(retries, 0u);
          // A call still open after the refused chunk is reset, not read on.
          if (c.held) {
            EXPECT_TRUE(all_cancelled(target_calls)) << peer_->cancellations().dump();
          }
        } else if (same_again) {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().to_string(), "gRPC status Unavailable: busy");
          EXPECT_TRUE(r.error().is<Error::Grpc>());
          EXPECT_TRUE(seen.ms.empty());
          EXPECT_EQ(target_calls.size(), 3u);
          EXPECT_EQ(retries, 2u);
        } else {
          ASSERT_TRUE(r) << r.error().to_string();
          // Only the second call's rows: the refused table went with its attempt.
          EXPECT_EQ(seen.ms, flat(retried_rows));
          EXPECT_EQ(target_calls.size(), 2u);
          EXPECT_EQ(retries, 1u);
        }
        // The one stream asked for the whole window.
        if (!banded) {
          for (const auto& call : all) {
            EXPECT_EQ(day_of(call), kDays[0]);
            EXPECT_EQ(params(call).value("end_date", ""), kDays[2]);
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Damaged chunks and drifting headers

TEST_F(OptionRoads, DamagedChunksAndDriftingHeadersGiveTheirDecodeErrors) {
  const std::string drift = "chunk 2 headers drifted from first-chunk schema; first: "
                            "[ms_of_day,delta,expiration,strike,right,root]; chunk: "
                            "[ms_of_day,delta,strike,expiration,right,root]";
  const std::vector<std::string> reordered = {"ms_of_day", "delta", "strike", "expiration", "right", "root"};
  const std::string between = "chunk 1 headers drifted from first-chunk schema; first: "
                              "[ms_of_day,delta,expiration,strike,right,root]; chunk: "
                              "[ms_of_day,delta,strike,expiration,right,root]";
  // The reordered headers over rows in that order.
  const auto reordered_chunk = [&](bool headers, const std::vector<std::int64_t>& ms, char right) {
    std::vector<std::vector<Bytes>> rows;
    for (const auto m : ms) {
      auto row = contract_row(m, right);
      std::swap(row[2], row[3]);
      rows.push_back(row);
    }
    return chunk_hex(headers ? reordered : std::vector<std::string>{}, rows);
  };
  struct Case {
    const char* name;
    json target;                       // the target side's script
    std::optional<json> other;         // the other band's, when not its rows
    bool banded_only;                  // only the banded roads have two bands
    std::string error;                 // "" for success; else the error text
    bool prefix;                       // error is a prefix (else the whole text)
    std::vector<std::int64_t> before;  // what a stream hands out of the target before the damage
  };
  const Case cases[] = {
      {"headers drift in the third chunk",
       json{{"messages", {chunk(kGreeksHeaders, {1000, 1001}), chunk({}, {1002}), reordered_chunk(true, {1003}, 'C')}}},
       std::nullopt, false, "decode failed (codec: " + drift + "): " + drift, false, {1000, 1001, 1002}},
      {"a chunk that is no table", json{{"messages", {chunk(kGreeksHeaders, {1000}), test::chunk_not_a_table()}}},
       std::nullopt, false, "decode failed (protobuf decode: ", true, {1000}},
      {"a chunk flagged zstd that is plain text",
       json{{"messages", {chunk(kGreeksHeaders, {1000}), test::chunk_flagged_zstd_but_plain()}}}, std::nullopt, false,
       "decompression failed (zstd: ", true, {1000}},
      {"two bands under different headers", rows_script(kGreeksHeaders, kTargetRows),
       json{{"messages", {reordered_chunk(true, {2000}, 'P'), reordered_chunk(false, {2001, 2002}, 'P')}}}, true,
       "decode failed (codec: " + between + "): " + between, false, {}},
  };
  for (const auto& c : cases) {
    for (const Road road : kRoads) {
      if (c.banded_only && !by_side(road)) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + name_of(road));
      fresh();
      json scripts = json::array({with(c.target, {{"when", contract_is(target_side(road))}})});
      if (by_side(road)) {
        const json other = c.other ? *c.other : rows_script(kGreeksHeaders, kOtherRows, 'P');
        scripts.push_back(with(other, {{"when", contract_is(kOtherSide)}}));
      }
      peer_->queue({{std::string(kGreeks), scripts}});
      auto client = connect(road);
      Seen seen;
      const Outcome r = run_road(road, std::move(greeks(client)).with_deadline(kWatchdog), seen);
      // Each band's own headers rule its chunks: bands of a stream are never
      // held against each other; the buffered merge holds them.
      const bool drift_between = c.other.has_value();
      if (drift_between && streamed(road)) {
        EXPECT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(seen.bag(), bag_of({flat(kTargetRows), flat(kOtherRows)}));
      } else if (streamed(road) && by_side(road)) {
        // The damaged band fails after the other band delivered rows.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), std::string("partial shard fetch: 1 band window(s) failed; re-pull: ") + kCallBand);
        EXPECT_EQ(seen.bag(), bag_of({c.before, flat(kOtherRows)}));
      } else {
        ASSERT_FALSE(r);
        const std::string text = r.error().to_string();
        if (c.prefix) {
          EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
        } else {
          EXPECT_EQ(text, c.error);
        }
        EXPECT_TRUE(r.error().is<Error::Decode>() || r.error().is<Error::Decompress>()) << text;
        // A buffered request hands out nothing; a stream what came before.
        EXPECT_EQ(seen.ms, streamed(road) ? c.before : std::vector<std::int64_t>{});
      }
      // Never retried.
      std::size_t target_calls = 0;
      for (const auto& call : calls(kGreeks)) target_calls += side_of(call) == target_side(road);
      EXPECT_EQ(target_calls, 1u);
      expect_all_released(client);
    }
  }
}

// ---------------------------------------------------------------------------
// Deadlines

TEST_F(OptionRoads, TheDeadlineEndsAStalledRequestOnEveryRoad) {
  // Rows, then nothing: the service holds every call open.
  const auto held = [](const std::vector<std::int64_t>& ms, char right) {
    return json{{"messages", {chunk(kGreeksHeaders, ms, right)}}, {"hold", true}};
  };
  struct Source {
    const char* name;
    std::optional<util::Duration> builder;  // the builder's timeout; none: the configuration's
    std::string error;
  };
  const Source sources[] = {
      {"the builder's timeout", util::Duration::from_millis(700), "Request deadline exceeded after 700 ms"},
      {"the configured timeout", std::nullopt, "Request deadline exceeded after 1000 ms"},
  };
  for (const auto& source : sources) {
    for (const Road road : kRoads) {
      SCOPED_TRACE(std::string(source.name) + ", " + name_of(road));
      fresh();
      json scripts = json::array({with(held({1000, 1001}, 'C'), {{"when", contract_is(target_side(road))}})});
      if (by_side(road)) scripts.push_back(with(held({2000}, 'P'), {{"when", contract_is(kOtherSide)}}));
      peer_->queue({{std::string(kGreeks), scripts}});
      auto client = connect(road, [](config::DirectConfig& c) { c.market_data.request_timeout_secs = 1; });
      auto builder = greeks(client);
      if (source.builder) builder = std::move(builder).with_deadline(*source.builder);
      Seen seen;
      const Outcome r = run_road(road, std::move(builder), seen);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), source.error);
      EXPECT_TRUE(r.error().is<Error::Timeout>());
      // A stream hands out what came before the stall; a buffered request
      // nothing.
      if (!streamed(road)) {
        EXPECT_TRUE(seen.ms.empty());
      } else if (!by_side(road)) {
        EXPECT_EQ(seen.ms, (std::vector<std::int64_t>{1000, 1001}));
      }
      expect_all_released(client);
      // Every call the service saw was cancelled by the client.
      const auto all = calls(kGreeks);
      EXPECT_EQ(all.size(), by_side(road) ? 2u : 1u);
      EXPECT_TRUE(all_cancelled(all)) << peer_->cancellations().dump();
    }
  }
}

TEST_F(OptionRoads, AZeroTimeoutRunsWithoutADeadline) {
  // The answer comes after the configured timeout; a zero timeout on the
  // builder means none at all.
  for (const Road road : {Road::Buffered, Road::Streamed, Road::StreamedAsync}) {
    SCOPED_TRACE(name_of(road));
    fresh();
    queue_greeks(*peer_, road, {with(rows_script(kGreeksHeaders, kTargetRows), {{"delay_ms", 1300}})});
    auto client = connect(road, [](config::DirectConfig& c) { c.market_data.request_timeout_secs = 1; });
    Seen seen;
    const Outcome r = run_road(road, std::move(greeks(client)).with_deadline(util::Duration::from_millis(0)), seen);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(seen.bag(), bag_of({flat(kTargetRows)}));
    expect_all_released(client);
  }
}

// ---------------------------------------------------------------------------
// A handler that throws

TEST_F(OptionRoads, AThrowingHandlerEndsTheStreamWithItsFailure) {
  for (const Road road : kRoads) {
    if (!streamed(road)) continue;
    SCOPED_TRACE(name_of(road));
    fresh();
    // Every band keeps its call open after its rows: the failure must end
    // them, not wait for them.
    const auto open_after = [](const std::vector<std::vector<std::int64_t>>& rows, char right) {
      return with(rows_script(kGreeksHeaders, rows, right), {{"hold", true}});
    };
    json scripts = json::array({with(open_after({{1000}, {1001}, {1002}}, 'C'), {{"when", contract_is(target_side(road))}})});
    if (by_side(road)) scripts.push_back(with(open_after({{2000}, {2001}, {2002}}, 'P'), {{"when", contract_is(kOtherSide)}}));
    peer_->queue({{std::string(kGreeks), scripts}});
    auto client = connect(road);
    metrics::ScopedCapture m;
    Seen seen;
    const Outcome r = run_road(road, std::move(greeks(client)).with_deadline(kWatchdog), seen, Control{-1, 1});
    ASSERT_FALSE(r) << "a handler failure never ends in success";
    EXPECT_EQ(r.error().to_string(), "configuration error (internal): stream handler failed: boom");
    const auto* config = r.error().get_if<Error::Config>();
    ASSERT_TRUE(config);
    // The handler saw the chunks up to the one it failed on, none after.
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.ms.size(), 2u);
    EXPECT_EQ(seen.most_inside.load(), 1);
    expect_all_released(client);
    EXPECT_TRUE(all_cancelled(calls(kGreeks))) << peer_->cancellations().dump();
    // Not retried (the other side's band may be stopped before its call
    // goes out); the stream itself ended well, so its latency counts.
    EXPECT_GE(calls(kGreeks).size(), 1u);
    EXPECT_LE(calls(kGreeks).size(), by_side(road) ? 2u : 1u);
    EXPECT_EQ(test::counts(m, "option_history_greeks_all"), (test::Counts{1, 0, 0, 1}));
  }
}

// ---------------------------------------------------------------------------
// Retries and restarts

TEST_F(OptionRoads, RetryAndRestartRulesOnEveryRoad) {
  const json busy = status_script(14, "busy");
  const json rows = rows_script(kGreeksHeaders, kTargetRows);
  const json rows_then_busy = with(rows_script(kGreeksHeaders, {kTargetRows[0]}), busy);
  enum class Kind { BeforeRows, AfterRows, Unauthenticated };
  struct Case {
    const char* name;
    Kind kind;
    std::vector<json> target;
  };
  const Case cases[] = {
      {"a transient status before any row", Kind::BeforeRows, {busy, rows}},
      {"a transient status after rows", Kind::AfterRows, {rows_then_busy, rows}},
      {"an expired session", Kind::Unauthenticated, {rows}},
  };
  for (const auto& c : cases) {
    for (const Road road : kRoads) {
      SCOPED_TRACE(std::string(c.name) + ", " + name_of(road));
      fresh();
      queue_greeks(*peer_, road, c.target);
      auto client = connect(road);
      if (c.kind == Kind::Unauthenticated) {
        peer_->accept_only(R);
        login_->script(json::array({test::login_answer(R.c_str())}));
      }
      metrics::ScopedCapture m;
      Seen seen;
      const Outcome r = run_road(road, std::move(greeks(client)).with_deadline(kWatchdog), seen);
      const auto other = by_side(road) ? flat(kOtherRows) : std::vector<std::int64_t>{};
      // A buffered request starts its collection over; a stream never hands
      // a row over twice, so once rows are out a transient failure is final.
      const bool fatal = c.kind == Kind::AfterRows && streamed(road);
      std::size_t target_calls = 0;
      for (const auto& call : calls(kGreeks)) target_calls += side_of(call) == target_side(road);
      if (!fatal) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(seen.bag(), bag_of({flat(kTargetRows), other}));
        // A refused call is retried; after an expired session a band whose
        // first call came after the re-login has one call only.
        if (c.kind == Kind::Unauthenticated) {
          EXPECT_GE(target_calls, 1u);
        } else {
          EXPECT_EQ(target_calls, 2u);
        }
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  by_side(road) ? std::string("partial shard fetch: 1 band window(s) failed; re-pull: ") + kCallBand
                                : std::string("gRPC status Unavailable: busy"));
        EXPECT_EQ(seen.bag(), bag_of({kTargetRows[0], other}));
        EXPECT_EQ(target_calls, 1u);
      }
      const auto seen_counts = test::counts(m, "option_history_greeks_all");
      EXPECT_EQ(seen_counts.requests, 1u);
      EXPECT_EQ(seen_counts.retries, c.kind == Kind::Unauthenticated || fatal ? 0u : 1u);
      EXPECT_EQ(seen_counts.latencies, fatal ? 0u : 1u);
      if (c.kind == Kind::Unauthenticated) {
        // One re-login for every band; each band's calls on the old session
        // were refused, and its last call carries the renewed one in its
        // query info, as the service decoded it.
        EXPECT_EQ(login_->requests().size(), 1u);
        std::map<std::string, std::vector<json>> per_side;
        for (const auto& call : calls(kGreeks)) per_side[side_of(call)].push_back(call);
        EXPECT_EQ(per_side.size(), by_side(road) ? 2u : 1u);
        bool any_refused = false;
        for (const auto& [side, list] : per_side) {
          ASSERT_LE(list.size(), 2u) << side;
          for (std::size_t i = 0; i + 1 < list.size(); ++i) {
            EXPECT_EQ(list[i]["session"], F) << side;
            EXPECT_TRUE(list[i]["rejected"].get<bool>()) << side;
            any_refused = true;
          }
          EXPECT_EQ(list.back()["session"], R) << side;
          EXPECT_FALSE(list.back()["rejected"].get<bool>()) << side;
          EXPECT_EQ(list.back()["query"]["query_info"]["1"]["session"], R) << side;
        }
        EXPECT_TRUE(any_refused);
      }
      expect_all_released(client);
    }
  }
}

// A band's retry and restart warnings say which band it was: its fields
// come first, whatever the log level (the capture takes WARN only, so no
// DEBUG band line is made); a request that is not cut has no band to name.
TEST_F(OptionRoads, RetryAndRestartWarningsOfABandCarryItsFields) {
  using BandFields = std::vector<std::pair<std::string, std::string>>;
  struct Shape {
    const char* name;
    std::string_view method;
    std::string endpoint;
    BulkFetchPolicy bulk;
    json target_when;                 // the faulty call's match; null: every call
    std::vector<json> others;         // the other bands' scripts
    json rows;                        // the faulty call's second answer
    BandFields band;                  // the faulty band's fields; none when not cut
    std::function<Outcome(const MarketDataClient&, Road, Seen&)> run;
  };
  const auto run_trades = [](const MarketDataClient& c, Road road, Seen& seen) {
    return run_road(road, three_days(c), seen);
  };
  const Shape shapes[] = {
      {"a day band", kTrades, "option_history_trade", BulkFetchPolicy::Auto, {{"start_date", kDays[1]}},
       {on_day(0, rows_script(kTradeHeaders, day_rows(0))), on_day(2, rows_script(kTradeHeaders, day_rows(2)))},
       rows_script(kTradeHeaders, day_rows(1)),
       {{"band_start", "20240103"}, {"band_end", "20240103"}, {"band_right", "None"}}, run_trades},
      {"a side band", kGreeks, "option_history_greeks_all", BulkFetchPolicy::Auto, contract_is("call"),
       {with(rows_script(kGreeksHeaders, kOtherRows, 'P'), {{"when", contract_is(kOtherSide)}})},
       rows_script(kGreeksHeaders, kTargetRows),
       {{"band_start", "20240102"}, {"band_end", "20240103"}, {"band_right", "Some(\"call\")"}},
       [](const MarketDataClient& c, Road road, Seen& seen) {
         return run_road(road, std::move(greeks(c)).with_deadline(kWatchdog), seen);
       }},
      {"a request not cut", kTrades, "option_history_trade", BulkFetchPolicy::Off, nullptr, {},
       rows_script(kTradeHeaders, day_rows(0)), {}, run_trades},
  };
  struct Fault {
    const char* name;
    json script;
    std::string message;                   // the warning it logs
    std::vector<std::string> own_fields;   // the warning's fields after the band's
    std::string error;
    bool streams_only;  // a buffered request retries a refreshed session at once, unlogged
  };
  const Fault faults[] = {
      {"UNAVAILABLE before any row", status_script(14, "busy"), "transient gRPC error — retrying with backoff",
       {"endpoint", "attempt", "delay_ms", "error"}, "gRPC status Unavailable: busy", false},
      {"UNAUTHENTICATED before any row", status_script(16, "expired"),
       "session refresh during stream — restarting from chunk zero", {"endpoint", "attempt", "error"},
       "gRPC status Unauthenticated: expired", true},
  };
  for (const auto& shape : shapes) {
    for (const auto& fault : faults) {
      for (const Road road : {Road::Buffered, Road::Streamed, Road::StreamedAsync}) {
        if (fault.streams_only && !streamed(road)) continue;
        SCOPED_TRACE(std::string(shape.name) + ", " + fault.name + ", " + name_of(road));
        fresh();
        json scripts = json::array();
        for (const auto& s : {fault.script, shape.rows}) {
          scripts.push_back(shape.target_when.is_null() ? s : with(s, {{"when", shape.target_when}}));
        }
        for (const auto& s : shape.others) scripts.push_back(s);
        peer_->queue({{std::string(shape.method), scripts}});
        auto client = connect(3, shape.bulk);
        login_->script(json::array({test::login_answer(R.c_str())}));
        std::vector<log::Event> warnings;
        Seen seen;
        Outcome r;
        {
          log::ScopedCapture capture(log::Level::Warn);
          r = shape.run(client, road, seen);
          warnings = capture.events_with_target(macros::kLogTarget);
        }
        ASSERT_TRUE(r) << r.error().to_string();
        expect_all_released(client);
        // The faulty call and its second try; every other band once.
        const auto all = calls(shape.method);
        EXPECT_EQ(all.size(), 2 + shape.others.size());
        ASSERT_EQ(warnings.size(), 1u);
        const log::Event& w = warnings[0];
        EXPECT_EQ(w.level, log::Level::Warn);
        EXPECT_EQ(w.message, fault.message);
        std::vector<std::string> names, expected;
        for (const auto& f : w.fields) names.push_back(f.name);
        for (const auto& [name, value] : shape.band) {
          expected.push_back(name);
          const log::Value* v = w.field(name);
          ASSERT_NE(v, nullptr) << name;
          EXPECT_EQ(log::to_string(*v), value) << name;
        }
        expected.insert(expected.end(), fault.own_fields.begin(), fault.own_fields.end());
        EXPECT_EQ(names, expected);
        const auto text_of = [&w](std::string_view name) {
          const log::Value* v = w.field(name);
          return v ? log::to_string(*v) : std::string("<absent>");
        };
        EXPECT_EQ(text_of("endpoint"), shape.endpoint);
        EXPECT_EQ(text_of("attempt"), "1");
        EXPECT_EQ(text_of("error"), fault.error);
      }
    }
  }
}

// A request made from inside an asynchronous handler of the same client:
// with every permit taken it fails at once instead of waiting for its own
// caller; with one free it runs, never cut into bands.
TEST_F(OptionRoads, ARequestFromInsideAnAsyncHandler) {
  struct Case {
    const char* name;
    std::uint32_t pool;
    std::string inner;  // what the inner request gave
  };
  const Case cases[] = {
      {"every permit taken", 1, "reentrancy"},
      {"a permit free", 2, "3 rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The outer request asks for one day (bars over one day are never cut);
    // the inner one for two days of the chain, a shape that is cut anywhere
    // else.
    peer_->queue({{std::string(kGreeks),
                   {with(rows_script(kGreeksHeaders, {{2000}}), {{"when", {{"date", "20240102"}}}}),
                    with(rows_script(kGreeksHeaders, kTargetRows), {{"when", {{"end_date", "20240103"}}}})}}});
    auto client = connect(c.pool, BulkFetchPolicy::Auto);
    std::vector<std::string> inner;
    auto outer = client.option_history_greeks_all("SPY", "20240119").date("20240102").with_deadline(kWatchdog);
    const Outcome r = runtime::run_blocking(std::move(outer).stream_ticks_async(
        [&](columns::Ticks<zelko::types::tick::GreeksAllTick>) -> asio::awaitable<bool> {
          auto nested = co_await std::move(greeks(client)).with_deadline(kWatchdog).into_future();
          inner.push_back(nested ? std::to_string(nested->rows.size()) + " rows"
                          : nested.error().is<Error::HandlerReentrancy>() ? "reentrancy"
                                                                          : nested.error().to_string());
          co_return false;
        }));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(inner, std::vector<std::string>{c.inner});
    const auto all = calls(kGreeks);
    std::vector<json> nested;
    for (const auto& call : all) {
      if (params(call).value("end_date", "") == "20240103") nested.push_back(call);
    }
    EXPECT_EQ(all.size() - nested.size(), 1u);
    // Refused: nothing sent. Run: one stream over the whole window.
    ASSERT_EQ(nested.size(), c.inner == "reentrancy" ? 0u : 1u);
    for (const auto& call : nested) {
      EXPECT_EQ(day_of(call), "20240102");
      EXPECT_EQ(side_of(call), "both");
    }
    expect_all_released(client);
  }
}

}  // namespace
}  // namespace vantrel::korvi::korvi_option_roads_test
