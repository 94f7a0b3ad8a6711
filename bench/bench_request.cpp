// Our side of bench/request_bench.py: one stock_history_trade request from
// the bytes on the socket to typed rows, through our gRPC channel, the
// generated stub and the typed collection of the response.
//
//   bench_request --port P [--rows N] [--runs R] [--symbol S]
//
// Each run connects a fresh plain-text channel with the configuration's
// default tuning and message cap, then starts the clock: the
// GetStockHistoryTrade call, every chunk decoded and parsed into TradeTick
// records as it arrives, until the end of the stream. Prints one
// JSON line per run: {"rows": ..., "seconds": ..., "peak_rss_kib": ...}.
// With --rows the row count is checked. Exits non-zero on any failure.
//
// The call is driven the way a blocking call is: the coroutine runs on a
// context owned by the calling thread while the connection runs on the
// runtime's workers.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/creds.hpp"
#include "config/config.hpp"
#include "grpc/channel.hpp"
#include "korvi/stream.hpp"
#include "proto/beta_orvalis_terminal.hpp"
#include "proto/messages.hpp"
#include "zelko/types/tick.hpp"
#include "harness.hpp"

namespace {

using namespace vantrel;

struct Options {
  std::uint16_t port = 0;
  std::optional<std::uint64_t> rows;
  int runs = 1;
  std::string symbol = "AAPL";
};

struct RunResult {
  std::uint64_t rows = 0;
  double seconds = 0;
  std::string error;  // empty on success
};

asio::awaitable<RunResult> one_run(Options o) {
  RunResult out;
  const config::MarketDataConfig defaults;
  auto connect = grpc::channel::Channel::connect_h2c_tuned(
      "127.0.0.1", o.port, static_cast<std::size_t>(defaults.max_message_size),
      grpc::channel::tuning_from_config(defaults), std::chrono::seconds(defaults.connect_timeout_secs));
  auto ch = co_await std::move(connect);
  if (!ch) {
    out.error = ch.error().to_string();
    co_return out;
  }

  const auto start = std::chrono::steady_clock::now();
  proto::StockHistoryTradeRequest request;
  // The peer does not read the session; any well-formed id will do.
  auth::creds::SecretString session(std::string_view("00000000-0000-4000-8000-000000000001"));
  request.query_info = proto::make_query_info(std::move(session), proto::client_metadata(), "cpp-vantrel-bench");
  request.params.symbol = o.symbol;
  auto call = proto::beta_orvalis_terminal::get_stock_history_trade(*ch, std::move(request));
  auto stream = co_await std::move(call);
  if (!stream) {
    out.error = stream.error().to_string();
    co_return out;
  }
  bool rows_received = false;
  auto collect =
      korvi::stream::collect_stream_typed<zelko::types::tick::TradeTick>(std::move(*stream), rows_received);
  auto band = co_await std::move(collect);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!band) {
    out.error = band.error().to_string();
    co_return out;
  }
  out.rows = band->rows.size();
  if (o.rows && out.rows != *o.rows) out.error = "got " + std::to_string(out.rows) + " rows";
  co_return out;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  const bool read = bench::parse_options(argc, argv,
                                         {bench::number("--port", o.port), bench::number("--rows", o.rows),
                                          bench::number("--runs", o.runs), bench::text("--symbol", o.symbol)});
  if (!read || o.port == 0 || o.runs < 1) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_main("bench_request", "run it through bench/request_bench.py", parse(argc, argv), argc,
                         [](const Options& o) -> std::expected<std::string, std::string> {
                           const RunResult res = bench::run_on_this_thread(one_run(o));
                           if (!res.error.empty()) return std::unexpected(res.error);
                           return "{\"rows\": " + std::to_string(res.rows) +
                                  ", \"seconds\": " + std::to_string(res.seconds) +
                                  ", \"peak_rss_kib\": " + std::to_string(bench::peak_rss_kib()) + "}";
                         });
}
