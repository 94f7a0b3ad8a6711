#pragma once
// The harness of the suite that runs the option members on every road a
// request can take (korvi_option_roads_test.cpp): canned chunks of one
// contract, readers of what the fake market-data service saw, the roads and
// a runner that takes a request down one, and the suite's fixture with its
// one login service and one market-data service.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../decode_test_util.hpp"
#include "columns.hpp"
#include "controlled_market_data.hpp"
#include "error.hpp"
#include "korvi/client.hpp"
#include "korvi/request.hpp"
#include "market_data_fixture.hpp"
#include "runtime/blocking.hpp"

namespace vantrel::test::option_roads {

using namespace decode_test;
using nlohmann::json;
using BulkFetchPolicy = config::korvi::BulkFetchPolicy;
using Outcome = std::expected<void, error::Error>;

// ---------------------------------------------------------------------------
// Canned chunks: rows of one contract (SPY, 2024-01-19, strike 100), told
// apart by their millisecond of the day.

inline const std::vector<std::string> kGreeksHeaders = {"ms_of_day", "delta", "expiration", "strike", "right", "root"};
inline const std::vector<std::string> kTradeHeaders = {"ms_of_day", "price", "expiration", "strike", "right", "root"};
// The trade columns in another order: a drift from kTradeHeaders.
inline const std::vector<std::string> kTradeDrift = {"price", "ms_of_day", "expiration", "strike", "right", "root"};

inline std::vector<Bytes> contract_row(std::int64_t ms, char right) {
  return {number(ms), price(50, 8), number(20240119), price(100'000, 7), text(std::string(1, right)), text("SPY")};
}
// The drifted order of the same row.
inline std::vector<Bytes> drifted_row(std::int64_t ms, char right) {
  auto row = contract_row(ms, right);
  std::swap(row[0], row[1]);
  return row;
}

// A chunk of rows laid out by `layout`, carrying those headers or none.
inline std::string chunk(const std::vector<std::string>& layout, bool with_headers, const std::vector<std::int64_t>& ms,
                  char right = 'C') {
  std::vector<std::vector<Bytes>> rows;
  for (const auto m : ms) rows.push_back(layout == kTradeDrift ? drifted_row(m, right) : contract_row(m, right));
  return chunk_hex(with_headers ? layout : std::vector<std::string>{}, rows);
}
inline std::string chunk(const std::vector<std::string>& headers, const std::vector<std::int64_t>& ms,
                         char right = 'C') {
  return chunk(headers.empty() ? kGreeksHeaders : headers, !headers.empty(), ms, right);
}

// A script answering with chunks of these rows: headers on the first chunk
// only.
inline json rows_script(const std::vector<std::string>& headers, const std::vector<std::vector<std::int64_t>>& chunks,
                 char right = 'C') {
  json messages = json::array();
  for (std::size_t i = 0; i < chunks.size(); ++i) messages.push_back(chunk(headers, i == 0, chunks[i], right));
  return {{"messages", messages}};
}
inline json status_script(int code, const std::string& message) { return {{"status", code}, {"message", message}}; }
inline json with(json script, const json& more) {
  script.update(more);
  return script;
}

inline std::vector<std::int64_t> flat(const std::vector<std::vector<std::int64_t>>& chunks) {
  std::vector<std::int64_t> out;
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// ---------------------------------------------------------------------------
// What the service saw

inline bool of_method(const json& call, std::string_view method) {
  const std::string m = call.value("method", "");
  return m.size() > method.size() && m.ends_with(method) && m[m.size() - method.size() - 1] == '/';
}
inline const json& params(const json& call) { return call["query"]["params"]; }
inline std::string side_of(const json& call) { return params(call)["contract_spec"].value("right", std::string()); }
inline std::string day_of(const json& call) { return params(call).value("start_date", std::string()); }

// ---------------------------------------------------------------------------
// The roads

enum class Road { Buffered, BufferedBySide, Streamed, StreamedBySide, StreamedAsync, StreamedAsyncBySide };
inline constexpr Road kRoads[] = {Road::Buffered,       Road::BufferedBySide, Road::Streamed,
                           Road::StreamedBySide, Road::StreamedAsync,  Road::StreamedAsyncBySide};
inline const char* name_of(Road r) {
  switch (r) {
    case Road::Buffered: return "buffered";
    case Road::BufferedBySide: return "buffered, banded by side";
    case Road::Streamed: return "streamed";
    case Road::StreamedBySide: return "streamed, banded by side";
    case Road::StreamedAsync: return "streamed async";
    case Road::StreamedAsyncBySide: return "streamed async, banded by side";
  }
  return "?";
}
inline bool by_side(Road r) {
  return r == Road::BufferedBySide || r == Road::StreamedBySide || r == Road::StreamedAsyncBySide;
}
inline bool streamed(Road r) { return r != Road::Buffered && r != Road::BufferedBySide; }
inline bool async_handler(Road r) { return r == Road::StreamedAsync || r == Road::StreamedAsyncBySide; }

// What a request handed out, and how its handler was called.
struct Seen {
  std::mutex lock;
  std::vector<std::int64_t> ms;  // delivery order (streamed), result order (buffered)
  int calls = 0;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};

  // A handler call begins: its index.
  int enter() {
    const int now = ++inside;
    int most = most_inside.load();
    while (now > most && !most_inside.compare_exchange_weak(most, now)) {
    }
    std::lock_guard<std::mutex> g(lock);
    return calls++;
  }
  template <class Rows>
  void record(const Rows& rows) {
    std::lock_guard<std::mutex> g(lock);
    for (const auto& row : rows) ms.push_back(row.ms_of_day);
  }
  std::multiset<std::int64_t> bag() {
    std::lock_guard<std::mutex> g(lock);
    return {ms.begin(), ms.end()};
  }
};

struct Leave {
  Seen& seen;
  ~Leave() { --seen.inside; }
};

// What the handler answers: stop on its n-th call, throw on its n-th call.
struct Control {
  int stop_on = -1;
  int throw_on = -1;
};

// Runs `builder` on `road`; a buffered result's rows are recorded only when
// it succeeds, streamed chunks as they are handed over.
template <class Builder>
Outcome run_road(Road road, Builder builder, Seen& seen, Control control = {}) {
  using Chunk = columns::Ticks<typename Builder::Tick>;
  if (!streamed(road)) {
    auto r = runtime::run_blocking(std::move(builder).into_future());
    if (!r) return std::unexpected(std::move(r.error()));
    seen.record(r->rows);
    return {};
  }
  if (!async_handler(road)) {
    return runtime::run_blocking(std::move(builder).stream_ticks([&seen, control](Chunk chunk) {
      const int index = seen.enter();
      Leave leave{seen};
      seen.record(chunk.rows);
      if (index == control.throw_on) throw std::runtime_error("boom");
      return index == control.stop_on ? korvi::request::ChunkControl::Stop : korvi::request::ChunkControl::Continue;
    }));
  }
  return runtime::run_blocking(
      std::move(builder).stream_ticks_async([&seen, control](Chunk chunk) -> asio::awaitable<bool> {
        const int index = seen.enter();
        Leave leave{seen};
        // Suspended inside the handler: no other band may enter meanwhile.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
        seen.record(chunk.rows);
        if (index == control.throw_on) throw std::runtime_error("boom");
        co_return index == control.stop_on;
      }));
}

// A request run on a thread of its own, so the test can drive the service
// (open gates) while it runs.
class Background {
 public:
  template <class F>
  explicit Background(F op) : thread_([this, op = std::move(op)]() mutable {
                              result_ = op();
                              done_ = true;
                            }) {}
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  Outcome join() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<bool> done_{false};
  Outcome result_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The suite: one login service and one market-data service for every test.

class OptionRoads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (schema_path().empty()) return;
    login_ = new FakeLogin(false);
    peer_ = new ControlledMarketData(json::object(), schema_path());
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete login_;
    peer_ = nullptr;
    login_ = nullptr;
  }
  void SetUp() override {
    if (peer_ == nullptr) GTEST_SKIP() << "the generated schema is not built";
  }

  // A case starts afresh: nothing queued or recorded, every session
  // accepted, no login scripted.
  static void fresh() {
    peer_->reset();
    login_->reset();
  }

  // A client logged in with the first session; the login service's record
  // is empty again once it is connected.
  static korvi::MarketDataClient connect(std::uint32_t pool, BulkFetchPolicy bulk, const ConfigTweak& tweak = {}) {
    auto client = connected_client(*login_, peer_->port(), [&](config::DirectConfig& config) {
      config.market_data.max_concurrent_requests = pool;
      config.market_data.bulk_fetch = bulk;
      config.market_data.request_timeout_secs = 30;
      config.retry.max_attempts = 3;
      if (tweak) tweak(config);
    });
    login_->reset();
    return client;
  }
  // The client of a road: banded by side on three permits (two days of a
  // chain: a call band and a put band), else one stream.
  static korvi::MarketDataClient connect(Road road, const ConfigTweak& tweak = {}) {
    return by_side(road) ? connect(3, BulkFetchPolicy::Auto, tweak) : connect(2, BulkFetchPolicy::Off, tweak);
  }

  // The calls of `method` the service saw, in arrival order.
  static std::vector<json> calls(std::string_view method) {
    std::vector<json> out;
    for (const auto& c : peer_->requests()) {
      if (of_method(c, method)) out.push_back(c);
    }
    return out;
  }
  static std::set<std::int64_t> cancelled() {
    std::set<std::int64_t> out;
    for (const auto& c : peer_->cancellations()) out.insert(c["call"].get<std::int64_t>());
    return out;
  }
  // Whether the client cancelled every one of `which`; the service records
  // a cancel only once the call's end reaches it, so this waits.
  static bool all_cancelled(const std::vector<json>& which) {
    return eventually([&] {
      const auto reset = cancelled();
      return std::all_of(which.begin(), which.end(),
                         [&](const json& call) { return reset.contains(call["call"].get<std::int64_t>()); });
    });
  }
  static bool open(const json& call) {
    for (const auto& c : peer_->open_calls()) {
      if (c["call"] == call["call"]) return true;
    }
    return false;
  }

  // Every way out frees everything: no call open at the service, every
  // permit back, no call in flight on any channel.
  static void expect_all_released(const korvi::MarketDataClient& client) {
    EXPECT_TRUE(eventually([] { return peer_->open_calls().empty(); })) << peer_->open_calls().dump();
    const std::size_t pool = client.pool().size();
    EXPECT_TRUE(eventually([&] { return client.request_semaphore().available() == pool; }));
    for (std::size_t i = 0; i < pool; ++i) {
      EXPECT_TRUE(eventually([&] { return client.pool().channel(i).in_flight() == 0; })) << "channel " << i;
    }
  }

  inline static FakeLogin* login_ = nullptr;
  inline static ControlledMarketData* peer_ = nullptr;
};

}  // namespace vantrel::test::option_roads
