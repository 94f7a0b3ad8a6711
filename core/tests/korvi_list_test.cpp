// List calls over the wire: the generated list methods and their
// _with_deadline twins against the grpcio fake market-data service, with the
// session refresh at the fake login service. The methods are driven through
// the generated case table; what they must send and return is written here.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "decode_test_util.hpp"
#include "grpc_test_support.hpp"
#include "korvi/list_cases_generated.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "support/market_data_fixture.hpp"

namespace vantrel::korvi::korvi_list_test {
namespace {

using namespace decode_test;
using error::Error;
using nlohmann::json;
namespace metrics = observability::metrics;
namespace vlog = observability::log;
using Texts = std::vector<std::string>;
using ListResult = std::expected<Texts, Error>;

using test::schema_path;

// An answer carrying `column` beside another column, over two chunks (the
// second without headers), with every kind of cell. Read in arrival order
// it gives kAnswerTexts: an unset cell, a short row and a timestamp give
// nothing, a number and a price are written as text, repeats stay.
json answer(const std::string& column) {
  const Bytes o = text("other");
  return {{"messages",
           {chunk_hex({"other", column}, {{o, text("Z")}, {o, number(7)}}),
            chunk_hex({}, {{o, price(1525, 9)}, {o}, {o, unset_cell()}, {o, timestamp(5)}, {o, text("A")},
                           {o, text("Z")}})}}};
}
const Texts kAnswerTexts = {"Z", "7", "152.5", "A", "Z"};

json status_call(int code, const std::string& message = "status text") {
  return {{"status", code}, {"message", message}};
}

// A client with one permit, connected to a fake market-data peer playing
// `scenario`. Any buffered result above one byte would be worth the
// large-response warning, so a list that issued it would show.
test::ConnectedService service(const json& scenario, const test::ConfigTweak& tweak = {}) {
  return test::ConnectedService(scenario, [&tweak](config::DirectConfig& config) {
    config.market_data.warn_on_buffered_threshold_bytes = 1;
    if (tweak) tweak(config);
  });
}

const list_cases::ListCase& member(std::string_view method) {
  for (const auto& c : list_cases::list_cases()) {
    if (c.method == method) return c;
  }
  throw std::runtime_error("no list method " + std::string(method));
}

ListResult call(const MarketDataClient& client, std::string_view method, Texts args,
                std::optional<util::Duration> deadline = std::nullopt) {
  return runtime::run_blocking(member(method).call(client, std::move(args), deadline));
}

using test::Counts;
using test::counts;

// What each method is: its service method and the column it answers with.
struct Member {
  const char* method;
  const char* grpc_method;
  const char* column;
};
const Member kMembers[] = {
    {"index_list_dates", "GetIndexListDates", "date"},
    {"stock_list_dates", "GetStockListDates", "date"},
    {"index_list_symbols", "GetIndexListSymbols", "symbol"},
    {"stock_list_symbols", "GetStockListSymbols", "symbol"},
    {"option_list_symbols", "GetOptionListSymbols", "symbol"},
    {"option_list_strikes", "GetOptionListStrikes", "strike"},
    {"option_list_expirations", "GetOptionListExpirations", "expiration"},
};
constexpr std::string_view kPrefix = "/BetaEndpoints.BetaOrvalisTerminal/";

TEST(KorviList, TheGeneratedTableHoldsExactlyTheSevenMethods) {
  std::set<std::string_view> generated, expected;
  for (const auto& c : list_cases::list_cases()) generated.insert(c.method);
  for (const auto& m : kMembers) {
    expected.insert(m.method);
    const auto& c = member(m.method);
    EXPECT_EQ(c.path, std::string(kPrefix) + m.grpc_method) << m.method;
    EXPECT_EQ(c.column, m.column) << m.method;
  }
  EXPECT_EQ(generated, expected);
}

// Every method, plain and twin, sends its query (the request's field 2,
// after the metadata in field 1) byte for byte and returns its column.
TEST(KorviList, EachMethodSendsItsQueryAndReturnsItsColumnInArrivalOrder) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  auto s = [](std::string_view v) { return ld(1, str(v)); };  // one repeated symbol
  struct Case {
    const char* name;
    const char* method;
    Texts args;
    Bytes query;  // the query message's encoding
  };
  const Case cases[] = {
      {"two symbols, trimmed, in input order", "index_list_dates", {" SPX ,\tVIX"}, cat({s("SPX"), s("VIX")})},
      {"a repeated symbol is sent every time", "index_list_dates", {"A,B,A"}, cat({s("A"), s("B"), s("A")})},
      {"Unicode white space is trimmed", "index_list_dates", {"\xE3\x80\x80NDX\xC2\xA0"}, s("NDX")},
      {"the request type as given, then the symbols", "stock_list_dates", {"Trade ", "AAPL,,MSFT"},
       cat({ld(1, str("Trade ")), ld(2, str("AAPL")), ld(2, str("MSFT"))})},
      {"an empty request type is left out", "stock_list_dates", {"", "AAPL"}, ld(2, str("AAPL"))},
      {"symbol list: an empty query is still sent", "index_list_symbols", {}, {}},
      {"stock symbols: an empty query is still sent", "stock_list_symbols", {}, {}},
      {"option symbols: an empty query is still sent", "option_list_symbols", {}, {}},
      {"one symbol once, the expiration without dashes", "option_list_strikes", {"SPY, SPY", "2024-01-19"},
       cat({s("SPY"), ld(2, str("20240119"))})},
      {"an expiration not written YYYY-MM-DD goes unchanged", "option_list_strikes", {"SPY", "2024-1-19"},
       cat({s("SPY"), ld(2, str("2024-1-19"))})},
      {"an empty expiration is left out", "option_list_strikes", {"SPY", ""}, s("SPY")},
      {"one symbol for the expirations", "option_list_expirations", {" spy ,spy"}, s("spy")},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) covered.insert(c.method);
  ASSERT_EQ(covered.size(), std::size(kMembers)) << "every method has a case";

