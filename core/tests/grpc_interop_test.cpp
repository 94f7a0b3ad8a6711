// Calls against the grpcio fake market-data service: an independent gRPC
// implementation checks our framing, headers, trailers and status details.

#include <gtest/gtest.h>

#include "grpc/channel.hpp"
#include "grpc_test_support.hpp"
#include "proto/response.hpp"
#include "support/generated_schema.hpp"

namespace vantrel::grpc::grpc_interop_test {
namespace {

using channel::Channel;
using channel::ChannelError;
using nlohmann::json;
using test::block_on;

constexpr const char* kPath = "/BetaEndpoints.BetaOrvalisTerminal/GetStockHistoryQuote";

class FakeService : public test::Peer {
 public:
  explicit FakeService(const json& scenario) : test::Peer("fake_market_data.py", scenario, test::schema_path()) {}
};

struct Seen {
  std::vector<proto::ResponseData> messages;
  std::optional<ChannelError> error;
};

asio::awaitable<std::expected<Seen, ChannelError>> read_all(const Channel& ch, std::vector<std::uint8_t> request) {
  auto s = co_await ch.server_streaming<proto::ResponseData>(std::move(request), kPath);
  if (!s) co_return std::unexpected(s.error());
  Seen seen;
  for (;;) {
    auto item = co_await s->next();
    if (!item) break;
    if (!*item) {
      seen.error = item->error();
      break;
    }
    seen.messages.push_back(std::move(**item));
  }
  co_return seen;
}

TEST(GrpcInterop, ResponseDataThenRetryableStatusWithHint) {
  if (test::schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  FakeService svc(json{{"calls", json::array({{{"response_data", {{{"compressedData", "aGk="}, {"originalSize", 2}}}},
                                           {"status", 14},
                                           {"message", "try later"},
                                           {"retry_seconds", 2},
                                           {"retry_nanos", 250000000},
                                           {"metadata", {{"http_status_code", "503"}}}}})}});
  auto ch = test::connect_plain(svc.port());
  auto r = block_on(read_all(ch, {0x0a, 0x00}));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->messages.size(), 1u);
  EXPECT_EQ(std::string(r->messages[0].compressed_data.begin(), r->messages[0].compressed_data.end()), "hi");
  EXPECT_EQ(r->messages[0].original_size, 2);
  ASSERT_TRUE(r->error);
  const auto& s = std::get<ChannelError::Rpc>(r->error->value).status;
  EXPECT_EQ(s.code, 14);
  EXPECT_EQ(s.message, "try later");
  EXPECT_EQ(s.retry_after, (util::Duration{2, 250000000}));
  EXPECT_EQ(s.http_status, std::optional<std::uint16_t>(503));
  auto req = svc.next_event("request");
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["method"], kPath);
  EXPECT_EQ((*req)["body"], "0a00");
  EXPECT_EQ((*req)["metadata"]["user-agent"].get<std::string>().rfind("vantrel-grpc/0.5.0", 0), 0u);
  EXPECT_EQ(ch.in_flight(), 0u);
}

TEST(GrpcInterop, ManyRawMessagesThenOkAndAnUndecodableOne) {
  json many = json::array();
  for (int i = 0; i < 50; ++i) many.push_back({{"size", 100000}, {"fill", 0}});
  FakeService svc(json{{"calls", json::array({{{"messages", many}}, {{"messages", {"ff"}}}})}});
  auto ch = test::connect_plain(svc.port());
  auto ok = block_on([](const Channel& c) -> asio::awaitable<std::size_t> {
    auto s = co_await c.server_streaming_bytes(kPath, {});
    if (!s) co_return 0;
    std::size_t bytes = 0;
    for (;;) {
      auto item = co_await s->next();
      if (!item || !*item) break;
      bytes += (*item)->bytes.size();
    }
    co_return bytes;
  }(ch));
  EXPECT_EQ(ok, 50u * 100000);
  // 0xff is not a valid ResponseData: the stream ends with Internal.
  auto bad = block_on(read_all(ch, {}));
  ASSERT_TRUE(bad) << bad.error().to_string();
  ASSERT_TRUE(bad->error);
  EXPECT_EQ(std::get<ChannelError::Rpc>(bad->error->value).status.code, 13);
}

TEST(GrpcInterop, TrailersOnlyFailureAndDroppedStreamIsCancelledAtTheServer) {
  FakeService svc(json{{"calls", json::array({{{"status", 16}, {"message", "expired"}},
                                          {{"messages", {"01"}}, {"hold", true}}})}});
  auto ch = test::connect_plain(svc.port());
  auto failed = block_on(ch.server_streaming_bytes(kPath, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "rpc failed: grpc-status=16: expired");
  auto during = block_on([](const Channel& c) -> asio::awaitable<std::size_t> {
    auto s = co_await c.server_streaming_bytes(kPath, {});
    if (!s) co_return 99;
    auto m = co_await s->next();
    co_return (m && *m) ? c.in_flight() : 98;
  }(ch));
  EXPECT_EQ(during, 1u);
  EXPECT_EQ(ch.in_flight(), 0u);
  EXPECT_TRUE(svc.next_event("cancelled"));
}

}  // namespace
}  // namespace vantrel::grpc::grpc_interop_test
