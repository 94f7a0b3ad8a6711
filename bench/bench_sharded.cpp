// Our side of bench/sharded_bench.py and bench/option_sharded_bench.py: one
// multi-day history request through the whole client, the way a user
// writes it, with bulk fetch on ("auto") or off, buffered or streamed.
//
//   bench_sharded --port P --login-url URL --start-date YYYYMMDD --end-date YYYYMMDD
//                 [--endpoint stock_history_trade|option_history_greeks_all]
//                 [--delivery buffered|streamed] [--pool N] [--bulk-fetch auto|off]
//                 [--rows N] [--runs R] [--symbol S] [--expiration E] [--strike K]
//                 [--right R] [--interval I] [--digest 0|1]
//
// Each run connects a fresh MarketDataClient (login at URL, N plain-text
// channels to the market-data peer on 127.0.0.1:P, N request permits), then
// starts the clock on one request of the endpoint (default
// stock_history_trade):
//   stock_history_trade(S).start_date(..).end_date(..)
//   option_history_greeks_all(S, E).strike(K).right(R).interval(I)
//       .start_date(..).end_date(..)   (E, K, R, I default "*", "*", "both", "1m")
// read buffered (into_future(), until the merged rows are in hand) or
// streamed (stream_ticks to a handler that counts the rows of each chunk).
// With bulk fetch "auto" the planner may cut the window into bands run over
// the pool; "off" sends it as one call.
//
// Prints one JSON line per run: {"rows", "seconds", "rows_per_second",
// "peak_rss_kib", "final_bytes", "cpu_seconds", "system_seconds", "plan",
// "bands", "digest"}. final_bytes is what the returned rows take (rows x
// sizeof of the record; 0 when streamed, where nothing is kept).
// cpu_seconds is the process's CPU time over the request (every runtime
// worker included), of which system_seconds in the kernel: mostly faulting
// in the rows' memory, which varies with how fragmented the machine's
// memory is. "plan" says how the request ran ("N bands" or "one stream: "
// and the planner's reason) and "bands" lists the band windows, both from
// the planner's own decision on the builder's query with this client's
// settings. With --digest 1, "digest" is an order-independent digest of the
// rows (hex; computed after the clock stops when buffered, by the handler
// when streamed, so time a run without it): two runs agree exactly when
// they returned the same rows as a multiset. With --rows the row count is
// checked. Exits non-zero on any failure.
//
// Both the connect and the request are driven the way a blocking call is
// (runtime::run_blocking): the coroutine runs on a context owned by the
// calling thread while the connections run on the runtime's workers.
//
// Peak RSS is the process's: a harness comparing settings runs one process
// per measurement.


#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "auth/creds.hpp"
#include "config/config.hpp"
#include "korvi/client.hpp"
#include "korvi/endpoints.hpp"
#include "korvi/shard/plan.hpp"
#include "korvi/shard/query.hpp"
#include "korvi/wire_semantics.hpp"
#include "proto/beta_endpoints.hpp"
#include "runtime/blocking.hpp"
#include "zelko/types/tick.hpp"
#include "harness.hpp"