  json methods = json::object();
  for (const auto& m : kMembers) methods[m.grpc_method] = json::array({answer(m.column)});
  auto svc = service(json{{"methods", methods}});
  for (const auto& c : cases) {
    const Member& m = *std::find_if(std::begin(kMembers), std::end(kMembers),
                                    [&](const Member& x) { return std::string_view(x.method) == c.method; });
    for (const bool twin : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (twin ? " (twin)" : " (plain)"));
      metrics::ScopedCapture metrics_seen;
      vlog::ScopedCapture logs(vlog::Level::Debug);
      const auto deadline = twin ? std::optional(util::Duration{30, 0}) : std::nullopt;
      const ListResult r = call(svc.client, c.method, c.args, deadline);
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, kAnswerTexts);

      const auto seen = svc.calls(1);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0]["method"], std::string(kPrefix) + m.grpc_method);
      EXPECT_EQ(seen[0]["session"], test::kFirstSession);
      const std::string body = seen[0]["body"].get<std::string>();
      const std::string params = hex(ld(2, c.query));
      ASSERT_GE(body.size(), params.size());
      EXPECT_EQ(body.substr(body.size() - params.size()), params) << body;

      EXPECT_EQ(counts(metrics_seen, c.method), (Counts{1, 0, 0, 1}));
      std::size_t announced = 0;
      for (const auto& e : logs.events()) {
        EXPECT_FALSE(e.level >= vlog::Level::Warn) << "unexpected " << e.target << ": " << e.message;
        if (e.target != "vantrel::korvi::endpoints") continue;
        EXPECT_EQ(e.level, vlog::Level::Debug);
        EXPECT_EQ(e.message, "gRPC request");
        const auto* endpoint = e.field("endpoint");
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(vlog::to_string(*endpoint), c.method);
        ++announced;
      }
      EXPECT_EQ(announced, 1u);
    }
  }
  EXPECT_TRUE(svc.no_more_calls());
}

