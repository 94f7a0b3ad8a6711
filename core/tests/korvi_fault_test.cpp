// Faults on the wire against the request paths of the market-data client:
// responses cut short by the server (GOAWAY, a TCP close, reset streams),
// retry hints, a session that expires under concurrent requests, deadlines
// that fire while a request waits on something, and damaged chunks. Every
// case runs the buffered and the streamed path against real peers, and
// checks the rows each path hands out: none lost where the request succeeds,
// none twice ever.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "decode_test_util.hpp"
#include "grpc_test_support.hpp"
#include "korvi/endpoints.hpp"
#include "korvi/request.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "support/market_data_fixture.hpp"

namespace vantrel::korvi::korvi_fault_test {
namespace {

using namespace decode_test;
using error::Error;
using nlohmann::json;
namespace metrics = observability::metrics;
namespace vlog = observability::log;
using Trades = columns::Ticks<zelko::types::tick::TradeTick>;

constexpr std::string_view kEndpoint = "stock_history_trade";
// Bounds every request whose own deadline is not under test: a fault that
// would hang shows up as a Timeout error instead.
const util::Duration kWatchdog = util::Duration::from_millis(20'000);
const std::string F = test::kFirstSession, R = test::kRenewedSession;

using test::schema_path;

const std::vector<std::string> kTradeHeaders = {"ms_of_day", "price", "root"};

// A trade row at `ms` (milliseconds of the day), in kTradeHeaders' order.
std::vector<Bytes> trade(std::int64_t ms) { return {number(ms), price(100, 8), text("AAPL")}; }

std::string as_hex(const Bytes& b) {
  return test::hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// One response chunk as the hex of its message: an uncompressed table.
std::string chunk(const std::vector<std::string>& headers, const std::vector<std::int64_t>& ms) {
  std::vector<std::vector<Bytes>> rows;
  for (const auto m : ms) rows.push_back(trade(m));
  const Bytes table = table_bytes(headers, rows);
  return as_hex(cat({ld(1, table), vfield(3, table.size())}));
}
// A chunk whose payload is flagged zstd but is plain text.
std::string chunk_bad_zstd() {
  const Bytes payload = str("not zstd at all");
  return as_hex(cat({ld(1, payload), vfield(3, 64), ld(2, cat({vfield(1, 1), vfield(2, 3)}))}));
}
// A chunk whose uncompressed payload is no table: a header field whose
// length runs past the end.
std::string chunk_not_a_table() {
  const Bytes payload = raw({0x0a, 0x7f, 0x61, 0x62});
  return as_hex(cat({ld(1, payload), vfield(3, payload.size())}));
}

// The request paths every case runs.
enum class Path { Buffered, Streamed, StreamedAsync };
constexpr Path kPaths[] = {Path::Buffered, Path::Streamed, Path::StreamedAsync};
const char* path_name(Path p) {
  switch (p) {
    case Path::Buffered: return "buffered";
    case Path::Streamed: return "streamed, blocking handler";
    case Path::StreamedAsync: return "streamed, async handler";
  }
  return "?";
}
bool streamed(Path p) { return p != Path::Buffered; }

// What a request handed out: its rows (ms of day) in the order they came,
// and for a streamed one the row count of every chunk the handler got.
struct Seen {
  std::vector<std::int64_t> rows;
  std::vector<std::size_t> chunk_rows;
};

// One request on `path`: a buffered result is recorded only when it
// succeeds, streamed chunks as they are delivered.
asio::awaitable<std::expected<void, Error>> issue(Path path, const MarketDataClient& client, util::Duration deadline,
                                                  Seen& seen) {
  if (path == Path::Buffered) {
    auto op = client.stock_history_trade("AAPL").with_deadline(deadline).into_future();
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(std::move(r.error()));
    for (const auto& row : r->rows) seen.rows.push_back(row.ms_of_day);
    co_return std::expected<void, Error>();
  }
  auto take = [&seen](Trades chunk) {
    seen.chunk_rows.push_back(chunk.rows.size());
    for (const auto& row : chunk.rows) seen.rows.push_back(row.ms_of_day);
    return false;
  };
  if (path == Path::Streamed) {
    auto op = client.stock_history_trade_stream("AAPL").with_deadline(deadline).stream_ticks(
        [take](Trades chunk) mutable {
          return take(std::move(chunk)) ? request::ChunkControl::Stop : request::ChunkControl::Continue;
        });
    co_return co_await std::move(op);
  }
  auto op = client.stock_history_trade_stream("AAPL").with_deadline(deadline).stream_ticks_async(
      [take](Trades chunk) mutable -> asio::awaitable<bool> { co_return take(std::move(chunk)); });
  co_return co_await std::move(op);
}

std::expected<void, Error> run_one(Path path, const MarketDataClient& client, Seen& seen,
                                   util::Duration deadline = kWatchdog) {
  return runtime::run_blocking(issue(path, client, deadline, seen));
}

// A client logged in (first session) at `login` and connected to a peer
// started with `scenario`. The login service's record starts empty once the
// client is connected, so it holds the re-logins only.
struct Rig {
  test::Peer peer;
  MarketDataClient client;

  Rig(test::FakeLogin& login, const std::string& script, const json& scenario, const test::ConfigTweak& tweak = {},
      std::uint32_t pool = 1)
      : peer(script, scenario, script == "fake_market_data.py" ? schema_path() : std::string()),
        client(connect(login, peer.port(), tweak, pool)) {}

  static MarketDataClient connect(test::FakeLogin& login, std::uint16_t port, const test::ConfigTweak& tweak,
                                  std::uint32_t pool) {
    login.reset();
    auto client = test::connected_client(login, port, [&](config::DirectConfig& config) {
      config.market_data.max_concurrent_requests = pool;
      if (tweak) tweak(config);
    });
    login.reset();
    return client;
  }

  // The calls the peer has seen since the last look. Read once the requests
  // have ended: a call's event is written before it is answered, so they
  // are all there, and a quiet spell ends the read.
  std::vector<json> calls() {
    std::vector<json> out;
    while (auto ev = peer.next_event("request", std::chrono::milliseconds(300))) out.push_back(std::move(*ev));
    return out;
  }
};

// Latency is left out: whether a failed request records one is not what
// these faults are about.
struct Counts {
  std::uint64_t requests, errors, retries;
  bool operator==(const Counts&) const = default;
};
Counts counts(const metrics::ScopedCapture& m) {
  const test::Counts c = test::counts(m, kEndpoint);
  return {c.requests, c.errors, c.retries};
}
std::ostream& operator<<(std::ostream& o, const Counts& c) {
  return o << "{requests " << c.requests << ", errors " << c.errors << ", retries " << c.retries << "}";
}

std::vector<vlog::Event> warns(const vlog::ScopedCapture& logs, std::string_view message) {
  std::vector<vlog::Event> out;
  for (auto& e : logs.events_with_target(macros::kLogTarget)) {
    if (e.message == message) out.push_back(std::move(e));
  }
  return out;
}
constexpr std::string_view kBackoffWarn = "transient gRPC error — retrying with backoff";
constexpr std::string_view kRestartWarn = "session refresh during stream — restarting from chunk zero";

std::string field_text(const vlog::Event& e, std::string_view name) {
  const auto* v = e.field(name);
  return v ? vlog::to_string(*v) : std::string("<absent>");
}

// ---------------------------------------------------------------------------
// A response cut short after three of its six chunks

TEST(KorviFault, AResponseCutShortIsRetriedWholeOrFailsWithoutARowTwice) {
  struct Cut {
    const char* name;
    json then;
    bool transient;
    std::string_view kind;  // of the Transport error a request that is not retried fails with
    std::string error;      // its display text (a prefix)
    // Seen only by the keep-alive, which then runs at its shortest pace:
    // a few seconds a run, so only on the shape every path retries, and
    // on one path of each attempt loop.
    bool keepalive = false;
  };
  const Cut cuts[] = {
      {"GOAWAY, the connection left open", json{{"goaway", 0}}, true, "connection_closed",
       "transport error (connection_closed): h2 connection closed: connection going away: GOAWAY NO_ERROR (code "
       "0x0), last stream 0"},
      {"GOAWAY, then a TCP close", json{{"goaway", 0}, {"close", true}}, true, "connection_closed",
       "transport error (connection_closed): h2 connection closed: connection going away: GOAWAY NO_ERROR (code "
       "0x0), last stream 0"},
      {"a TCP close", "close", true, "connection_closed", "transport error (connection_closed): "},
      {"RST_STREAM REFUSED_STREAM", json{{"rst", 7}}, true, "h2_stream_refused",
       "transport error (h2_stream_refused): h2 stream refused: stream error received: RST_STREAM REFUSED_STREAM "
       "(code 0x7)"},
      {"RST_STREAM INTERNAL_ERROR", json{{"rst", 2}}, false, "h2_stream",
       "transport error (h2_stream): h2 stream: stream error received: RST_STREAM INTERNAL_ERROR (code 0x2)"},
      // The stream goes on without rows (empty DATA frames) while two pings
      // are answered, then the server freezes, its socket open: the two
      // pings after the request are spent by then.
      {"the server freezes mid-response", json{{"beat_ms", 300}, {"freeze_after_pings", 2}}, true,
       "connection_closed",
       "transport error (connection_closed): h2 connection closed: connection error: keep-alive ping timed out",
       true},
  };
  // The six chunks: rows from the first one on, or only from the fourth
  // (the cut then comes before any row). Headers come with the first chunk
  // and again, unchanged, with the fourth; the others rely on the first's.
  struct Shape {
    const char* name;
    std::vector<std::string> messages;
    std::vector<std::int64_t> rows;          // of the whole response
    std::vector<std::int64_t> rows_before;   // in the three chunks before the cut
  };
  const Shape shapes[] = {
      {"rows from chunk 1",
       {chunk(kTradeHeaders, {1000}), chunk({}, {2000, 2500}), chunk({}, {3000}), chunk(kTradeHeaders, {4000}),
        chunk({}, {5000}), chunk({}, {6000})},
       {1000, 2000, 2500, 3000, 4000, 5000, 6000},
       {1000, 2000, 2500, 3000}},
      {"rows from chunk 4",
       {chunk(kTradeHeaders, {}), chunk({}, {}), chunk({}, {}), chunk(kTradeHeaders, {4000}), chunk({}, {5000}),
        chunk({}, {6000})},
       {4000, 5000, 6000},
       {}},
  };
  test::FakeLogin login(false);
  for (const auto& cut : cuts) {
    for (const auto& shape : shapes) {
      if (cut.keepalive && !shape.rows_before.empty()) continue;
      for (const Path path : kPaths) {
        if (cut.keepalive && path == Path::StreamedAsync) continue;
        SCOPED_TRACE(std::string(cut.name) + ", " + shape.name + ", " + path_name(path));
        const json cut_call = {{"messages", shape.messages}, {"after_messages", 3}, {"then", cut.then}};
        const json whole_call = {{"messages", shape.messages}};
        Rig rig(login, "raw_h2_peer.py", json{{"calls", {cut_call, whole_call}}}, [&cut](config::DirectConfig& cfg) {
          if (!cut.keepalive) return;
          cfg.market_data.http2_keepalive_interval_secs = 1;
          cfg.market_data.http2_keepalive_timeout_secs = 1;
        });
        metrics::ScopedCapture m;
        Seen seen;
        const auto r = run_one(path, rig.client, seen);

        // A streamed request may start over only while no row has been
        // handed out; a buffered one starts its collection over.
        const bool retried = cut.transient && (!streamed(path) || shape.rows_before.empty());
        if (retried) {
          ASSERT_TRUE(r) << r.error().to_string();
          EXPECT_EQ(seen.rows, shape.rows);
        } else {
          ASSERT_FALSE(r);
          const std::string text = r.error().to_string();
          EXPECT_EQ(text.rfind(cut.error, 0), 0u) << text;
          const auto* transport = r.error().get_if<Error::Transport>();
          ASSERT_TRUE(transport) << text;
          EXPECT_EQ(error::to_string(transport->kind), cut.kind);
          EXPECT_EQ(seen.rows, streamed(path) ? shape.rows_before : std::vector<std::int64_t>{});
        }
        if (streamed(path) && retried) {
          // The first attempt's chunks had no row; the second attempt's
          // chunks all came, each once.
          const std::vector<std::size_t> tail = {0, 0, 0, 1, 1, 1};
          ASSERT_GE(seen.chunk_rows.size(), tail.size());
          EXPECT_TRUE(std::equal(tail.begin(), tail.end(), seen.chunk_rows.end() - 6));
          EXPECT_EQ(std::count(seen.chunk_rows.begin(), seen.chunk_rows.end() - 6, 0u),
                    static_cast<long>(seen.chunk_rows.size() - 6));
        }
        EXPECT_EQ(rig.calls().size(), retried ? 2u : 1u);
        EXPECT_EQ(counts(m), (Counts{1, 1, retried ? 1u : 0u}));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Retry hints of the server

TEST(KorviFault, AServerRetryHintRaisesTheBackoffUpToMaxDelay) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  struct Case {
    const char* name;
    int status;
    std::uint64_t hint_ms;
    std::uint64_t delay_ms;  // what the back-off must be: min(hint, max_delay), never below the ladder
  };
  // The ladder's first step is 20 ms, max_delay 400 ms.
  const Case cases[] = {
      {"Unavailable, hint below max_delay", 14, 250, 250},
      {"Unavailable, hint above max_delay", 14, 30'000, 400},
      {"ResourceExhausted, hint below max_delay", 8, 250, 250},
      {"ResourceExhausted, hint above max_delay", 8, 30'000, 400},
      {"Unavailable, hint below the ladder's step", 14, 5, 20},
  };
  test::FakeLogin login(false);
  for (const auto& c : cases) {
    for (const Path path : kPaths) {
      SCOPED_TRACE(std::string(c.name) + ", " + path_name(path));
      const json hinted = {{"status", c.status},
                           {"message", "slow down"},
                           {"retry_seconds", c.hint_ms / 1000},
                           {"retry_nanos", (c.hint_ms % 1000) * 1'000'000}};
      const json good = {{"messages", {chunk(kTradeHeaders, {1000, 2000})}}};
      Rig rig(login, "fake_market_data.py", json{{"calls", {hinted, good}}}, [](config::DirectConfig& cfg) {
        cfg.retry.initial_delay = util::Duration::from_millis(20);
        cfg.retry.max_delay = util::Duration::from_millis(400);
        cfg.retry.max_attempts = 3;
      });
      metrics::ScopedCapture m;
      vlog::ScopedCapture logs(vlog::Level::Warn);
      Seen seen;
      // A hint not capped at max_delay would hold the request for 30 s, past
      // this deadline.
      const auto r = run_one(path, rig.client, seen, util::Duration::from_millis(10'000));
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(seen.rows, (std::vector<std::int64_t>{1000, 2000}));
      const auto backoffs = warns(logs, kBackoffWarn);
      ASSERT_EQ(backoffs.size(), 1u);
      EXPECT_EQ(field_text(backoffs[0], "delay_ms"), std::to_string(c.delay_ms));
      const auto calls = rig.calls();
      ASSERT_EQ(calls.size(), 2u);
      // The second call came no earlier than the back-off allows, by the
      // peer's own clock.
      const double gap_ms = (calls[1]["at"].get<double>() - calls[0]["at"].get<double>()) * 1000.0;
      EXPECT_GE(gap_ms, static_cast<double>(c.delay_ms)) << "gap " << gap_ms << " ms";
      EXPECT_EQ(counts(m), (Counts{1, 1, 1}));
    }
  }
}

// A status message is the server's text: in the retry WARN its newline and
// escape character come out escaped, so it cannot forge log lines or drive a
// terminal.
TEST(KorviFault, AStatusMessageIsEscapedInTheRetryWarning) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  test::FakeLogin login(false);
  for (const Path path : kPaths) {
    SCOPED_TRACE(path_name(path));
    const json busy = {{"status", 14}, {"message", "busy\nFAKE line \x1b[31mred"}};
    const json good = {{"messages", {chunk(kTradeHeaders, {1000})}}};
    Rig rig(login, "fake_market_data.py", json{{"calls", {busy, good}}});
    vlog::ScopedCapture logs(vlog::Level::Warn);
    Seen seen;
    const auto r = run_one(path, rig.client, seen);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(seen.rows, std::vector<std::int64_t>{1000});
    const auto backoffs = warns(logs, kBackoffWarn);
    ASSERT_EQ(backoffs.size(), 1u);
    const std::string logged = field_text(backoffs[0], "error");
    EXPECT_EQ(logged, "gRPC status Unavailable: busy\\nFAKE line \\u{1b}[31mred");
    EXPECT_EQ(logged.find('\n'), std::string::npos);
    EXPECT_EQ(logged.find('\x1b'), std::string::npos);
  }
}

// The attempt bound of both loops: the last attempt's failure is the
// result, with no back-off after it. The attempt after a session refresh is
// an attempt of its own and goes at once, even when the bound is used up: a
// streamed request logs it as a restart, a buffered one retries unlogged.
TEST(KorviFault, TheRetryLoopsEndAtTheirAttemptBound) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  struct Case {
    const char* name;
    std::uint32_t max_attempts;
    json scenario;
    std::vector<std::string> sessions;  // of the calls the peer must see
    std::size_t logins;                 // re-logins
    std::size_t backoffs;               // back-off warnings
    std::size_t restarts;               // restart warnings of a streamed request
    Counts counts;
  };
  const json busy = {{"status", 14}, {"message", "busy"}};
  // Only the renewed session is accepted: the first call is answered
  // Unauthenticated, the refreshed call Unavailable.
  const json expired_then_busy = {{"session", R}, {"calls", {busy, busy, busy}}};
  const Case cases[] = {
      {"three Unavailable answers", 2, json{{"calls", {busy, busy, busy}}}, {F, F}, 0, 1, 0, {1, 2, 1}},
      {"Unauthenticated, then Unavailable", 2, expired_then_busy, {F, R}, 1, 0, 1, {1, 1, 0}},
      {"Unavailable, one attempt allowed", 1, json{{"calls", {busy, busy}}}, {F}, 0, 0, 0, {1, 1, 0}},
      {"Unauthenticated, then Unavailable, one attempt allowed", 1, expired_then_busy, {F, R}, 1, 0, 1, {1, 1, 0}},
  };
  test::FakeLogin login(false);
  for (const auto& c : cases) {
    for (const Path path : kPaths) {
      SCOPED_TRACE(std::string(c.name) + ", " + path_name(path));
      Rig rig(login, "fake_market_data.py", c.scenario, [&c](config::DirectConfig& cfg) {
        cfg.retry.initial_delay = util::Duration::from_millis(20);
        cfg.retry.max_delay = util::Duration::from_millis(400);
        cfg.retry.max_attempts = c.max_attempts;
      });
      login.script(json::array({test::login_answer(R.c_str())}));
      metrics::ScopedCapture m;
      vlog::ScopedCapture logs(vlog::Level::Warn);
      Seen seen;
      const auto r = run_one(path, rig.client, seen);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "gRPC status Unavailable: busy");
      const auto* grpc = r.error().get_if<Error::Grpc>();
      ASSERT_TRUE(grpc);
      EXPECT_EQ(grpc->kind, error::GrpcStatusKind::Unavailable);
      EXPECT_TRUE(seen.rows.empty());
      std::vector<std::string> sessions;
      for (const auto& call : rig.calls()) sessions.push_back(call["session"].get<std::string>());
      EXPECT_EQ(sessions, c.sessions);
      EXPECT_EQ(login.requests().size(), c.logins);
      EXPECT_EQ(warns(logs, kBackoffWarn).size(), c.backoffs);
      EXPECT_EQ(warns(logs, kRestartWarn).size(), streamed(path) ? c.restarts : 0u);
      EXPECT_EQ(counts(m), c.counts);
    }
  }
}

// ---------------------------------------------------------------------------
// A session expired under concurrent requests

TEST(KorviFault, ConcurrentRequestsOnAnExpiredSessionShareOneRelogin) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  constexpr std::size_t kRequests = 3;
  test::FakeLogin login(false);
  for (const Path path : kPaths) {
    SCOPED_TRACE(path_name(path));
    // Only the renewed session is accepted, and no call is answered before
    // all three have arrived: every request is rejected with the old one.
    const json scenario = {{"session", R},
                           {"barrier", kRequests},
                           {"calls", {json{{"messages", {chunk(kTradeHeaders, {1000, 2000})}}}}}};
    Rig rig(login, "fake_market_data.py", scenario, {}, kRequests);
    login.script(json::array({test::login_answer(R.c_str())}));
    metrics::ScopedCapture m;
    vlog::ScopedCapture logs(vlog::Level::Warn);
    Seen seen[kRequests];
    using namespace asio::experimental::awaitable_operators;
    auto all = [](auto a, auto b, auto c)
        -> asio::awaitable<std::expected<std::vector<std::expected<void, Error>>, Error>> {
      auto both = std::move(a) && std::move(b) && std::move(c);
      auto [ra, rb, rc] = co_await std::move(both);
      co_return std::vector<std::expected<void, Error>>{ra, rb, rc};
    };
    const auto results = runtime::run_blocking(all(issue(path, rig.client, kWatchdog, seen[0]),
                                                   issue(path, rig.client, kWatchdog, seen[1]),
                                                   issue(path, rig.client, kWatchdog, seen[2])));
    ASSERT_TRUE(results) << results.error().to_string();
    for (std::size_t i = 0; i < kRequests; ++i) {
      EXPECT_TRUE((*results)[i]) << i << ": " << (*results)[i].error().to_string();
      EXPECT_EQ(seen[i].rows, (std::vector<std::int64_t>{1000, 2000})) << i;
    }
    EXPECT_EQ(login.requests().size(), 1u) << "one re-login for all of them";
    std::vector<std::string> sessions;
    for (const auto& call : rig.calls()) sessions.push_back(call["session"].get<std::string>());
    EXPECT_EQ(sessions, (std::vector<std::string>{F, F, F, R, R, R}));
    // At once: no back-off, and the answered Unauthenticated is no error.
    EXPECT_EQ(counts(m), (Counts{kRequests, 0, 0}));
    EXPECT_TRUE(warns(logs, kBackoffWarn).empty());
    EXPECT_EQ(warns(logs, kRestartWarn).size(), streamed(path) ? kRequests : 0u);
  }
}

// ---------------------------------------------------------------------------
// Deadlines that fire while a request waits

// During a back-off the request holds its permit; the deadline takes it back
// and the request queued behind it runs.
TEST(KorviFault, ADeadlineDuringABackoffHandsThePermitToTheNextRequest) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  test::FakeLogin login(false);
  for (const Path path : kPaths) {
    SCOPED_TRACE(path_name(path));
    const json busy = {{"status", 14}, {"message", "busy"}, {"retry_seconds", 5}};
    const json good = {{"messages", {chunk(kTradeHeaders, {1000, 2000})}}};
    Rig rig(login, "fake_market_data.py", json{{"calls", {busy, good}}},
            [](config::DirectConfig& cfg) { cfg.retry.max_delay = util::Duration::from_millis(10'000); });
    vlog::ScopedCapture logs(vlog::Level::Warn);
    metrics::ScopedCapture m;
    Seen first, second;
    const MarketDataClient& client = rig.client;
    // The second request is issued only once the first holds the only permit.
    auto queued = [](const MarketDataClient& client, Path path, Seen& seen) -> asio::awaitable<std::expected<void, Error>> {
      asio::steady_timer poll(co_await asio::this_coro::executor);
      while (client.request_semaphore().available() != 0) {
        poll.expires_after(std::chrono::milliseconds(5));
        auto wait = poll.async_wait(asio::use_awaitable);
        co_await std::move(wait);
      }
      auto op = issue(path, client, kWatchdog, seen);
      co_return co_await std::move(op);
    };
    using namespace asio::experimental::awaitable_operators;
    auto both = [](auto a, auto b) -> asio::awaitable<std::expected<std::tuple<std::expected<void, Error>,
                                                                                   std::expected<void, Error>>,
                                                                        Error>> {
      auto op = std::move(a) && std::move(b);
      auto [ra, rb] = co_await std::move(op);
      co_return std::tuple{ra, rb};
    };
    const auto results = runtime::run_blocking(
        both(issue(path, client, util::Duration::from_millis(300), first), queued(client, path, second)));
    ASSERT_TRUE(results) << results.error().to_string();
    const auto& [r1, r2] = *results;
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().to_string(), "Request deadline exceeded after 300 ms");
    EXPECT_TRUE(r1.error().get_if<Error::Timeout>());
    EXPECT_TRUE(first.rows.empty());
    ASSERT_TRUE(r2) << r2.error().to_string();
    EXPECT_EQ(second.rows, (std::vector<std::int64_t>{1000, 2000}));
    // The first request was in its back-off (5 s, from the hint) when the
    // deadline came: one call of its own, one retry counted.
    const auto backoffs = warns(logs, kBackoffWarn);
    ASSERT_EQ(backoffs.size(), 1u);
    EXPECT_EQ(field_text(backoffs[0], "delay_ms"), "5000");
    EXPECT_EQ(rig.calls().size(), 2u);
    EXPECT_EQ(counts(m), (Counts{2, 1, 1}));
    EXPECT_EQ(client.request_semaphore().available(), 1u);
  }
}

// A stream the server holds open: the deadline resets it on the wire, and
// the channel's in-flight count and the permit come back.
TEST(KorviFault, ADeadlineOnAHeldStreamResetsItAndFreesTheChannel) {
  test::FakeLogin login(false);
  for (const Path path : kPaths) {
    SCOPED_TRACE(path_name(path));
    const json held = {{"messages", {chunk(kTradeHeaders, {1000}), chunk({}, {2000})}}, {"hold", true}};
    Rig rig(login, "raw_h2_peer.py", json{{"calls", {held}}});
    Seen seen;
    const auto r = run_one(path, rig.client, seen, util::Duration::from_millis(300));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Request deadline exceeded after 300 ms");
    // A streamed request has handed out what came before the hold; a
    // buffered one nothing.
    const std::vector<std::int64_t> before_hold = {1000, 2000};
    EXPECT_EQ(seen.rows, streamed(path) ? before_hold : std::vector<std::int64_t>());
    const auto calls = rig.calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto reset = rig.peer.next_event("rst");
    ASSERT_TRUE(reset) << "the server never saw the stream reset";
    EXPECT_EQ((*reset)["stream_id"], calls[0]["stream_id"]);
    EXPECT_EQ((*reset)["code"], 8);  // CANCEL
    EXPECT_EQ(rig.client.pool().channel(0).in_flight(), 0u);
    EXPECT_EQ(rig.client.request_semaphore().available(), 1u);
  }
}

// A deadline that fires while the session refresh waits on a slow login
// leaves the session usable: the next request goes through on the renewed
// session.
TEST(KorviFault, ADeadlineDuringASlowRefreshLeavesTheSessionUsable) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  test::FakeLogin login(false);
  for (const Path path : kPaths) {
    SCOPED_TRACE(path_name(path));
    const json good = {{"messages", {chunk(kTradeHeaders, {1000, 2000})}}};
    Rig rig(login, "fake_market_data.py", json{{"session", R}, {"calls", {good}}});
    // The first login answer comes after the deadline; any later one at once.
    login.script(json::array({test::login_answer(R.c_str(), 1.5)}));
    login.set_default({{"session", R}});
    Seen first;
    const auto r1 = run_one(path, rig.client, first, util::Duration::from_millis(300));
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().to_string(), "Request deadline exceeded after 300 ms");
    EXPECT_TRUE(first.rows.empty());

    Seen second;
    const auto r2 = run_one(path, rig.client, second);
    ASSERT_TRUE(r2) << r2.error().to_string();
    EXPECT_EQ(second.rows, (std::vector<std::int64_t>{1000, 2000}));
    // The expired request's one call; then the later request's, whose
    // last call carries the renewed session.
    const auto calls = rig.calls();
    ASSERT_GE(calls.size(), 2u);
    ASSERT_LE(calls.size(), 3u);
    EXPECT_EQ(calls.front()["session"], F);
    EXPECT_EQ(calls.back()["session"], R);
    EXPECT_GE(login.requests().size(), 1u);
    EXPECT_LE(login.requests().size(), 2u);
  }
}

// ---------------------------------------------------------------------------
// Damaged and inconsistent chunks

TEST(KorviFault, DamagedChunksFailOnceAfterWhatCameBefore) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::string error;                          // "" for success; else a fragment of the error text
    bool prefix;                                // the fragment starts the error text
    std::vector<std::int64_t> streamed_rows;    // what a streamed request hands out
    std::vector<std::int64_t> buffered_rows;    // a buffered result (success only)
    // "vantrel.grpc.errors": a failed attempt counts, but a buffered table
    // the parser refuses is judged after the attempts, as no attempt's fault.
    std::uint64_t buffered_errors, streamed_errors;
  };
  const std::vector<std::string> reordered = {"root", "ms_of_day", "price"};
  auto reordered_chunk = [&](std::vector<std::int64_t> ms) {
    std::vector<std::vector<Bytes>> rows;
    for (const auto m : ms) rows.push_back({text("AAPL"), number(m), price(100, 8)});
    const Bytes table = table_bytes(reordered, rows);
    return as_hex(cat({ld(1, table), vfield(3, table.size())}));
  };
  auto headerless_reordered = [&](std::vector<std::int64_t> ms) {
    std::vector<std::vector<Bytes>> rows;
    for (const auto m : ms) rows.push_back({text("AAPL"), number(m), price(100, 8)});
    const Bytes table = table_bytes({}, rows);
    return as_hex(cat({ld(1, table), vfield(3, table.size())}));
  };
  const Case cases[] = {
      {"header drift in chunk 3",
       {chunk(kTradeHeaders, {1000}), chunk({}, {2000}), chunk({"ms_of_day", "price", "venue"}, {3000})},
       "decode failed (", true, {1000, 2000}, {}, 1, 1},
      {"headerless chunks with rows are read by the first chunk's headers, which came without rows",
       {reordered_chunk({}), headerless_reordered({1000, 2000}), headerless_reordered({3000})}, "", false,
       {1000, 2000, 3000}, {1000, 2000, 3000}, 0, 0},
      {"a row the parser refuses in chunk 3",
       {chunk(kTradeHeaders, {1000}), chunk({}, {2000}),
        as_hex([] {
          const Bytes t = table_bytes({}, {{number(3000), text("not a price"), text("AAPL")}});
          return cat({ld(1, t), vfield(3, t.size())});
        }())},
       "decode failed (", true, {1000, 2000}, {}, 0, 1},
      {"a payload that is no table in chunk 2", {chunk(kTradeHeaders, {1000}), chunk_not_a_table()},
       "protobuf decode: ", false, {1000}, {}, 1, 1},
      {"a payload flagged zstd that is not in chunk 2", {chunk(kTradeHeaders, {1000}), chunk_bad_zstd()},
       "decompression failed (zstd: ", true, {1000}, {}, 1, 1},
  };
  test::FakeLogin login(false);
  for (const auto& c : cases) {
    for (const Path path : kPaths) {
      SCOPED_TRACE(std::string(c.name) + ", " + path_name(path));
      Rig rig(login, "fake_market_data.py", json{{"calls", {json{{"messages", c.messages}}}}});
      metrics::ScopedCapture m;
      Seen seen;
      const auto r = run_one(path, rig.client, seen);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(seen.rows, streamed(path) ? c.streamed_rows : c.buffered_rows);
      } else {
        ASSERT_FALSE(r);
        const std::string text = r.error().to_string();
        if (c.prefix) {
          EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
        } else {
          EXPECT_NE(text.find(c.error), std::string::npos) << text;
        }
        // A streamed request has handed out the chunks before the damaged
        // one, each once; a buffered one hands out nothing.
        EXPECT_EQ(seen.rows, streamed(path) ? c.streamed_rows : std::vector<std::int64_t>{});
      }
      // Never retried.
      EXPECT_EQ(rig.calls().size(), 1u);
      EXPECT_EQ(counts(m), (Counts{1, streamed(path) ? c.streamed_errors : c.buffered_errors, 0}));
    }
  }
}

}  // namespace
}  // namespace vantrel::korvi::korvi_fault_test
