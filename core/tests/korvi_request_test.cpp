// Requests over the wire: the generated builders against the grpcio fake
// market-data service, with the buffered and the streamed attempt loops,
// the session refresh at the fake login service, the deadline and the
// delivery of chunks to handlers.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "decode_test_util.hpp"
#include "grpc_test_support.hpp"
#include "korvi/endpoints.hpp"
#include "korvi/request.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "support/market_data_fixture.hpp"

namespace vantrel::korvi::korvi_request_test {
namespace {

using namespace decode_test;
using error::Error;
using nlohmann::json;
namespace metrics = observability::metrics;
namespace vlog = observability::log;
using Trades = columns::Ticks<zelko::types::tick::TradeTick>;

constexpr std::string_view kEndpoint = "stock_history_trade";

using test::schema_path;

// A response chunk whose payload claims zstd but is not.
std::string bad_zstd_chunk_hex(const std::vector<std::string>& headers) {
  const Bytes table = table_bytes(headers, {});
  return hex(cat({ld(1, str("not zstd at all")), vfield(3, table.size()), ld(2, cat({vfield(1, 1), vfield(2, 3)}))}));
}

std::vector<Bytes> trade(std::int64_t ms, std::int32_t px, std::string_view root) {
  return {number(ms), price(px, 8), text(root)};
}
const std::vector<std::string> kTradeHeaders = {"ms_of_day", "price", "root"};

// Two chunks of AAPL trades, the second without headers; then a chunk
// without rows.
json good_call() {
  return {{"messages",
           {chunk_hex(kTradeHeaders, {trade(1000, 100, "AAPL"), trade(2000, 101, "AAPL")}),
            chunk_hex({}, {trade(3000, 102, "AAPL")}), chunk_hex(kTradeHeaders, {})}}};
}
json status_call(int code, const std::string& message = "status text") {
  return {{"status", code}, {"message", message}};
}

using Service = test::ConnectedService;

// The session each call carried ("" for none), in arrival order.
std::vector<std::string> sessions(const std::vector<json>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call["session"].is_string() ? call["session"].get<std::string>() : "");
  return out;
}

using test::Counts;
Counts counts(const metrics::ScopedCapture& m) { return test::counts(m, kEndpoint); }

TEST(KorviRequest, BufferedOutcomesWithTheirCallsAndMetrics) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  struct Case {
    const char* name;
    json calls;
    std::uint32_t max_attempts;
    std::vector<std::string> sessions;  // of the calls the peer must see; R: the renewed session
    std::string outcome;                // "rows N" or the error's display text (a prefix)
    Counts counts;
  };
  const std::string F = test::kFirstSession, R = test::kRenewedSession;
  const Case cases[] = {
      {"chunks merge into one result", {good_call()}, 5, {F}, "rows 3", {1, 0, 0, 1}},
      {"Unavailable until the attempts run out", {status_call(14, "busy")}, 3, {F, F, F},
       "gRPC status Unavailable: busy", {1, 3, 2, 0}},
      {"Unauthenticated refreshes once and retries at once", {status_call(16), good_call()}, 5, {F, R}, "rows 3",
       {1, 0, 0, 1}},
      {"the refresh retry uses up attempt 2", {status_call(16), status_call(14, "busy")}, 2, {F, R},
       "gRPC status Unavailable: busy", {1, 1, 0, 0}},
      {"a second Unauthenticated fails", {status_call(16), status_call(16, "again")}, 5, {F, R},
       "gRPC status Unauthenticated: again", {1, 1, 0, 0}},
      {"a table the parser refuses fails after the latency",
       {json{{"messages", {chunk_hex({"ms_of_day", "root"}, {{number(1), text("AAPL")}})}}}}, 5, {F},
       "decode failed", {1, 0, 0, 1}},
      {"a payload that is not zstd is not retried", {json{{"messages", {bad_zstd_chunk_hex(kTradeHeaders)}}}}, 5,
       {F}, "decompression failed (zstd: ", {1, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc(json{{"calls", c.calls}}, [&](config::DirectConfig& cfg) { cfg.retry.max_attempts = c.max_attempts; });
    svc.login.script(json::array({test::login_answer(test::kRenewedSession)}));
    metrics::ScopedCapture m;
    auto r = runtime::run_blocking(svc.client.stock_history_trade("AAPL").into_future());
    if (c.outcome.rfind("rows ", 0) == 0) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ("rows " + std::to_string(r->rows.size()), c.outcome);
      EXPECT_EQ(r->rows[2].ms_of_day, 3000);
      EXPECT_EQ(r->presence.common_symbol, std::optional<std::string>("AAPL"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string().rfind(c.outcome, 0), 0u) << r.error().to_string();
    }
    EXPECT_EQ(sessions(svc.calls(c.sessions.size())), c.sessions);
    EXPECT_TRUE(svc.no_more_calls());
    EXPECT_EQ(counts(m), c.counts);
  }
}

TEST(KorviRequest, TheDeadlineDropsAHeldCallAndNamesItself) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  Service svc(json{{"calls", {json{{"hold", true}}}}});
  auto r = runtime::run_blocking(
      svc.client.stock_history_trade("AAPL").with_deadline(util::Duration::from_millis(300)).into_future());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Request deadline exceeded after 300 ms");
  EXPECT_TRUE(svc.peer.next_event("cancelled")) << "the server never saw the call end";
  // The permit came back: the next request runs.
  EXPECT_EQ(svc.client.request_semaphore().available(), 1u);
}

// Connect, a refused session, the refresh, retries and a failure: not one
// event, error text or debug form carries the password or a session id.
TEST(KorviRequest, NoSecretReachesAnEventOrAnError) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  vlog::ScopedCapture capture(vlog::Level::Trace);
  Service svc(json{{"calls", {status_call(16), status_call(14, "busy"), status_call(14, "busy")}}},
              [](config::DirectConfig& cfg) { cfg.retry.max_attempts = 3; });
  svc.login.script(json::array({test::login_answer(test::kRenewedSession)}));
  auto r = runtime::run_blocking(svc.client.stock_history_trade("AAPL").into_future());
  ASSERT_FALSE(r);
  std::vector<std::string> texts = {r.error().to_string(), r.error().debug()};
  const auto events = capture.events();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    texts.push_back(e.message);
    for (const auto& f : e.fields) texts.push_back(f.name + "=" + vlog::to_string(f.value));
  }
  for (const auto& text : texts) {
    for (const char* secret : {test::kSessionPassword, test::kFirstSession, test::kRenewedSession}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
  EXPECT_EQ(sessions(svc.calls(3)), (std::vector<std::string>{test::kFirstSession, test::kRenewedSession,
                                                     test::kRenewedSession}));
}

TEST(KorviRequest, EffectiveDeadlines) {
  config::MarketDataConfig md;
  struct Case {
    std::optional<util::Duration> asked;
    std::uint64_t configured;
    std::optional<util::Duration> expected;
  };
  const Case cases[] = {
      {std::nullopt, 120, util::Duration{120, 0}},
      {std::nullopt, 0, util::Duration{300, 0}},
      {util::Duration{}, 120, std::nullopt},
      {util::Duration{1, 500'000'000}, 120, util::Duration{1, 500'000'000}},
  };
  for (const auto& c : cases) {
    md.request_timeout_secs = c.configured;
    EXPECT_EQ(request::effective_deadline(c.asked, md), c.expected);
  }
  EXPECT_EQ(request::deadline_error(util::Duration{1, 500'000'000}).to_string(),
            "Request deadline exceeded after 1500 ms");
  EXPECT_EQ(request::deadline_error(util::Duration{0, 999'999}).to_string(), "Request deadline exceeded after 0 ms");
  EXPECT_EQ(request::deadline_error(util::Duration{~std::uint64_t{0}, 0}).to_string(),
            "Request deadline exceeded after 18446744073709551615 ms");
}

// What a streamed call handed to its handler.
struct Delivered {
  std::vector<std::size_t> chunk_rows;
  std::vector<std::int32_t> ms;
};

TEST(KorviRequest, StreamedOutcomesNeverDeliverARowTwice) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  struct Case {
    const char* name;
    json calls;
    int stop_after = -1;    // the handler answers stop on this chunk
    int throw_on = -1;      // the handler throws on this chunk
    std::size_t calls_seen;
    std::string outcome;    // "ok" or the error's display text (a prefix)
    std::vector<std::size_t> chunk_rows;
    Counts counts;
    bool restart_warn = false;
  };
  const json empty_then_busy = {{"messages", {chunk_hex(kTradeHeaders, {})}}, {"status", 14}, {"message", "busy"}};
  const json rows_then_busy = {
      {"messages", {chunk_hex(kTradeHeaders, {trade(1000, 100, "AAPL")})}}, {"status", 14}, {"message", "busy"}};
  const json rows_then_unauthenticated = {
      {"messages", {chunk_hex(kTradeHeaders, {trade(1000, 100, "AAPL")})}}, {"status", 16}, {"message", "expired"}};
  const json rows_then_unparsable = {
      {"messages",
       {chunk_hex(kTradeHeaders, {trade(1000, 100, "AAPL")}), chunk_hex({}, {{number(2000), text("x"), text("A")}})}}};
  const Case cases[] = {
      {"every chunk in order, the empty one too", {good_call()}, -1, -1, 1, "ok", {2, 1, 0}, {1, 0, 0, 1}},
      {"stop on the first chunk", {good_call()}, 0, -1, 1, "ok", {2}, {1, 0, 0, 1}},
      {"Unauthenticated before any row restarts from chunk zero", {status_call(16), good_call()}, -1, -1, 2, "ok",
       {2, 1, 0}, {1, 0, 0, 1}, true},
      {"Unauthenticated after a row fails", {rows_then_unauthenticated}, -1, -1, 1,
       "gRPC status Unauthenticated: expired", {1}, {1, 0, 0, 0}},
      {"a transient failure before any row is retried", {empty_then_busy, good_call()}, -1, -1, 2, "ok",
       {0, 2, 1, 0}, {1, 1, 1, 1}},
      {"a transient failure after a row fails at once", {rows_then_busy, good_call()}, -1, -1, 1,
       "gRPC status Unavailable: busy", {1}, {1, 1, 0, 0}},
      {"a chunk that does not parse ends the call after the delivered ones", {rows_then_unparsable}, -1, -1, 1,
       "decode failed", {1}, {1, 1, 0, 0}},
      {"a handler that throws ends the call with its text", {good_call()}, -1, 1, 1,
       "configuration error (internal): stream handler failed: handler\\nbroke", {2, 1}, {1, 0, 0, 1}},
  };
  for (const bool async : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (async ? " (async)" : " (blocking)"));
      Service svc(json{{"calls", c.calls}});
      svc.login.script(json::array({test::login_answer(test::kRenewedSession)}));
      metrics::ScopedCapture m;
      vlog::ScopedCapture logs(vlog::Level::Warn);
      Delivered seen;
      auto take = [&seen, &c](Trades chunk) {
        const int index = static_cast<int>(seen.chunk_rows.size());
        seen.chunk_rows.push_back(chunk.rows.size());
        for (const auto& row : chunk.rows) seen.ms.push_back(row.ms_of_day);
        if (index == c.throw_on) throw std::runtime_error("handler\nbroke");
        return index == c.stop_after;
      };
      std::expected<void, Error> r;
      if (async) {
        r = runtime::run_blocking(svc.client.stock_history_trade_stream("AAPL").stream_ticks_async(
            [&take](Trades chunk) -> asio::awaitable<bool> { co_return take(std::move(chunk)); }));
      } else {
        r = runtime::run_blocking(svc.client.stock_history_trade_stream("AAPL").stream_ticks([&take](Trades chunk) {
          return take(std::move(chunk)) ? request::ChunkControl::Stop : request::ChunkControl::Continue;
        }));
      }
      if (c.outcome == "ok") {
        EXPECT_TRUE(r) << r.error().to_string();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string().rfind(c.outcome, 0), 0u) << r.error().to_string();
      }
      EXPECT_EQ(seen.chunk_rows, c.chunk_rows);
      // No row twice: the times of day delivered are strictly increasing.
      for (std::size_t i = 1; i < seen.ms.size(); ++i) EXPECT_LT(seen.ms[i - 1], seen.ms[i]);
      EXPECT_EQ(svc.calls(c.calls_seen).size(), c.calls_seen);
      EXPECT_TRUE(svc.no_more_calls());
      EXPECT_EQ(counts(m), c.counts);
      std::size_t warns = 0;
      for (const auto& e : logs.events_with_target("vantrel::korvi::macros")) {
        if (e.message != "session refresh during stream — restarting from chunk zero") continue;
        ++warns;
        const auto* attempt = e.field("attempt");
        ASSERT_TRUE(attempt);
        EXPECT_EQ(vlog::to_string(*attempt), "1");
      }
      EXPECT_EQ(warns, c.restart_warn ? 1u : 0u);
    }
  }
}

