// Split streamed requests: the join's fold of band ends, the join itself
// over in-memory bands, and whole calls against the grpcio fake market-data
// service with both handler forms.

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode_test_util.hpp"
#include "grpc_test_support.hpp"
#include "korvi/endpoints.hpp"
#include "korvi/request.hpp"
#include "korvi/shard/stream.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "runtime/blocking.hpp"
#include "support/market_data_fixture.hpp"

namespace vantrel::korvi::korvi_sharded_stream_test {
namespace {

using namespace decode_test;
using error::Error;
using nlohmann::json;
namespace metrics = observability::metrics;
namespace vlog = observability::log;
using Trades = columns::Ticks<zelko::types::tick::TradeTick>;
using shard::ShardBand;
using shard::StreamBandOutcome;

shard::ShardPlan day_bands(int n) {
  shard::ShardPlan plan;
  for (int i = 0; i < n; ++i) {
    const std::string day = "2024010" + std::to_string(i + 1);
    plan.push_back(ShardBand{ShardBand::Date{day, day, std::nullopt}});
  }
  return plan;
}

Error grpc_error(error::GrpcStatusKind kind, std::string message) {
  return Error(Error::Grpc{kind, std::move(message), std::nullopt, std::nullopt});
}

// ---------------------------------------------------------------------------
// The fold

TEST(KorviShardStream, FoldTable) {
  using K = error::GrpcStatusKind;
  struct End {
    std::size_t band;
    bool delivered;
    std::optional<Error> error;
  };
  struct Case {
    const char* name;
    int bands;
    std::vector<End> ends;  // in completion order
    std::string outcome;    // "ok" or the error's display text
    std::size_t debugs, warns;
  };
  const Error not_found_a = grpc_error(K::NotFound, "none a");
  const Error not_found_b = grpc_error(K::NotFound, "none b");
  const Error busy = grpc_error(K::Unavailable, "busy");
  const Error broke = grpc_error(K::Internal, "broke");
  const std::string nf_a = not_found_a.to_string(), busy_text = busy.to_string(), broke_text = broke.to_string();
  std::vector<End> twenty_fail{{0, true, std::nullopt}};
  for (std::size_t i = 1; i <= 20; ++i) twenty_fail.push_back({i, false, broke});
  std::string twenty_list;
  for (int i = 1; i <= 16; ++i) twenty_list += (i > 1 ? ", b" : "b") + std::to_string(i) + "..x";
  const Case cases[] = {
      {"all succeed", 3, {{2, true, {}}, {0, true, {}}, {1, false, {}}}, "ok", 0, 0},
      {"one empty NotFound among deliverers", 4,
       {{0, true, {}}, {3, false, not_found_a}, {1, true, {}}, {2, true, {}}}, "ok", 1, 0},
      {"all NotFound, nothing delivered: the first one seen", 2, {{1, false, not_found_a}, {0, false, not_found_b}},
       nf_a, 2, 0},
      {"a failure, nothing delivered: that failure unchanged", 3,
       {{1, false, busy}, {0, false, {}}, {2, false, not_found_b}}, busy_text, 1, 1},
      {"first failure seen wins, not the first band", 3, {{2, false, busy}, {0, false, broke}, {1, false, {}}},
       busy_text, 0, 2},
      {"a band delivers then fails", 2, {{0, false, {}}, {1, true, busy}},
       "partial shard fetch: 1 band window(s) failed; re-pull: 20240102..20240102", 0, 1},
      {"delivery after the failure still makes it partial", 2, {{1, false, busy}, {0, true, {}}},
       "partial shard fetch: 1 band window(s) failed; re-pull: 20240102..20240102", 0, 1},
      {"bands 3 and 1 fail after band 0 delivered: plan order", 4,
       {{0, true, {}}, {3, false, broke}, {1, false, busy}, {2, false, {}}},
       "partial shard fetch: 2 band window(s) failed; re-pull: 20240102..20240102, 20240104..20240104", 0, 2},
      {"NotFound after rows is a failure", 2, {{0, true, not_found_a}, {1, false, {}}},
       "partial shard fetch: 1 band window(s) failed; re-pull: 20240101..20240101", 0, 1},
      {"twenty failed: sixteen listed", 21, twenty_fail,
       "partial shard fetch: 20 band window(s) failed; re-pull: " + twenty_list + ", and 4 more", 0, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shard::ShardPlan plan = day_bands(c.bands > 9 ? 0 : c.bands);
    if (c.bands > 9) {
      for (int i = 0; i < c.bands; ++i) {
        plan.push_back(ShardBand{ShardBand::Time{"b" + std::to_string(i), "x", std::nullopt}});
      }
    }
    vlog::ScopedCapture logs(vlog::Level::Debug);
    shard::StreamJoinFold fold(plan);
    for (const auto& e : c.ends) {
      std::expected<void, Error> r;
      if (e.error) r = std::unexpected(*e.error);
      fold.record(e.band, StreamBandOutcome{e.delivered, std::move(r)});
    }
    auto r = std::move(fold).finish();
    if (c.outcome == "ok") {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.outcome);
      // The value keeps every failed band, not only the listed ones.
      if (const auto* partial = r.error().get_if<Error::PartialShardFetch>()) {
        std::size_t failed = 0;
        for (const auto& e : c.ends) failed += e.error && !(e.error->to_string().rfind("gRPC status NotFound", 0) == 0 && !e.delivered);
        EXPECT_EQ(partial->failed.size(), failed);
      }
    }
    std::size_t debugs = 0, warns = 0;
    for (const auto& e : logs.events_with_target("vantrel::korvi::shard")) {
      if (e.message == "empty shard band (NotFound) folded to zero chunks") ++debugs;
      if (e.message == "shard band failed terminally; sibling bands drain to completion") {
        ++warns;
        ASSERT_TRUE(e.field("band"));
        ASSERT_TRUE(e.field("error"));
        bool a_plan_band = false;
        for (const auto& b : plan) a_plan_band = a_plan_band || vlog::to_string(*e.field("band")) == b.debug();
        EXPECT_TRUE(a_plan_band) << vlog::to_string(*e.field("band"));
      }
    }
    EXPECT_EQ(debugs, c.debugs);
    EXPECT_EQ(warns, c.warns);
  }
}

// ---------------------------------------------------------------------------
// The join over in-memory bands

// A band that waits far longer than any test runs, unless cancelled.
asio::awaitable<void> park(bool& cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(60));
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const asio::system_error&) {
    cancelled = true;
    throw;
  }
}

