// Throughput of one large server stream read through our gRPC transport.
// bench/grpc_throughput.py starts the fake market-data server, runs this
// client and the grpcio client against it, and prints the ratio.
//
//   bench_grpc_throughput --port P --messages N --message-size BYTES [--runs R]
//
// Each run connects a fresh plain-text channel, makes one server-streaming
// call, reads every message as raw bytes (no protobuf decode: the transport
// alone is measured) and checks the count and size. Prints one JSON line per
// run: {"bytes": ..., "messages": ..., "seconds": ...}. The clock covers the
// call from the request to the end of the stream, not the connect.
//
// The stream is driven the way a blocking call is: the coroutine runs on a
// context owned by the calling thread while the connection runs on the
// runtime's workers.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "grpc/channel.hpp"
#include "harness.hpp"

namespace {

using namespace vantrel;

constexpr std::string_view kPath = "/BetaEndpoints.BetaOrvalisTerminal/GetStockHistoryTrade";

struct Options {
  std::uint16_t port = 0;
  std::uint64_t messages = 0;
  std::uint64_t message_size = 0;
  int runs = 1;
};

struct RunResult {
  std::uint64_t bytes = 0;
  std::uint64_t messages = 0;
  double seconds = 0;
  std::string error;  // empty on success
};

asio::awaitable<RunResult> one_run(Options o) {
  RunResult out;
  grpc::channel::ChannelTuning tuning;  // the library's defaults
  // Room for the message and its framing, like a user raising the cap.
  const std::size_t cap = static_cast<std::size_t>(o.message_size) + 1024;
  auto connect = grpc::channel::Channel::connect_h2c_tuned("127.0.0.1", o.port, cap, tuning, std::chrono::seconds(10));
  auto ch = co_await std::move(connect);
  if (!ch) {
    out.error = ch.error().to_string();
    co_return out;
  }
  const auto start = std::chrono::steady_clock::now();
  auto call = ch->server_streaming_bytes(kPath, {});
  auto stream = co_await std::move(call);
  if (!stream) {
    out.error = stream.error().to_string();
    co_return out;
  }
  for (;;) {
    auto next = stream->next();
    auto item = co_await std::move(next);
    if (!item) break;
    if (!*item) {
      out.error = item->error().to_string();
      co_return out;
    }
    if ((*item)->bytes.size() != o.message_size) {
      out.error = "message of " + std::to_string((*item)->bytes.size()) + " bytes";
      co_return out;
    }
    out.bytes += (*item)->bytes.size();
    ++out.messages;
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (out.messages != o.messages) out.error = "got " + std::to_string(out.messages) + " messages";
  co_return out;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  const bool read = bench::parse_options(argc, argv,
                                         {bench::number("--port", o.port), bench::number("--messages", o.messages),
                                          bench::number("--message-size", o.message_size),
                                          bench::number("--runs", o.runs)});
  if (!read || o.port == 0 || o.messages == 0 || o.message_size == 0 || o.runs < 1) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_main("bench_grpc_throughput", "run it through bench/grpc_throughput.py", parse(argc, argv), argc,
                         [](const Options& o) -> std::expected<std::string, std::string> {
                           const RunResult res = bench::run_on_this_thread(one_run(o));
                           if (!res.error.empty()) return std::unexpected(res.error);
                           return "{\"bytes\": " + std::to_string(res.bytes) +
                                  ", \"messages\": " + std::to_string(res.messages) +
                                  ", \"seconds\": " + std::to_string(res.seconds) + "}";
                         });
}