// Inside a handler of a call that holds the only permit, a request on the
// same client fails at once instead of waiting for ever; on another client's
// pool it would simply wait.
TEST(KorviRequest, ARequestInsideAHandlerNeverWaitsForItsOwnPermit) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    Service svc(json{{"calls", {good_call()}}});
    std::optional<std::expected<Trades, Error>> inner;
    std::expected<void, Error> r;
    if (async) {
      r = runtime::run_blocking(svc.client.stock_history_trade_stream("AAPL").stream_ticks_async(
          [&](Trades) -> asio::awaitable<bool> {
            auto nested = svc.client.stock_history_trade("MSFT").into_future();
            inner = co_await std::move(nested);
            co_return true;
          }));
    } else {
      r = runtime::run_blocking(svc.client.stock_history_trade_stream("AAPL").stream_ticks([&](Trades) {
        inner = runtime::run_blocking(svc.client.stock_history_trade("MSFT").into_future());
        return request::ChunkControl::Stop;
      }));
    }
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(inner);
    ASSERT_FALSE(*inner);
    EXPECT_TRUE(inner->error().get_if<Error::HandlerReentrancy>()) << inner->error().to_string();
    EXPECT_EQ(svc.calls(1).size(), 1u);
    EXPECT_TRUE(svc.no_more_calls());
  }
}

