// Calls against the gRPC C++ peer (tests/peers/grpc_cpp_server): the
// reference gRPC implementation sends the chunks exactly as encoded and ends
// the call with its own trailers, whose status and retry hint must reach the
// caller as the core error.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "error_conversions.hpp"
#include "grpc/channel.hpp"
#include "grpc_test_support.hpp"
#include "proto/beta_orvalis_terminal.hpp"
#include "proto/response.hpp"
#include "support/subprocess.hpp"

namespace vantrel::grpc::grpc_cpp_interop_test {
namespace {

using channel::Channel;
using channel::ChannelError;
using test::block_on;

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A ResponseData carrying `payload` uncompressed: compressed_data (1) and
// original_size (3).
std::string response_data(std::string_view payload) {
  std::string out;
  put_varint(out, (1 << 3) | 2);
  put_varint(out, payload.size());
  out.append(payload);
  put_varint(out, 3 << 3);
  put_varint(out, payload.size());
  return out;
}

// The peer's input: messages each prefixed by a 4-byte little-endian length,
// in a scratch file that goes with the object.
class MessageFile {
 public:
  explicit MessageFile(const std::vector<std::string>& messages) {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("vantrel-grpc-cpp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".bin");
    std::ofstream out(path_, std::ios::binary);
    for (const auto& m : messages) {
      const auto n = static_cast<std::uint32_t>(m.size());
      const char len[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                           static_cast<char>(n >> 24)};
      out.write(len, 4);
      out.write(m.data(), static_cast<std::streamsize>(m.size()));
    }
  }
  MessageFile(const MessageFile&) = delete;
  MessageFile& operator=(const MessageFile&) = delete;
  ~MessageFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// The server, started with `args`; its first stdout line gives the port.
class CppServer {
 public:
  explicit CppServer(std::vector<std::string> args) : proc_(with_binary(std::move(args))) {
    auto line = proc_.read_line(test::kPeerWait);
    if (!line) throw std::runtime_error("grpc_cpp_server did not start");
    auto ready = nlohmann::json::parse(*line, nullptr, false);
    if (ready.is_discarded() || ready["event"] != "ready") throw std::runtime_error("grpc_cpp_server: " + *line);
    port_ = ready["port"].get<std::uint16_t>();
  }
  std::uint16_t port() const noexcept { return port_; }

 private:
  static std::vector<std::string> with_binary(std::vector<std::string> args) {
    args.insert(args.begin(), VANTREL_TEST_GRPC_CPP_SERVER);
    return args;
  }
  test::Subprocess proc_;
  std::uint16_t port_ = 0;
};

struct Seen {
  std::vector<proto::ResponseData> messages;
  std::optional<ChannelError> error;
};

asio::awaitable<std::expected<Seen, ChannelError>> read_trades(const Channel& ch) {
  proto::StockHistoryTradeRequest request;
  request.params.symbol = "AAPL";
  request.params.date = "20240105";
  auto call = proto::beta_orvalis_terminal::get_stock_history_trade(ch, std::move(request));
  auto s = co_await std::move(call);
  if (!s) co_return std::unexpected(s.error());
  Seen seen;
  for (;;) {
    auto next = s->next();
    auto item = co_await std::move(next);
    if (!item) break;
    if (!*item) {
      seen.error = item->error();
      break;
    }
    seen.messages.push_back(std::move(**item));
  }
  co_return seen;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(GrpcCppInterop, ChunksThenUnavailableWithRetryHint) {
  const std::vector<std::string> payloads = {"first chunk", "second chunk", "third chunk"};
  std::vector<std::string> chunks;
  for (const auto& p : payloads) chunks.push_back(response_data(p));
  MessageFile file(chunks);
  CppServer server({"--messages", file.path(), "--status", "14", "--message", "try later", "--retry-seconds", "3",
                    "--retry-nanos", "500000000"});
  auto ch = test::connect_plain(server.port());
  auto r = block_on(read_trades(ch));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->messages.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(text(r->messages[i].compressed_data), payloads[i]);
    EXPECT_EQ(r->messages[i].original_size, static_cast<std::int32_t>(payloads[i].size()));
  }
  ASSERT_TRUE(r->error);
  const error::Error e = error::from(*r->error);
  const auto* g = e.get_if<error::Error::Grpc>();
  ASSERT_NE(g, nullptr) << e.to_string();
  EXPECT_EQ(g->kind, error::GrpcStatusKind::Unavailable);
  EXPECT_EQ(g->retry_after, std::optional<util::Duration>(util::Duration{3, 500000000}));
  EXPECT_NE(g->message.find("try later"), std::string::npos) << g->message;
  EXPECT_EQ(ch.in_flight(), 0u);
}

TEST(GrpcCppInterop, LargeChunksArriveIntactThenOk) {
  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + (i >> 12));
  MessageFile file({response_data(payload)});
  CppServer server({"--messages", file.path(), "--repeat", "24"});
  auto ch = test::connect_plain(server.port());
  auto r = block_on(read_trades(ch));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->error) << r->error->to_string();
  ASSERT_EQ(r->messages.size(), 24u);
  for (const auto& m : r->messages) {
    ASSERT_EQ(m.compressed_data.size(), payload.size());
    EXPECT_TRUE(text(m.compressed_data) == payload);
  }
  EXPECT_EQ(ch.in_flight(), 0u);
}

TEST(GrpcCppInterop, UnknownMethodIsUnimplemented) {
  CppServer server({});
  auto ch = test::connect_plain(server.port());
  // The status may come as a trailers-only response or after the headers:
  // either way it is the call's one error.
  auto failure = block_on([](const Channel& c) -> asio::awaitable<std::optional<ChannelError>> {
    auto call = c.server_streaming_bytes("/BetaEndpoints.BetaOrvalisTerminal/NoSuchMethod", {0x0a, 0x00});
    auto s = co_await std::move(call);
    if (!s) co_return s.error();
    for (;;) {
      auto next = s->next();
      auto item = co_await std::move(next);
      if (!item) co_return std::nullopt;
      if (!*item) co_return item->error();
    }
  }(ch));
  ASSERT_TRUE(failure);
  const auto* rpc = std::get_if<ChannelError::Rpc>(&failure->value);
  ASSERT_NE(rpc, nullptr) << failure->to_string();
  EXPECT_EQ(rpc->status.code, 12);
  EXPECT_EQ(ch.in_flight(), 0u);
}

}  // namespace
}  // namespace vantrel::grpc::grpc_cpp_interop_test