// A rejected argument ends the call before anything is logged, counted,
// waited for or sent, even under a deadline of one nanosecond.
TEST(KorviList, ArgumentErrorsComeBeforeAnyTrace) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  const std::string one_at_a_time =
      "; this list cannot say which symbol each value belongs to, so request one symbol at a time";
  struct Case {
    const char* method;
    Texts args;
    std::string message;  // of the InvalidValue error on "symbol"
  };
  const Case cases[] = {
      {"index_list_dates", {""}, R"('symbol' ("") names no symbol)"},
      {"index_list_dates", {" , ,\t"}, R"('symbol' (" , ,\t") names no symbol)"},
      {"index_list_dates", {"\xE3\x80\x80,\x0B"}, "'symbol' (\"\xE3\x80\x80,\\u{b}\") names no symbol"},
      {"stock_list_dates", {"EOD", ","}, R"('symbol' (",") names no symbol)"},
      {"option_list_expirations", {" \n "}, R"('symbol' (" \n ") names no symbol)"},
      {"option_list_strikes", {"SPY, AAPL,SPY", "2024-01-19"}, "'symbol' names 2 symbols (AAPL,SPY)" + one_at_a_time},
      {"option_list_expirations", {"spy,SPY"}, "'symbol' names 2 symbols (SPY,spy)" + one_at_a_time},
  };
  auto svc = service(json{{"calls", {answer("symbol")}}});
  for (const auto& c : cases) {
    for (const bool twin : {false, true}) {
      SCOPED_TRACE(std::string(c.method) + " " + testing::PrintToString(c.args) + (twin ? " (twin)" : ""));
      metrics::ScopedCapture metrics_seen;
      vlog::ScopedCapture logs(vlog::Level::Trace);
      const auto deadline = twin ? std::optional(util::Duration{0, 1}) : std::nullopt;
      const ListResult r = call(svc.client, c.method, c.args, deadline);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "configuration error (symbol): " + c.message);
      const auto* config = r.error().get_if<Error::Config>();
      ASSERT_TRUE(config);
      const auto* invalid = std::get_if<error::ConfigErrorKind::InvalidValue>(&config->kind.value);
      ASSERT_TRUE(invalid);
      EXPECT_EQ(invalid->field, "symbol");
      EXPECT_EQ(invalid->message, c.message);
      EXPECT_EQ(metrics_seen.counter_total(metrics::GRPC_REQUESTS), 0u);
      EXPECT_TRUE(metrics_seen.histogram(metrics::GRPC_LATENCY_MS, {{"endpoint", c.method}}).empty());
      EXPECT_TRUE(logs.events_with_target("vantrel::korvi::endpoints").empty());
      EXPECT_EQ(svc.client.request_semaphore().available(), 1u);
    }
  }
  EXPECT_TRUE(svc.no_more_calls());
}

// Every attempt sends the same query with the session of its moment; one
// permit and one count for the whole call.
TEST(KorviList, AttemptsRetryAndRefreshTheSessionOnce) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  const std::string F = test::kFirstSession, R = test::kRenewedSession;
  struct Case {
    const char* name;
    json calls;
    std::uint32_t max_attempts;
    json relogin;                       // the fake login's answer to the refresh
    std::vector<std::string> sessions;  // of the calls the peer must see
    std::string outcome;                // "ok" or the error's display text (a prefix)
    Counts counts;
  };
  const json answered = answer("date");
  const json renewed = test::login_answer(test::kRenewedSession);
  const json refused = {{"status", 401}, {"body", "{}"}};
  const Case cases[] = {
      {"a transient failure backs off, the refresh retry runs past the attempt limit",
       {status_call(14, "busy"), status_call(16), answered}, 2, renewed, {F, F, R}, "ok", {1, 1, 1, 1}},
      {"transient failures until the attempts run out", {status_call(14, "busy")}, 3, renewed, {F, F, F},
       "gRPC status Unavailable: busy", {1, 3, 2, 0}},
      {"a second Unauthenticated fails the call", {status_call(16), status_call(16, "again")}, 5, renewed, {F, R},
       "gRPC status Unauthenticated: again", {1, 1, 0, 0}},
      {"a failed refresh fails the call with its own error", {status_call(16), answered}, 5, refused, {F},
       "Authentication error (InvalidCredentials): ", {1, 0, 0, 0}},
  };
  const Bytes query = cat({ld(1, str("SPX")), ld(1, str("VIX"))});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc =
        service(json{{"calls", c.calls}}, [&](config::DirectConfig& cfg) { cfg.retry.max_attempts = c.max_attempts; });
    svc.login.script(json::array({c.relogin}));
    metrics::ScopedCapture metrics_seen;
    const ListResult r = call(svc.client, "index_list_dates", {"SPX, VIX"});
    if (c.outcome == "ok") {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, kAnswerTexts);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string().rfind(c.outcome, 0), 0u) << r.error().to_string();
    }
    std::vector<std::string> sessions;
    for (const auto& seen : svc.calls(c.sessions.size())) {
      sessions.push_back(seen["session"].is_string() ? seen["session"].get<std::string>() : "");
      const std::string body = seen["body"].get<std::string>();
      const std::string params = hex(ld(2, query));
      EXPECT_EQ(body.substr(body.size() - std::min(body.size(), params.size())), params);
    }
    EXPECT_EQ(sessions, c.sessions);
    EXPECT_TRUE(svc.no_more_calls());
    EXPECT_EQ(counts(metrics_seen, "index_list_dates"), c.counts);
    EXPECT_EQ(svc.client.request_semaphore().available(), 1u);
  }
}