// A server with gRPC's keep-alive enforcement (grpc-core's defaults, stated
// here: a ping sooner than 5 minutes after the last one, with no headers or
// data between, is a strike, and the third strike ends the connection with
// GOAWAY "too_many_pings") holds a call for eight keep-alive intervals
// before it answers: the call completes on its first attempt. Then the
// client stays idle for five intervals, and its next call goes over the
// same connection.
TEST(KorviRequest, ACallTheServerHoldsOutlivesTheKeepAliveEnforcementAndTheConnectionStays) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  json held = good_call();
  held["delay_ms"] = 8000;
  const json scenario = {{"calls", {held, good_call()}},
                         {"server_options",
                          {{"grpc.http2.min_ping_interval_without_data_ms", 300000},
                           {"grpc.http2.max_ping_strikes", 2}}}};
  Service svc(scenario, [](config::DirectConfig& cfg) {
    cfg.market_data.http2_keepalive_interval_secs = 1;
    cfg.market_data.http2_keepalive_timeout_secs = 5;
  });
  vlog::ScopedCapture logs(vlog::Level::Warn);
  metrics::ScopedCapture m;
  auto first = runtime::run_blocking(svc.client.stock_history_trade("AAPL").into_future());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->rows.size(), 3u);
  EXPECT_EQ(counts(m), (Counts{1, 0, 0, 1}));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  auto second = runtime::run_blocking(svc.client.stock_history_trade("AAPL").into_future());
  ASSERT_TRUE(second) << second.error().to_string();

  const auto calls = svc.calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["peer"], calls[0]["peer"]) << "the second call came on another connection";
  EXPECT_TRUE(svc.no_more_calls());
  for (const auto& e : logs.events()) {
    std::string fields;
    for (const auto& f : e.fields) fields += " " + f.name + "=" + vlog::to_string(f.value);
    ADD_FAILURE() << e.target << ": " << e.message << fields;
  }
}

}  // namespace
}  // namespace vantrel::korvi::korvi_request_test