TEST(KorviShardStream, AStopCancelsTheOtherBandsAndAFailureDoesNot) {
  const shard::ShardPlan plan = day_bands(3);
  struct Case {
    const char* name;
    bool stop;  // band 0 ends having set the stop
    std::string outcome;
  };
  const Case cases[] = {
      {"a stop cancels the parked bands, which count as success", true, "ok"},
      {"a failure lets the siblings run to their end", false,
       "partial shard fetch: 1 band window(s) failed; re-pull: 20240101..20240101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool stopped = false;
    bool parked_cancelled[2] = {false, false};
    int parked_finished = 0;
    std::vector<shard::StreamBand> bands;
    bands.push_back([&](bool& delivered) -> asio::awaitable<std::expected<void, Error>> {
      delivered = true;
      if (c.stop) {
        stopped = true;
        co_return std::expected<void, Error>();
      }
      co_return std::unexpected(grpc_error(error::GrpcStatusKind::Internal, "broke"));
    });
    for (int i = 0; i < 2; ++i) {
      bands.push_back([&, i](bool&) -> asio::awaitable<std::expected<void, Error>> {
        if (c.stop) {
          auto parked = park(parked_cancelled[i]);
          co_await std::move(parked);
        } else {
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
          co_await timer.async_wait(asio::use_awaitable);
        }
        ++parked_finished;
        co_return std::unexpected(grpc_error(error::GrpcStatusKind::NotFound, "nothing"));
      });
    }
    auto r = runtime::run_blocking(shard::join_streaming_shards(std::move(bands), plan, [&] { return stopped; }));
    if (c.outcome == "ok") {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.outcome);
    }
    EXPECT_EQ(parked_cancelled[0], c.stop);
    EXPECT_EQ(parked_cancelled[1], c.stop);
    EXPECT_EQ(parked_finished, c.stop ? 0 : 2);
  }
}

