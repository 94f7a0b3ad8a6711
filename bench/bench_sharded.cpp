// Our side of bench/sharded_bench.py: one buffered multi-day
// stock_history_trade request through the whole client, the way a user
// writes it, with bulk fetch on ("auto") or off.
//
//   bench_sharded --port P --login-url URL --start-date YYYYMMDD --end-date YYYYMMDD
//                 [--pool N] [--bulk-fetch auto|off] [--rows N] [--runs R] [--symbol S]
//
// Each run connects a fresh MarketDataClient (login at URL, N plain-text
// channels to the market-data peer on 127.0.0.1:P, N request permits), then
// starts the clock: client.stock_history_trade(S).start_date(..)
// .end_date(..).into_future(), until the merged rows are in hand. With
// bulk fetch "auto" the planner may cut the window into bands of days run
// over the pool; "off" sends it as one call. Prints one JSON line per run:
// {"rows", "seconds", "rows_per_second", "peak_rss_kib", "final_bytes",
// "cpu_seconds", "system_seconds"}, where final_bytes is what the returned
// rows take (rows x sizeof(TradeTick)) and cpu_seconds the process's CPU
// time over the request (every runtime worker included), of which
// system_seconds in the kernel: mostly faulting in the rows' memory, which
// varies with how fragmented the machine's memory is. With --rows the row
// count is checked. Exits non-zero on any failure.
//
// Both the connect and the request are driven the way a blocking call is
// (runtime::run_blocking): the coroutine runs on a context owned by the
// calling thread while the connections run on the runtime's workers.
//
// Peak RSS is the process's: a harness comparing settings runs one process
// per measurement.


#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/creds.hpp"
#include "config/config.hpp"
#include "korvi/client.hpp"
#include "korvi/endpoints.hpp"
#include "runtime/blocking.hpp"
#include "zelko/types/tick.hpp"
#include "harness.hpp"

namespace {

using namespace vantrel;
using BulkFetchPolicy = config::korvi::BulkFetchPolicy;

// The fake login service does not check the client key; this one is merely
// well formed.
constexpr std::string_view kTerminalKey = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

struct Options {
  std::uint16_t port = 0;
  std::string login_url;
  std::string start_date;
  std::string end_date;
  std::uint32_t pool = 1;
  BulkFetchPolicy bulk_fetch = BulkFetchPolicy::Auto;
  std::optional<std::uint64_t> rows;
  int runs = 1;
  std::string symbol = "AAPL";
};

struct CpuTime {
  double user = 0;
  double system = 0;
};

struct RunResult {
  std::uint64_t rows = 0;
  double seconds = 0;
  CpuTime cpu;
  std::string error;  // empty on success
};

config::DirectConfig client_config(const Options& o) {
  auto c = config::DirectConfig::production_defaults();
  c.market_data_host_override = "127.0.0.1";
  c.market_data.host = "127.0.0.1";
  c.market_data.port = o.port;
  c.market_data.tls = false;
  c.market_data.max_concurrent_requests = o.pool;
  c.market_data.bulk_fetch = o.bulk_fetch;
  c.auth.pellam_url = o.login_url;
  c.auth.terminal_key = std::string(kTerminalKey);
  c.auth.login_attempts = 1;
  return c;
}

CpuTime cpu_time() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {s(u.ru_utime), s(u.ru_stime)};
}

RunResult one_run(const Options& o) {
  RunResult out;
  const auto creds = auth::creds::Credentials::create("bench@example.com", "bench password");
  auto connected = runtime::run_blocking(korvi::MarketDataClient::connect(client_config(o), creds));
  if (!connected) {
    out.error = "connect: " + connected.error().to_string();
    return out;
  }
  const korvi::MarketDataClient& client = *connected;

  const CpuTime cpu_before = cpu_time();
  const auto start = std::chrono::steady_clock::now();
  auto trades = runtime::run_blocking(
      client.stock_history_trade(o.symbol).start_date(o.start_date).end_date(o.end_date).into_future());
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const CpuTime cpu_after = cpu_time();
  out.cpu = {cpu_after.user - cpu_before.user, cpu_after.system - cpu_before.system};
  if (!trades) {
    out.error = trades.error().to_string();
    return out;
  }
  out.rows = trades->rows.size();
  if (o.rows && out.rows != *o.rows) out.error = "got " + std::to_string(out.rows) + " rows";
  return out;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  const bool read = bench::parse_pairs(argc, argv, [&o](std::string_view key, const char* value) {
    if (key == "--port") {
      o.port = static_cast<std::uint16_t>(std::strtoul(value, nullptr, 10));
    } else if (key == "--login-url") {
      o.login_url = value;
    } else if (key == "--start-date") {
      o.start_date = value;
    } else if (key == "--end-date") {
      o.end_date = value;
    } else if (key == "--pool") {
      o.pool = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
    } else if (key == "--bulk-fetch") {
      const auto policy = config::korvi::parse_bulk_fetch_policy(value);
      if (!policy) return false;
      o.bulk_fetch = *policy;
    } else if (key == "--rows") {
      o.rows = std::strtoull(value, nullptr, 10);
    } else if (key == "--runs") {
      o.runs = std::atoi(value);
    } else if (key == "--symbol") {
      o.symbol = value;
    } else {
      return false;
    }
    return true;
  });
  if (!read || o.port == 0 || o.login_url.empty() || o.start_date.empty() || o.end_date.empty() ||
      o.pool < 1 || o.runs < 1) {
    return std::nullopt;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_main(
      "bench_sharded", "run it through bench/sharded_bench.py", parse(argc, argv), argc,
      [](const Options& o) -> std::expected<std::string, std::string> {
        const RunResult res = one_run(o);
        if (!res.error.empty()) return std::unexpected(res.error);
        const std::uint64_t final_bytes = res.rows * sizeof(zelko::types::tick::TradeTick);
        const double per_second = res.seconds > 0 ? static_cast<double>(res.rows) / res.seconds : 0.0;
        return "{\"rows\": " + std::to_string(res.rows) + ", \"seconds\": " + std::to_string(res.seconds) +
               ", \"rows_per_second\": " + std::to_string(static_cast<std::uint64_t>(per_second)) +
               ", \"peak_rss_kib\": " + std::to_string(bench::peak_rss_kib()) +
               ", \"final_bytes\": " + std::to_string(final_bytes) +
               ", \"cpu_seconds\": " + std::to_string(res.cpu.user + res.cpu.system) +
               ", \"system_seconds\": " + std::to_string(res.cpu.system) + "}";
      });
}