namespace {

using namespace vantrel;
using BulkFetchPolicy = config::korvi::BulkFetchPolicy;

// The fake login service does not check the client key; this one is merely
// well formed.
constexpr std::string_view kTerminalKey = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

enum class Endpoint { StockHistoryTrade, OptionHistoryGreeksAll };
enum class Delivery { Buffered, Streamed };

struct Options {
  std::uint16_t port = 0;
  std::string login_url;
  std::string start_date;
  std::string end_date;
  Endpoint endpoint = Endpoint::StockHistoryTrade;
  Delivery delivery = Delivery::Buffered;
  std::uint32_t pool = 1;
  BulkFetchPolicy bulk_fetch = BulkFetchPolicy::Auto;
  std::optional<std::uint64_t> rows;
  int runs = 1;
  std::string symbol = "AAPL";
  std::string expiration = "*";
  std::string strike = "*";
  std::string right = "both";
  std::string interval = "1m";
  bool digest = false;
};

struct CpuTime {
  double user = 0;
  double system = 0;
};

struct RunResult {
  std::uint64_t rows = 0;
  std::uint64_t final_bytes = 0;
  double seconds = 0;
  CpuTime cpu;
  std::string plan;
  std::vector<std::string> bands;
  std::optional<std::uint64_t> digest;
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

// ---- the rows' digest

std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The bits of one field: a double's own bits (so -0.0 and 0.0 differ), an
// absent optional apart from a present zero.
template <class M>
std::uint64_t field_bits(const M& v) {
  if constexpr (std::is_same_v<M, double>) {
    return std::bit_cast<std::uint64_t>(v);
  } else if constexpr (std::is_same_v<M, zelko::types::tick::OptionalI32>) {
    return v.present ? (std::uint64_t{1} << 32) | static_cast<std::uint32_t>(v.value) : 0;
  } else if constexpr (std::is_enum_v<M>) {
    return static_cast<std::uint64_t>(v);
  } else {
    static_assert(std::is_integral_v<M>, "a tick field the digest does not know");
    return static_cast<std::uint64_t>(v);
  }
}

// One row's hash over every field of its record, in column order.
template <class T>
std::uint64_t row_hash(const T& row) {
  std::uint64_t h = 0;
  std::apply([&](const auto&... f) { ((h = splitmix(h ^ field_bits(row.*(f.ptr)))), ...); },
             zelko::types::tick::TickTraits<T>::fields);
  return h;
}

// A multiset digest: the sum of the rows' hashes, whatever their order.
template <class T>
std::uint64_t digest_of(const columns::RowSegments<T>& rows) {
  std::uint64_t sum = 0;
  for (const T& row : rows) sum += row_hash(row);
  return sum;
}

// ---- one request

// The planner's view of the request, its query filled the way the
// endpoint's builder fills it (dates, strike and right in their wire forms).
std::expected<korvi::shard::ShardQuery, error::Error> planner_view(const Options& o) {
  namespace wire = korvi::wire_semantics;
  if (o.endpoint == Endpoint::StockHistoryTrade) {
    proto::StockHistoryTradeRequestQuery q;
    q.symbol = o.symbol;
    q.start_date = wire::normalize_date(o.start_date);
    q.end_date = wire::normalize_date(o.end_date);
    return korvi::shard::shard_query_of(q);
  }
  auto right = wire::wire_right_opt(o.right);
  if (!right) return std::unexpected(std::move(right.error()));
  proto::OptionHistoryGreeksAllRequestQuery q;
  q.contract_spec.symbol = o.symbol;
  q.contract_spec.expiration = wire::normalize_date(o.expiration);
  q.contract_spec.strike = wire::wire_strike_opt(o.strike);
  q.contract_spec.right = std::move(*right);
  q.interval = o.interval;
  q.start_date = wire::normalize_date(o.start_date);
  q.end_date = wire::normalize_date(o.end_date);
  return korvi::shard::shard_query_of(q);
}

// How the client runs the request: the planner's decision on its query
// with the client's settings, as the request makes it.
template <class Builder>
void describe_plan(const Options& o, RunResult& out) {
  const auto view = planner_view(o);
  if (!view) {
    out.plan = "query refused: " + view.error().to_string();
    return;
  }
  const auto md = client_config(o).market_data;
  const korvi::shard::PlanSettings settings{md.bulk_fetch, md.shard_concurrency, o.pool, false};
  const auto decision = korvi::shard::decide(settings, Builder::endpoint, *view);
  if (std::holds_alternative<std::monostate>(decision)) {
    out.plan = "one stream: bulk fetch off";
  } else if (const auto* reason = std::get_if<korvi::shard::ShardSkipReason>(&decision)) {
    out.plan = "one stream: " + std::string(korvi::shard::reason_text(*reason));
  } else {
    const auto& bands = std::get<korvi::shard::ShardPlan>(decision);
    out.plan = std::to_string(bands.size()) + " bands";
    for (const auto& band : bands) {
      std::string window = std::string(band.start_text()) + ".." + std::string(band.end_text());
      if (band.right()) window += " " + *band.right();
      out.bands.push_back(std::move(window));
    }
  }
}

template <class Builder>
RunResult timed_request(const Options& o, Builder builder) {
  using Tick = typename Builder::Tick;
  RunResult out;
  describe_plan<Builder>(o, out);
  const CpuTime cpu_before = cpu_time();
  const auto start = std::chrono::steady_clock::now();
  auto stop_clock = [&] {
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const CpuTime cpu_after = cpu_time();
    out.cpu = {cpu_after.user - cpu_before.user, cpu_after.system - cpu_before.system};
  };
  if (o.delivery == Delivery::Buffered) {
    auto got = runtime::run_blocking(std::move(builder).into_future());
    stop_clock();
    if (!got) {
      out.error = got.error().to_string();
      return out;
    }
    out.rows = got->rows.size();
    out.final_bytes = out.rows * sizeof(Tick);
    if (o.digest) out.digest = digest_of(got->rows);
  } else {
    std::uint64_t rows = 0, digest = 0;
    const bool digesting = o.digest;
    auto done = runtime::run_blocking(
        std::move(builder).stream_ticks([&rows, &digest, digesting](columns::Ticks<Tick> chunk) {
          rows += chunk.rows.size();
          if (digesting) digest += digest_of(chunk.rows);
          return korvi::request::ChunkControl::Continue;
        }));
    stop_clock();
    if (!done) {
      out.error = done.error().to_string();
      return out;
    }
    out.rows = rows;
    if (o.digest) out.digest = digest;
  }
  return out;
}

RunResult one_run(const Options& o) {
  const auto creds = auth::creds::Credentials::create("bench@example.com", "bench password");
  auto connected = runtime::run_blocking(korvi::MarketDataClient::connect(client_config(o), creds));
  if (!connected) {
    RunResult out;
    out.error = "connect: " + connected.error().to_string();
    return out;
  }
  const korvi::MarketDataClient& client = *connected;
  RunResult out;
  switch (o.endpoint) {
    case Endpoint::StockHistoryTrade:
      out = timed_request(o, client.stock_history_trade(o.symbol).start_date(o.start_date).end_date(o.end_date));
      break;
    case Endpoint::OptionHistoryGreeksAll:
      out = timed_request(o, client.option_history_greeks_all(o.symbol, o.expiration)
                                 .strike(o.strike)
                                 .right(o.right)
                                 .interval(o.interval)
                                 .start_date(o.start_date)
                                 .end_date(o.end_date));
      break;
  }
  if (out.error.empty() && o.rows && out.rows != *o.rows) out.error = "got " + std::to_string(out.rows) + " rows";
  return out;
}

// ---- the command line and the report

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string report(const RunResult& res) {
  const double per_second = res.seconds > 0 ? static_cast<double>(res.rows) / res.seconds : 0.0;
  std::string bands = "[";
  for (std::size_t i = 0; i < res.bands.size(); ++i) bands += (i ? ", " : "") + json_text(res.bands[i]);
  bands += "]";
  std::string digest = "null";
  if (res.digest) {
    char hex[19];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(*res.digest));
    digest = json_text(hex);
  }
  return "{\"rows\": " + std::to_string(res.rows) + ", \"seconds\": " + std::to_string(res.seconds) +
         ", \"rows_per_second\": " + std::to_string(static_cast<std::uint64_t>(per_second)) +
         ", \"peak_rss_kib\": " + std::to_string(bench::peak_rss_kib()) +
         ", \"final_bytes\": " + std::to_string(res.final_bytes) +
         ", \"cpu_seconds\": " + std::to_string(res.cpu.user + res.cpu.system) +
         ", \"system_seconds\": " + std::to_string(res.cpu.system) + ", \"plan\": " + json_text(res.plan) +
         ", \"bands\": " + bands + ", \"digest\": " + digest + "}";
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  const bool read = bench::parse_pairs(argc, argv, [&o](std::string_view key, const char* value) {
    const std::string_view v = value;
    if (key == "--port") {
      o.port = static_cast<std::uint16_t>(std::strtoul(value, nullptr, 10));
    } else if (key == "--login-url") {
      o.login_url = value;
    } else if (key == "--start-date") {
      o.start_date = value;
    } else if (key == "--end-date") {
      o.end_date = value;
    } else if (key == "--endpoint") {
      if (v == "stock_history_trade") {
        o.endpoint = Endpoint::StockHistoryTrade;
      } else if (v == "option_history_greeks_all") {
        o.endpoint = Endpoint::OptionHistoryGreeksAll;
      } else {
        return false;
      }
    } else if (key == "--delivery") {
      if (v == "buffered") {
        o.delivery = Delivery::Buffered;
      } else if (v == "streamed") {
        o.delivery = Delivery::Streamed;
      } else {
        return false;
      }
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
    } else if (key == "--expiration") {
      o.expiration = value;
    } else if (key == "--strike") {
      o.strike = value;
    } else if (key == "--right") {
      o.right = value;
    } else if (key == "--interval") {
      o.interval = value;
    } else if (key == "--digest") {
      if (v != "0" && v != "1") return false;
      o.digest = v == "1";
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
  return bench::run_main("bench_sharded", "run it through bench/sharded_bench.py or bench/option_sharded_bench.py",
                         parse(argc, argv), argc, [](const Options& o) -> std::expected<std::string, std::string> {
                           const RunResult res = one_run(o);
                           if (!res.error.empty()) return std::unexpected(res.error);
                           return report(res);
                         });
}