TEST(KorviShardStream, AnEmptyPlanSucceedsAtOnce) {
  auto r = runtime::run_blocking(shard::join_streaming_shards({}, {}, [] { return false; }));
  EXPECT_TRUE(r);
}

// ---------------------------------------------------------------------------
// Over the wire

using test::schema_path;

std::vector<Bytes> trade(std::int64_t ms) { return {number(ms), price(100, 8), text("AAPL")}; }
const std::vector<std::string> kHeaders = {"ms_of_day", "price", "root"};

// Three chunks: two rows, one headerless row, no rows.
json good_call() {
  return {{"messages", {chunk_hex(kHeaders, {trade(1000), trade(2000)}), chunk_hex({}, {trade(3000)}),
                        chunk_hex(kHeaders, {})}}};
}
json status_call(int code, const std::string& message) { return {{"status", code}, {"message", message}}; }

// A client of `pool` channels whose retries (up to `attempts`) wait only a
// moment.
test::ConnectedService service(const json& scenario, std::uint32_t pool = 2, std::uint32_t attempts = 1) {
  return test::ConnectedService(scenario, [&](config::DirectConfig& config) {
    config.market_data.max_concurrent_requests = pool;
    config.retry.max_attempts = attempts;
    config.retry.initial_delay = config.retry.max_delay = util::Duration::from_millis(1);
    config.market_data.request_timeout_secs = 30;  // a watchdog only
  });
}

// The start_date of each call, in arrival (= script) order.
std::vector<std::string> start_dates(const std::vector<json>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call["params"].value("start_date", std::string()));
  return out;
}

struct Seen {
  int calls = 0;
  int inside = 0;
  int max_inside = 0;
  std::multiset<std::int32_t> ms;
};

