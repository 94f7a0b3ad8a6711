// Buffered requests split into bands, over the wire: the dataset mode of the
// fake market-data service answers every window from the same made-up rows,
// so a request cut into bands can be held against the same request sent
// whole, and the windows the service saw show how it was cut.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "grpc_test_support.hpp"
#include "korvi/endpoints.hpp"
#include "korvi/request.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "support/market_data_fixture.hpp"
#include "util/progress.hpp"

namespace vantrel::korvi::korvi_sharded_buffered_test {
namespace {

using error::Error;
using nlohmann::json;
namespace vlog = observability::log;
namespace metrics = observability::metrics;
using Trades = columns::Ticks<zelko::types::tick::TradeTick>;
using BulkFetchPolicy = config::korvi::BulkFetchPolicy;
using Fetched = std::expected<Trades, Error>;
using Fetch = std::function<asio::awaitable<Fetched>(const MarketDataClient&)>;

using test::schema_path;

// Every request carries one, so a band that never ends fails the test
// instead of hanging it.
util::Duration watchdog() { return util::Duration::from_millis(20'000); }

// A window as the peer reports it.
json window(const std::string& symbol, const std::string& first, const std::string& last, std::int64_t start_ms,
            std::int64_t end_ms, std::optional<std::string> right = std::nullopt) {
  json w = {{"symbol", symbol}, {"start_date", first}, {"end_date", last}, {"start_ms", start_ms}, {"end_ms", end_ms}};
  if (right) w["right"] = *right;
  return w;
}

constexpr std::int64_t k0930 = 34'200'000, k1030 = 37'800'000, k1600 = 57'600'000;

// One dataset peer, and clients of it made on demand.
struct DataPeer {
  test::FakeLogin login{false};
  test::Peer peer;

  // With a barrier of k, no call is answered before k calls have arrived.
  explicit DataPeer(const json& dataset, int barrier = 0)
      : peer("fake_market_data.py", json{{"dataset", dataset}, {"barrier", barrier}}, schema_path()) {}

  MarketDataClient client(std::uint32_t pool, BulkFetchPolicy bulk, std::uint32_t attempts = 3,
                          std::optional<util::Duration> retry_delay = std::nullopt) {
    return test::connected_client(login, peer.port(), [&](config::DirectConfig& config) {
      config.market_data.max_concurrent_requests = pool;
      config.market_data.bulk_fetch = bulk;
      config.retry.max_attempts = attempts;
      if (retry_delay) config.retry.initial_delay = config.retry.max_delay = *retry_delay;
    });
  }

  // The {window, attempt} of every call that arrived, until none has come
  // for a while; in arrival order.
  std::vector<json> requests() {
    std::vector<json> seen;
    while (auto ev = peer.next_event("request", std::chrono::milliseconds(400))) {
      seen.push_back(json{{"window", (*ev)["window"]}, {"attempt", (*ev)["attempt"]}});
    }
    return seen;
  }
  std::vector<json> cancelled_windows() {
    std::vector<json> seen;
    while (auto ev = peer.next_event("cancelled", std::chrono::milliseconds(400))) seen.push_back((*ev)["window"]);
    return seen;
  }
};

std::vector<json> windows_of(const std::vector<json>& requests) {
  std::vector<json> out;
  for (const auto& r : requests) out.push_back(r["window"]);
  return out;
}
std::vector<json> sorted(std::vector<json> v) {
  std::sort(v.begin(), v.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
  return v;
}

Fetched fetch(const MarketDataClient& client, const Fetch& request) { return runtime::run_blocking(request(client)); }

// The permits come back when the aborted bands reach their next suspension
// point, which may be just after the request has returned.
bool permits_back(const MarketDataClient& client, std::size_t pool) {
  for (int i = 0; i < 250; ++i) {
    if (client.request_semaphore().available() == pool) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return client.request_semaphore().available() == pool;
}

using test::Counts;
using test::counts;

// Four weekdays, 09:30 to 10:30, a row every 30 s.
Fetch four_days() {
  return [](const MarketDataClient& c) {
    return c.stock_history_trade("AAPL")
        .start_date("20240102")
        .end_date("20240105")
        .start_time("09:30:00")
        .end_time("10:30:00")
        .with_deadline(watchdog())
        .into_future();
  };
}
std::vector<json> four_day_bands() {
  std::vector<json> out;
  for (const char* d : {"20240102", "20240103", "20240104", "20240105"}) out.push_back(window("AAPL", d, d, k0930, k1030));
  return out;
}
const json kStocks = {{"chunk_rows", 25}, {"step_ms", 30'000}};

TEST(KorviShardedBuffered, BandsServeEveryWindowOnceAndMergeLikeOneStream) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  struct Case {
    const char* name;
    json dataset;
    std::uint32_t pool;
    std::string endpoint;
    Fetch request;
    json whole;                  // the window of the unsplit call
    std::vector<json> bands;     // the windows of the band calls
    std::vector<std::int32_t> edges;  // milliseconds that must come back once per day and contract
  };
  json edges_dataset = kStocks;
  edges_dataset["extra_ms"] = {40'049'999, 40'050'000, 45'899'999, 45'900'000, 51'749'999, 51'750'000};
  json zstd_dataset = {{"chunk_rows", 7}, {"zstd", true}, {"step_ms", 60'000},
                       {"extra_ms", {38'700'249, 38'700'250, 43'200'500, 43'200'501}}};
  json chain = {{"chunk_rows", 40}, {"step_ms", 600'000}, {"expirations", {20240119, 20240216}},
                {"strikes", {100.0, 105.0}}};
  const Case cases[] = {
      {"one date band per day", kStocks, 4, "stock_history_trade", four_days(),
       window("AAPL", "20240102", "20240105", k0930, k1030), four_day_bands(), {}},
      {"seven days in three bands of whole days", kStocks, 3, "stock_history_trade",
       [](const MarketDataClient& c) {
         return c.stock_history_trade("AAPL").start_date("20240101").end_date("20240107").start_time("09:30:00")
             .end_time("10:30:00").with_deadline(watchdog()).into_future();
       },
       window("AAPL", "20240101", "20240107", k0930, k1030),
       {window("AAPL", "20240101", "20240102", k0930, k1030), window("AAPL", "20240103", "20240104", k0930, k1030),
        window("AAPL", "20240105", "20240107", k0930, k1030)},
       {}},
      {"one day in four time bands, edges inclusive", edges_dataset, 4, "stock_history_trade",
       [](const MarketDataClient& c) {
         return c.stock_history_trade("AAPL").date("20240103").start_time("09:30:00").end_time("16:00:00")
             .with_deadline(watchdog()).into_future();
       },
       window("AAPL", "20240103", "20240103", k0930, k1600),
       {window("AAPL", "20240103", "20240103", k0930, 40'049'999),
        window("AAPL", "20240103", "20240103", 40'050'000, 45'899'999),
        window("AAPL", "20240103", "20240103", 45'900'000, 51'749'999),
        window("AAPL", "20240103", "20240103", 51'750'000, k1600)},
       {k0930, 40'049'999, 40'050'000, 45'899'999, 45'900'000, 51'749'999, 51'750'000, k1600}},
      {"compressed chunks, a fractional end and two time bands", zstd_dataset, 2, "stock_history_trade",
       [](const MarketDataClient& c) {
         return c.stock_history_trade("AAPL").date("20240103").start_time("09:30").end_time("12:00:00.5")
             .with_deadline(watchdog()).into_future();
       },
       window("AAPL", "20240103", "20240103", k0930, 43'200'500),
       {window("AAPL", "20240103", "20240103", k0930, 38'700'249),
        window("AAPL", "20240103", "20240103", 38'700'250, 43'200'500)},
       {38'700'249, 38'700'250, 43'200'500}},
      {"an option chain split by side and day", chain, 4, "option_history_trade",
       [](const MarketDataClient& c) {
         return c.option_history_trade("SPY", "*").start_date("20240102").end_date("20240103")
             .with_deadline(watchdog()).into_future();
       },
       window("SPY", "20240102", "20240103", k0930, k1600, "both"),
       {window("SPY", "20240102", "20240102", k0930, k1600, "call"),
        window("SPY", "20240103", "20240103", k0930, k1600, "call"),
        window("SPY", "20240102", "20240102", k0930, k1600, "put"),
        window("SPY", "20240103", "20240103", k0930, k1600, "put")},
       {k0930, k1600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataPeer peer(c.dataset);
    auto whole_client = peer.client(c.pool, BulkFetchPolicy::Off);
    const Fetched whole = fetch(whole_client, c.request);
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(windows_of(peer.requests()), std::vector<json>{c.whole});

    auto client = peer.client(c.pool, BulkFetchPolicy::Auto);
    metrics::ScopedCapture m;
    const Fetched split = fetch(client, c.request);
    ASSERT_TRUE(split) << split.error().to_string();
    const auto calls = peer.requests();
    // Each band asked once, and the bands are exactly the expected cut.
    EXPECT_EQ(sorted(windows_of(calls)), sorted(c.bands));
    for (const auto& call : calls) EXPECT_EQ(call["attempt"], 1) << call.dump();

    ASSERT_FALSE(whole->rows.empty());
    EXPECT_EQ(split->rows.size(), whole->rows.size());
    EXPECT_TRUE(split->rows == whole->rows) << "the merged rows differ from the unsplit rows";
    EXPECT_EQ(split->presence, whole->presence);
    EXPECT_EQ(split->presence.common_symbol, c.whole["symbol"].get<std::string>());
    for (const std::int32_t edge : c.edges) {
      const auto n = std::count_if(split->rows.begin(), split->rows.end(),
                                   [edge](const auto& row) { return row.ms_of_day == edge; });
      // Once per day and contract of the window.
      const std::size_t per = c.endpoint == "option_history_trade" ? 2 * 8 : 1;
      EXPECT_EQ(static_cast<std::size_t>(n), per) << "millisecond " << edge;
    }
    EXPECT_EQ(counts(m, c.endpoint), (Counts{1, 0, 0, 1}));
    EXPECT_EQ(client.request_semaphore().available(), c.pool);
  }
}

// A watched request counts its bands as they end, buffered and streamed: the
// planner's four bands of four days, or one band for a request run as one
// stream; read between the wait's slices (as the Python layer reads it),
// the count never goes back, its total is that plan's once known, and a
// request that ends well ends with every band counted.
TEST(KorviShardedBuffered, ProgressCountsTheBandsAsTheyEnd) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  namespace progress = util::progress;
  DataPeer peer(kStocks);
  struct Case {
    const char* name;
    BulkFetchPolicy bulk;
    bool streamed;
    std::uint64_t bands;
  };
  const Case cases[] = {
      {"buffered, split", BulkFetchPolicy::Auto, false, 4},
      {"streamed, split", BulkFetchPolicy::Auto, true, 4},
      {"buffered, one stream", BulkFetchPolicy::Off, false, 1},
      {"streamed, one stream", BulkFetchPolicy::Off, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = peer.client(4, c.bulk);
    auto counter = std::make_shared<progress::Counter>(progress::Unit::Bands);
    std::vector<progress::Counter::Snapshot> seen;
    const runtime::Interrupt look = [&]() -> std::optional<Error> {
      seen.push_back(counter->read());
      return std::nullopt;
    };
    auto builder = client.stock_history_trade("AAPL")
                       .start_date("20240102")
                       .end_date("20240105")
                       .start_time("09:30:00")
                       .end_time("10:30:00")
                       .with_deadline(watchdog())
                       .with_progress(counter);
    std::size_t rows = 0;
    bool ok = false;
    if (c.streamed) {
      auto r = runtime::run_blocking(std::move(builder).stream_ticks([&rows](Trades chunk) {
        rows += chunk.rows.size();
        return request::ChunkControl::Continue;
      }),
                                     look);
      ok = r.has_value();
    } else {
      auto r = runtime::run_blocking(std::move(builder).into_future(), look);
      ok = r.has_value();
      if (ok) rows = r->rows.size();
    }
    ASSERT_TRUE(ok);
    EXPECT_GT(rows, 0u);
    EXPECT_EQ(windows_of(peer.requests()).size(), c.bands);
    seen.push_back(counter->read());
    EXPECT_EQ(seen.back().done, c.bands);
    EXPECT_EQ(seen.back().total, c.bands);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].unit, progress::Unit::Bands);
      EXPECT_TRUE(seen[i].total == progress::kUnknown || seen[i].total == c.bands) << seen[i].total;
      if (i > 0) {
        EXPECT_GE(seen[i].done, seen[i - 1].done);
      }
    }
  }
}

TEST(KorviShardedBuffered, ATransientBandFailureIsRetriedOnItsOwn) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  json dataset = kStocks;
  // Rows first, so the retried band must drop what its failed attempt got.
  dataset["rules"] = {{{"window", {{"start_date", "20240103"}}},
                       {"attempt", 1},
                       {"after_chunks", 2},
                       {"status", 14},
                       {"message", "busy"},
                       {"retry_seconds", 0},
                       {"retry_nanos", 30'000'000}}};
  DataPeer peer(dataset);
  auto whole_client = peer.client(4, BulkFetchPolicy::Off);
  const Fetched whole = fetch(whole_client, four_days());
  ASSERT_TRUE(whole) << whole.error().to_string();
  peer.requests();

  auto client = peer.client(4, BulkFetchPolicy::Auto);
  metrics::ScopedCapture m;
  vlog::ScopedCapture logs(vlog::Level::Debug);
  const Fetched split = fetch(client, four_days());
  ASSERT_TRUE(split) << split.error().to_string();
  // Each band opens its span once and names its window on its own events,
  // retried or not.
  std::multiset<std::string> opened;
  std::multiset<std::string> finished;
  auto window_of = [](const vlog::Event& e) {
    const auto* start = e.field("band_start");
    const auto* end = e.field("band_end");
    const auto* right = e.field("band_right");
    if (!start || !end || !right) return std::string("no window");
    return vlog::to_string(*start) + ".." + vlog::to_string(*end) + " " + vlog::to_string(*right);
  };
  for (const auto& e : logs.events()) {
    if (e.target == "vantrel::korvi::shard" && e.message == "shard_band") opened.insert(window_of(e));
    if (e.message == "shard band finished") finished.insert(window_of(e));
  }
  std::multiset<std::string> days;
  for (const char* d : {"20240102", "20240103", "20240104", "20240105"}) days.insert(std::string(d) + ".." + d + " None");
  EXPECT_EQ(opened, days);
  EXPECT_EQ(finished, days);
  std::vector<json> expected;
  for (const auto& w : four_day_bands()) expected.push_back(json{{"window", w}, {"attempt", 1}});
  expected.push_back(json{{"window", window("AAPL", "20240103", "20240103", k0930, k1030)}, {"attempt", 2}});
  EXPECT_EQ(sorted(peer.requests()), sorted(expected));
  EXPECT_TRUE(split->rows == whole->rows) << split->rows.size() << " rows, unsplit " << whole->rows.size();
  EXPECT_EQ(split->presence, whole->presence);
  EXPECT_EQ(counts(m, "stock_history_trade"), (Counts{1, 1, 1, 1}));
}

TEST(KorviShardedBuffered, NotFoundBandsFoldUnlessNothingIsLeft) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  json weekdays = kStocks;
  weekdays["skip_weekends"] = true;
  json rows_then_not_found = kStocks;
  rows_then_not_found["rules"] = {
      {{"window", {{"start_date", "20240103"}}}, {"after_chunks", 1}, {"status", 5}, {"message", "gone"}}};
  const auto days = [](std::string first, std::string last) -> Fetch {
    return [first, last](const MarketDataClient& c) {
      return c.stock_history_trade("AAPL").start_date(first).end_date(last).start_time("09:30:00")
          .end_time("10:30:00").with_deadline(watchdog()).into_future();
    };
  };
  struct Case {
    const char* name;
    json dataset;
    Fetch request;
    std::size_t bands;
    std::string outcome;  // "like unsplit", or the error's display text
  };
  const Case cases[] = {
      {"a weekend between two days folds away", weekdays, days("20240105", "20240108"), 4, "like unsplit"},
      {"a weekend alone is NotFound", weekdays, days("20240106", "20240107"), 2,
       "gRPC status NotFound: no data in window"},
      {"NotFound after rows fails the band", rows_then_not_found, days("20240102", "20240105"), 4,
       "gRPC status NotFound: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataPeer peer(c.dataset);
    auto whole_client = peer.client(4, BulkFetchPolicy::Off);
    const Fetched whole = fetch(whole_client, c.request);
    peer.requests();
    auto client = peer.client(4, BulkFetchPolicy::Auto);
    const Fetched split = fetch(client, c.request);
    EXPECT_EQ(peer.requests().size(), c.bands);
    if (c.outcome == "like unsplit") {
      ASSERT_TRUE(whole) << whole.error().to_string();
      ASSERT_TRUE(split) << split.error().to_string();
      ASSERT_FALSE(split->rows.empty());
      EXPECT_TRUE(split->rows == whole->rows);
      EXPECT_EQ(split->presence, whole->presence);
    } else {
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error().to_string(), c.outcome);
      const auto* grpc = split.error().get_if<Error::Grpc>();
      ASSERT_TRUE(grpc);
      EXPECT_EQ(grpc->kind, error::GrpcStatusKind::NotFound);
    }
    EXPECT_TRUE(permits_back(client, 4));
  }
}

TEST(KorviShardedBuffered, AnotherBandFailureFailsTheRequestAndCancelsTheRest) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  json dataset = kStocks;
  dataset["rules"] = {
      {{"window", {{"start_date", "20240103"}}}, {"delay_ms", 100}, {"status", 7}, {"message", "no entitlement"}},
      {{"window", {{"start_date", "20240105"}}}, {"after_chunks", 1}, {"hold", true}}};
  // Every band is at the peer before the failure, so the held one is
  // cancelled there however slowly the bands set out.
  DataPeer peer(dataset, 4);
  auto client = peer.client(4, BulkFetchPolicy::Auto);
  metrics::ScopedCapture m;
  const Fetched split = fetch(client, four_days());
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().to_string(), "gRPC status PermissionDenied: no entitlement");
  const auto* grpc = split.error().get_if<Error::Grpc>();
  ASSERT_TRUE(grpc);
  EXPECT_EQ(grpc->kind, error::GrpcStatusKind::PermissionDenied);
  // Not retried: every window once.
  std::vector<json> expected;
  for (const auto& w : four_day_bands()) expected.push_back(json{{"window", w}, {"attempt", 1}});
  EXPECT_EQ(sorted(peer.requests()), sorted(expected));
  // The held band is cancelled at the peer, not left streaming; a band still
  // sending when the failure came (a slow build) is cancelled too, the failed
  // one never.
  const auto cancelled = peer.cancelled_windows();
  const json held = window("AAPL", "20240105", "20240105", k0930, k1030);
  EXPECT_NE(std::find(cancelled.begin(), cancelled.end(), held), cancelled.end()) << json(cancelled).dump();
  EXPECT_EQ(std::find(cancelled.begin(), cancelled.end(), window("AAPL", "20240103", "20240103", k0930, k1030)),
            cancelled.end());
  EXPECT_TRUE(permits_back(client, 4));
  EXPECT_EQ(counts(m, "stock_history_trade"), (Counts{1, 1, 0, 0}));
}

TEST(KorviShardedBuffered, DriftedBandHeadersNameTheBand) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  const std::vector<std::string> swapped = {"ms_of_day", "sequence", "price", "condition", "exchange",
                                            "size",      "date",     "root"};
  struct Case {
    const char* name;
    std::string first, last, drifting;
    bool skip_weekends;
    std::size_t position;  // in the list of bands that joined
    std::uint64_t errors;  // one per NotFound band attempt
  };
  const Case cases[] = {
      {"the third of three bands", "20240102", "20240104", "20240104", false, 2, 0},
      {"folded bands do not count", "20240105", "20240108", "20240108", true, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json dataset = kStocks;
    dataset["skip_weekends"] = c.skip_weekends;
    dataset["rules"] = {{{"window", {{"start_date", c.drifting}}}, {"headers", swapped}}};
    DataPeer peer(dataset);
    auto client = peer.client(4, BulkFetchPolicy::Auto);
    metrics::ScopedCapture m;
    const Fetched split = runtime::run_blocking(client.stock_history_trade("AAPL")
                                                    .start_date(c.first)
                                                    .end_date(c.last)
                                                    .start_time("09:30:00")
                                                    .end_time("10:30:00")
                                                    .with_deadline(watchdog())
                                                    .into_future());
    ASSERT_FALSE(split);
    const std::string drift = "chunk " + std::to_string(c.position) +
                              " headers drifted from first-chunk schema; first: "
                              "[ms_of_day,sequence,size,condition,exchange,price,date,root]; chunk: "
                              "[ms_of_day,sequence,price,condition,exchange,size,date,root]";
    EXPECT_EQ(split.error().to_string(), "decode failed (codec: " + drift + "): " + drift);
    // A failed merge records no latency.
    EXPECT_EQ(counts(m, "stock_history_trade"), (Counts{1, c.errors, 0, 0}));
  }
}

TEST(KorviShardedBuffered, TheDeadlineEndsWaitingStreamingAndSleepingBands) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  // A tick pull over the call side of a chain takes one band per day, not
  // capped by the pool: five bands on two permits, three of them waiting.
  struct Case {
    const char* name;
    json rule;
    std::optional<util::Duration> retry_delay;
    std::size_t cancels;
  };
  const Case cases[] = {
      {"two bands streaming, three waiting", {{"after_chunks", 1}, {"hold", true}}, std::nullopt, 2},
      {"two bands sleeping before a retry, three waiting", {{"after_chunks", 1}, {"status", 14}, {"message", "busy"}},
       util::Duration::from_millis(60'000), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataPeer peer(json{{"chunk_rows", 10}, {"step_ms", 600'000}, {"rules", {c.rule}}});
    auto client = peer.client(2, BulkFetchPolicy::Auto, 5, c.retry_delay);
    metrics::ScopedCapture m;
    const Fetched r = runtime::run_blocking(client.option_history_trade("SPY", "*")
                                                .right("call")
                                                .start_date("20240102")
                                                .end_date("20240106")
                                                .with_deadline(util::Duration::from_millis(1500))
                                                .into_future());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Request deadline exceeded after 1500 ms");
    // Only the two bands holding permits ever reached the peer.
    const auto calls = peer.requests();
    EXPECT_EQ(calls.size(), 2u) << json(calls).dump();
    EXPECT_EQ(peer.cancelled_windows().size(), c.cancels);
    EXPECT_TRUE(permits_back(client, 2));
    const auto seen = counts(m, "option_history_trade");
    EXPECT_EQ(seen.requests, 1u);
    EXPECT_EQ(seen.latencies, 0u);
  }
}

}  // namespace
}  // namespace vantrel::korvi::korvi_sharded_buffered_test