// The plain form runs under request_timeout_secs, the twin under its own
// deadline, zero meaning none; expiry reports the deadline, not the time.
TEST(KorviList, DeadlinesOfThePlainFormAndTheTwin) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  struct Case {
    const char* name;
    json call;
    std::uint64_t request_timeout_secs;
    std::optional<util::Duration> twin;  // absent: the plain form
    std::string outcome;                 // "ok" or the error's display text
  };
  const json held = {{"hold", true}};
  json slow = answer("symbol");
  slow["delay_ms"] = 1500;
  const Case cases[] = {
      {"the twin's deadline", held, 300, util::Duration::from_millis(300), "Request deadline exceeded after 300 ms"},
      {"the configured timeout", held, 1, std::nullopt, "Request deadline exceeded after 1000 ms"},
      {"a zero twin deadline is none, whatever is configured", slow, 1, util::Duration{}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = service(json{{"calls", {c.call}}}, [&](config::DirectConfig& cfg) {
      cfg.market_data.request_timeout_secs = c.request_timeout_secs;
    });
    metrics::ScopedCapture metrics_seen;
    const ListResult r = call(svc.client, "stock_list_symbols", {}, c.twin);
    if (c.outcome == "ok") {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, kAnswerTexts);
      EXPECT_EQ(counts(metrics_seen, "stock_list_symbols"), (Counts{1, 0, 0, 1}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().get_if<Error::Timeout>());
      EXPECT_EQ(r.error().to_string(), c.outcome);
      EXPECT_TRUE(svc.peer.next_event("cancelled")) << "the server never saw the call end";
      EXPECT_EQ(counts(metrics_seen, "stock_list_symbols"), (Counts{1, 0, 0, 0}));
    }
    EXPECT_EQ(svc.calls(1).size(), 1u);
    EXPECT_TRUE(svc.no_more_calls());
    EXPECT_EQ(svc.client.request_semaphore().available(), 1u);
  }
}

// A call that expires while waiting for the only permit leaves the queue
// without ever sending; the call holding the permit gives it back on expiry.
TEST(KorviList, ADeadlineCoversTheWaitForAPermit) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  auto svc = service(json{{"calls", {json{{"hold", true}}}}});
  const MarketDataClient& client = svc.client;
  auto queued = [](const MarketDataClient& client) -> asio::awaitable<ListResult> {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (client.request_semaphore().available() != 0) {
      poll.expires_after(std::chrono::milliseconds(5));
      auto wait = poll.async_wait(asio::use_awaitable);
      co_await std::move(wait);
    }
    auto op = client.stock_list_symbols_with_deadline(util::Duration::from_millis(200));
    co_return co_await std::move(op);
  };
  using namespace asio::experimental::awaitable_operators;
  auto both = [](auto a, auto b) -> asio::awaitable<std::expected<std::tuple<ListResult, ListResult>, Error>> {
    auto op = std::move(a) && std::move(b);
    auto [ra, rb] = co_await std::move(op);
    co_return std::tuple{ra, rb};
  };
  metrics::ScopedCapture metrics_seen;
  const auto results =
      runtime::run_blocking(both(client.index_list_symbols_with_deadline(util::Duration::from_millis(800)), queued(client)));
  ASSERT_TRUE(results) << results.error().to_string();
  const auto& [holder, waiter] = *results;
  ASSERT_FALSE(waiter);
  EXPECT_EQ(waiter.error().to_string(), "Request deadline exceeded after 200 ms");
  ASSERT_FALSE(holder);
  EXPECT_EQ(holder.error().to_string(), "Request deadline exceeded after 800 ms");
  const auto seen = svc.calls(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], std::string(kPrefix) + "GetIndexListSymbols");
  EXPECT_TRUE(svc.no_more_calls());
  // The waiter was counted when it started waiting; it never attempted.
  EXPECT_EQ(counts(metrics_seen, "stock_list_symbols"), (Counts{1, 0, 0, 0}));
  EXPECT_EQ(client.request_semaphore().available(), 1u);
}

}  // namespace
}  // namespace vantrel::korvi::korvi_list_test