TEST(KorviShardedStream, BandsOverTheWire) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  const json rows_then_hold = {{"messages", {chunk_hex(kHeaders, {trade(1000)})}}, {"hold", true}};
  struct Case {
    const char* name;
    json calls;
    int stop_on = -1;   // the handler answers stop on its n-th call
    int throw_on = -1;  // the handler throws on its n-th call
    std::string outcome;  // "ok", "partial: <script index that failed>", or a display-text prefix
    int handler_calls = -1;  // -1: not checked
    std::size_t cancelled = 0;
  };
  const Case cases[] = {
      {"every chunk of every band reaches the handler once", {good_call()}, -1, -1, "ok", 6},
      {"a band fails and another delivered: the failed window", {good_call(), status_call(13, "broke")}, -1, -1,
       "partial: 1", 3},
      {"a band fails and the other delivered first-listed", {status_call(13, "broke"), good_call()}, -1, -1,
       "partial: 0", 3},
      {"nothing delivered: the failure unchanged", {status_call(3, "bad")}, -1, -1,
       "gRPC status InvalidArgument: bad", 0},
      {"all bands NotFound: NotFound", {status_call(5, "none")}, -1, -1, "gRPC status NotFound: none", 0},
      {"a stop resets the other band's call and nothing follows", {rows_then_hold}, 0, -1, "ok", 1, 2},
      {"a handler that throws is reported, ahead of a band failure", {rows_then_hold, status_call(13, "broke")}, -1,
       0, "configuration error (internal): stream handler failed: no more", 1},
  };
  for (const bool async : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (async ? " (async)" : " (blocking)"));
      // On a stop both calls reach the peer before either answers: a band
      // cancelled before its call opened would leave the peer nothing to see.
      auto svc = service(json{{"calls", c.calls}, {"barrier", c.stop_on >= 0 || c.throw_on >= 0 ? 2 : 0}});
      metrics::ScopedCapture m;
      Seen seen;
      auto take = [&seen, &c](Trades chunk) {
        const int index = seen.calls++;
        for (const auto& row : chunk.rows) seen.ms.insert(row.ms_of_day);
        if (index == c.throw_on) throw std::runtime_error("no more");
        return index == c.stop_on;
      };
      auto builder = svc.client.stock_history_trade_stream("AAPL").start_date("20240101").end_date("20240102");
      std::expected<void, Error> r;
      if (async) {
        r = runtime::run_blocking(std::move(builder).stream_ticks_async(
            [&take, &seen](Trades chunk) -> asio::awaitable<bool> {
              // Yield inside the handler: another band must still not enter.
              ++seen.inside;
              seen.max_inside = std::max(seen.max_inside, seen.inside);
              asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
              co_await t.async_wait(asio::use_awaitable);
              --seen.inside;
              co_return take(std::move(chunk));
            }));
      } else {
        r = runtime::run_blocking(std::move(builder).stream_ticks([&take, &seen](Trades chunk) {
          ++seen.inside;
          seen.max_inside = std::max(seen.max_inside, seen.inside);
          struct Leave {
            int& inside;
            ~Leave() { --inside; }
          } leave{seen.inside};
          return take(std::move(chunk)) ? request::ChunkControl::Stop : request::ChunkControl::Continue;
        }));
      }
      const auto windows = start_dates(svc.calls(2));
      ASSERT_EQ(windows.size(), 2u);
      EXPECT_EQ(std::set<std::string>(windows.begin(), windows.end()),
                (std::set<std::string>{"20240101", "20240102"}));
      if (c.outcome == "ok") {
        EXPECT_TRUE(r) << r.error().to_string();
      } else if (c.outcome.rfind("partial: ", 0) == 0) {
        ASSERT_FALSE(r);
        const std::size_t failed_script = std::stoul(c.outcome.substr(9));
        const std::string& w = windows[failed_script];
        EXPECT_EQ(r.error().to_string(), "partial shard fetch: 1 band window(s) failed; re-pull: " + w + ".." + w);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string().rfind(c.outcome, 0), 0u) << r.error().to_string();
      }
      if (c.handler_calls >= 0) {
        EXPECT_EQ(seen.calls, c.handler_calls);
      }
      EXPECT_EQ(seen.max_inside, seen.calls > 0 ? 1 : 0);
      if (c.outcome == "ok" && c.stop_on < 0) {
        // Two bands of the same canned rows: each row time exactly twice.
        EXPECT_EQ(seen.ms, (std::multiset<std::int32_t>{1000, 1000, 2000, 2000, 3000, 3000}));
      }
      for (std::size_t i = 0; i < c.cancelled; ++i) {
        EXPECT_TRUE(svc.peer.next_event("cancelled")) << "call " << i << " was not reset at the peer";
      }
      const std::initializer_list<metrics::Label> l = {{"endpoint", "stock_history_trade"}};
      EXPECT_EQ(m.counter(metrics::GRPC_REQUESTS, l), 1u);
      // A call its handler's failure stopped counts its latency too.
      EXPECT_EQ(m.histogram(metrics::GRPC_LATENCY_MS, l).size(), r || c.throw_on >= 0 ? 1u : 0u);
      EXPECT_EQ(svc.client.request_semaphore().available(), 2u);
    }
  }
}

// A band that has delivered nothing still retries a transient failure, even
// once its sibling has delivered rows: only the call's own rows count.
TEST(KorviShardedStream, ABandThatDeliveredNothingRetriesAfterItsSiblingDelivered) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    // Whichever band arrives second fails late, after the other's rows; its
    // retry is the third call.
    json busy_late = status_call(14, "busy");
    busy_late["delay_ms"] = 300;
    auto svc = service(json{{"calls", {good_call(), busy_late, good_call()}}}, 2, 3);
    metrics::ScopedCapture m;
    std::multiset<std::int32_t> ms;
    auto take = [&ms](Trades chunk) {
      for (const auto& row : chunk.rows) ms.insert(row.ms_of_day);
      return false;
    };
    auto builder = svc.client.stock_history_trade_stream("AAPL").start_date("20240101").end_date("20240102");
    std::expected<void, Error> r;
    if (async) {
      r = runtime::run_blocking(std::move(builder).stream_ticks_async(
          [&take](Trades chunk) -> asio::awaitable<bool> { co_return take(std::move(chunk)); }));
    } else {
      r = runtime::run_blocking(std::move(builder).stream_ticks([&take](Trades chunk) {
        return take(std::move(chunk)) ? request::ChunkControl::Stop : request::ChunkControl::Continue;
      }));
    }
    ASSERT_TRUE(r) << r.error().to_string();
    const auto windows = start_dates(svc.calls(3));
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[2], windows[1]) << "the retry is of the band that failed";
    EXPECT_EQ(ms, (std::multiset<std::int32_t>{1000, 1000, 2000, 2000, 3000, 3000}));
    const std::initializer_list<metrics::Label> l = {{"endpoint", "stock_history_trade"}};
    EXPECT_EQ(m.counter(metrics::GRPC_REQUESTS, l), 1u);
    EXPECT_EQ(m.counter(metrics::GRPC_RETRIES, l), 1u);
  }
}

// A request made from an async handler of the same client: with every permit
// taken by the stream's bands it fails at once; with one free it runs, as one
// stream.
TEST(KorviShardedStream, ARequestFromTheAsyncHandlerFailsAtOnceOrRunsUnsplit) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  struct Case {
    const char* name;
    std::uint32_t pool;
    const char* end_date;  // two days: two bands; none: no axis to cut, one stream
    bool reentrancy;
  };
  const Case cases[] = {
      {"two bands on two permits", 2, "20240102", true},
      {"one stream on two permits", 2, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = service(json{{"calls", {good_call()}}}, c.pool);
    std::vector<std::string> inner;
    vlog::ScopedCapture logs(vlog::Level::Debug);
    auto builder = svc.client.stock_history_trade_stream("AAPL").start_date("20240101");
    if (c.end_date) builder = std::move(builder).end_date(c.end_date);
    auto r = runtime::run_blocking(std::move(builder).stream_ticks_async([&](Trades) -> asio::awaitable<bool> {
                                         auto nested = co_await svc.client.stock_history_trade("MSFT")
                                                           .start_date("20240101")
                                                           .end_date("20240110")
                                                           .into_future();
                                         inner.push_back(nested ? std::to_string(nested->rows.size()) + " rows"
                                                         : nested.error().is<Error::HandlerReentrancy>()
                                                             ? "reentrancy"
                                                             : nested.error().to_string());
                                         co_return true;
                                       }));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0], c.reentrancy ? "reentrancy" : "3 rows");
    // The nested request is never cut, whatever its range.
    bool told = false;
    for (const auto& e : logs.events_with_target("vantrel::korvi::shard")) {
      const auto* reason = e.field("reason");
      told = told || (reason && vlog::to_string(*reason) == "issued inside the client's streaming delivery handler");
    }
    EXPECT_TRUE(told);
    EXPECT_EQ(svc.client.request_semaphore().available(), c.pool);
  }
}

// The deadline of a split stream ends it wherever its bands are: every call
// is reset at the peer and every permit is back at once.
TEST(KorviShardedStream, TheDeadlineResetsEveryBandAndFreesEveryPermit) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  const json rows_then_hold = {{"messages", {chunk_hex(kHeaders, {trade(1000)})}}, {"hold", true}};
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    // Three days on two permits: two bands stream and hold, one waits. The
    // deadline leaves a slow (sanitizer) build time to open both calls.
    auto svc = service(json{{"calls", {rows_then_hold}}}, 2);
    int calls = 0;
    auto builder = svc.client.stock_history_trade_stream("AAPL")
                       .start_date("20240101")
                       .end_date("20240103")
                       .with_deadline(util::Duration::from_millis(1500));
    std::expected<void, Error> r;
    if (async) {
      r = runtime::run_blocking(std::move(builder).stream_ticks_async([&calls](Trades) -> asio::awaitable<bool> {
        ++calls;
        co_return false;
      }));
    } else {
      r = runtime::run_blocking(std::move(builder).stream_ticks([&calls](Trades) {
        ++calls;
        return request::ChunkControl::Continue;
      }));
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Request deadline exceeded after 1500 ms");
    EXPECT_EQ(svc.client.request_semaphore().available(), 2u);
    EXPECT_EQ(calls, 2);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(svc.peer.next_event("cancelled")) << "call " << i << " was not reset";
    EXPECT_EQ(svc.calls(2).size(), 2u);
    EXPECT_FALSE(svc.peer.next_event("request", std::chrono::milliseconds(300))) << "the waiting band opened a call";
  }
}

}  // namespace
}  // namespace vantrel::korvi::korvi_sharded_stream_test
