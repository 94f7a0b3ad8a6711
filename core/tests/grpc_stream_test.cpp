// Server-streaming calls against the raw HTTP/2 peer over real sockets.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_future.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <future>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "grpc/channel.hpp"
#include "error_conversions.hpp"
#include "grpc_test_support.hpp"
#include "observability/log.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::grpc::grpc_stream_test {
namespace {

using channel::Channel;
using channel::ChannelError;
using nlohmann::json;
using test::block_on;
using test::Peer;

constexpr const char* kPath = "/BetaEndpoints.BetaOrvalisTerminal/GetStockHistoryTrade";

struct Outcome {
  std::vector<std::string> messages;
  std::optional<ChannelError> error;  // the stream's one error
  bool end_after = false;             // the poll after the end or error reported the end
};

using CallResult = std::expected<Outcome, ChannelError>;

using RawCall = stream::ServerStreaming<stream::RawBytes>;

// Reads a stream to its end or its error.
asio::awaitable<Outcome> drain(RawCall& s) {
  Outcome out;
  for (;;) {
    auto item = co_await s.next();
    if (!item) break;
    if (!*item) {
      out.error = item->error();
      break;
    }
    out.messages.emplace_back((*item)->bytes.begin(), (*item)->bytes.end());
  }
  out.end_after = !(co_await s.next()).has_value() && !(co_await s.next()).has_value();
  co_return out;
}

asio::awaitable<CallResult> collect(const Channel& ch, std::vector<std::uint8_t> request,
                                    std::optional<util::Duration> deadline = std::nullopt) {
  auto s = co_await ch.server_streaming_bytes(kPath, std::move(request), deadline);
  if (!s) co_return std::unexpected(s.error());
  Outcome out;
  for (;;) {
    auto item = co_await s->next();
    if (!item) break;
    if (!*item) {
      out.error = item->error();
      break;
    }
    out.messages.emplace_back((*item)->bytes.begin(), (*item)->bytes.end());
  }
  out.end_after = !(co_await s->next()).has_value() && !(co_await s->next()).has_value();
  co_return out;
}

template <typename V>
const V& as(const ChannelError& e) {
  const V* v = std::get_if<V>(&e.value);
  if (v == nullptr) throw std::runtime_error("unexpected variant: " + e.to_string());
  return *v;
}

TEST(GrpcStream, MessagesThenOkAndTheRequestAsSent) {
  Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"messages", {"0a01", "0b02", "0c03"}}}})}});
  auto ch = test::connect_plain(peer.port());
  EXPECT_EQ(ch.in_flight(), 0u);
  auto r = block_on(collect(ch, {0x0a, 0x00, 0x12, 0x00}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->messages, (std::vector<std::string>{"\x0a\x01", "\x0b\x02", "\x0c\x03"}));
  EXPECT_FALSE(r->error);
  EXPECT_TRUE(r->end_after);
  EXPECT_EQ(ch.in_flight(), 0u);

  auto req = peer.next_event("request");
  ASSERT_TRUE(req);
  const auto& h = (*req)["headers"];
  EXPECT_EQ(h[":method"], "POST");
  EXPECT_EQ(h[":scheme"], "http");
  EXPECT_EQ(h[":path"], kPath);
  EXPECT_EQ(h[":authority"], fmt::format("127.0.0.1:{}", peer.port()));
  EXPECT_EQ(h["content-type"], "application/grpc");
  EXPECT_EQ(h["te"], "trailers");
  EXPECT_EQ(h["user-agent"].get<std::string>().rfind("vantrel-grpc/0.5.0", 0), 0u);
  EXPECT_FALSE(h.contains("grpc-timeout"));
  EXPECT_EQ((*req)["body"], "00000000040a001200");  // flag 0, length 4, the bytes
}

TEST(GrpcStream, ErrorStatusMidStreamCarriesDetailsRetryHintAndHttpStatus) {
  // google.rpc.Status{details: [Any{type_url: ".../google.rpc.RetryInfo",
  // value: RetryInfo{retry_delay: {seconds: 3, nanos: 500000000}}}]}
  const std::string retry = "\x0a\x08\x08\x03\x10\x80\xca\xb5\xee\x01";
  const std::string url = "type.googleapis.com/google.rpc.RetryInfo";
  std::string any = "\x0a" + std::string(1, static_cast<char>(url.size())) + url + "\x12" +
                    std::string(1, static_cast<char>(retry.size())) + retry;
  std::string status = "\x08\x0e\x1a" + std::string(1, static_cast<char>(any.size())) + any;
  // base64 without padding, as gRPC servers send it
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  for (std::size_t i = 0; i < status.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(status[i]) << 16;
    if (i + 1 < status.size()) v |= static_cast<unsigned char>(status[i + 1]) << 8;
    if (i + 2 < status.size()) v |= static_cast<unsigned char>(status[i + 2]);
    enc += b64[(v >> 18) & 63];
    enc += b64[(v >> 12) & 63];
    if (i + 1 < status.size()) enc += b64[(v >> 6) & 63];
    if (i + 2 < status.size()) enc += b64[v & 63];
  }
  Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"messages", {"01", "02"}},
                                                      {"status", 14},
                                                      {"message", "busy%20now"},
                                                      {"details_b64", enc},
                                                      {"metadata", {{"http_status_code", " 503 "}}}}})}});
  auto ch = test::connect_plain(peer.port());
  auto r = block_on(collect(ch, {}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->messages.size(), 2u);
  ASSERT_TRUE(r->error);
  const auto& s = as<ChannelError::Rpc>(*r->error).status;
  EXPECT_EQ(s.code, 14);
  EXPECT_EQ(s.message, "busy now");
  ASSERT_TRUE(s.retry_after);
  EXPECT_EQ(*s.retry_after, (util::Duration{3, 500000000}));
  EXPECT_EQ(s.http_status, std::optional<std::uint16_t>(503));
  EXPECT_EQ(r->error->to_string(), "rpc failed: grpc-status=14: busy now");
  EXPECT_TRUE(r->end_after);
  EXPECT_EQ(ch.in_flight(), 0u);
}

TEST(GrpcStream, TrailersOnlyFailureFailsTheCallItself) {
  Peer peer("raw_h2_peer.py",
            {{"calls", json::array({{{"trailers_only", true}, {"status", 16}, {"message", "session expired"}}})}});
  auto ch = test::connect_plain(peer.port());
  auto r = block_on(ch.server_streaming_bytes(kPath, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "rpc failed: grpc-status=16: session expired");
  EXPECT_EQ(ch.in_flight(), 0u);
}

TEST(GrpcStream, TrailersOnlyOkIsAnEmptyStream) {
  Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"trailers_only", true}, {"status", 0}}})}});
  auto ch = test::connect_plain(peer.port());
  auto r = block_on(collect(ch, {}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->messages.empty());
  EXPECT_FALSE(r->error);
}

TEST(GrpcStream, DeadlineBeforeTheHeadersReportsTheWholeDeadline) {
  Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"headers_delay_ms", 30000}, {"messages", {"01"}}}})}});
  auto ch = test::connect_plain(peer.port());
  auto r = block_on(ch.server_streaming_bytes(kPath, {}, util::Duration{0, 300'000'000}));
  ASSERT_FALSE(r);
  EXPECT_EQ(as<ChannelError::Deadline>(r.error()).elapsed_ms, 300u);
  EXPECT_EQ(r.error().to_string(), "rpc deadline 300ms elapsed");
  EXPECT_EQ(ch.in_flight(), 0u);
}

TEST(GrpcStream, ArmedDeadlineFiresWhileReadingThenTheEnd) {
  Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"messages", {"01"}}, {"hold", true}}})}});
  auto ch = test::connect_plain(peer.port());
  // The call is held open: only the deadline under test ends it, so the
  // test keeps a bound of its own.
  auto bounded = test::block_on_within(collect(ch, {}, util::Duration{2, 500'000'000}), std::chrono::seconds(20));
  ASSERT_TRUE(bounded) << "the armed deadline never fired";
  auto& r = *bounded;
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->messages.size(), 1u);
  ASSERT_TRUE(r->error);
  EXPECT_EQ(as<ChannelError::Deadline>(*r->error).elapsed_ms, 2500u);
  EXPECT_TRUE(r->end_after);
  // The stream was dropped before the response ended: the peer sees a reset.
  auto rst = peer.next_event("rst");
  ASSERT_TRUE(rst);
  EXPECT_EQ((*rst)["code"], 8);
}

TEST(GrpcStream, StreamWithoutDeadlineHasNoTimer) {
  Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"messages", {"01"}}}})}});
  auto ch = test::connect_plain(peer.port());
  auto s = block_on(ch.server_streaming_bytes(kPath, {}));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->has_deadline());
  EXPECT_EQ(s->deadline_ms(), 0u);
  EXPECT_EQ(s->max_message_size(), 4u * 1024 * 1024);
}

TEST(GrpcStream, OversizedMessageIsOutOfRangeAndResetsTheStream) {
  Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"messages", {"01", json{{"size", 5000}}}}, {"hold", true}}})}});
  auto ch = test::connect_plain(peer.port(), 1024);
  auto r = block_on(collect(ch, {}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->messages.size(), 1u);
  ASSERT_TRUE(r->error);
  const auto& s = as<ChannelError::Rpc>(*r->error).status;
  EXPECT_EQ(s.code, 11);
  EXPECT_NE(s.message.find("5000"), std::string::npos);
  auto rst = peer.next_event("rst");
  ASSERT_TRUE(rst);
  EXPECT_EQ((*rst)["code"], 8);
}

TEST(GrpcStream, MalformedFramingIsInternal) {
  struct Case {
    const char* name;
    json script;
  };
  const Case cases[] = {
      {"compressed flag", {{"raw", "010000000161"}}},
      {"unknown flag", {{"raw", "070000000161"}}},
      {"ends inside a message", {{"raw", "00000000106161"}}},
      {"ends inside a prefix", {{"raw", "0000"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer("raw_h2_peer.py", {{"calls", json::array({c.script})}});
    auto ch = test::connect_plain(peer.port());
    auto r = block_on(collect(ch, {}));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->error);
    EXPECT_EQ(as<ChannelError::Rpc>(*r->error).status.code, 13);
    EXPECT_TRUE(r->end_after);
  }
}

struct FailingDecode {
  int unused = 0;
};

}  // namespace
}  // namespace vantrel::grpc::grpc_stream_test

namespace vantrel::grpc::stream {
template <>
struct DecodeTrait<grpc_stream_test::FailingDecode> {
  static std::expected<grpc_stream_test::FailingDecode, std::string> decode(std::span<const std::uint8_t> b) {
    if (b.size() == 1 && b[0] == 0xff) return std::unexpected(std::string("invalid wire type 7"));
    return grpc_stream_test::FailingDecode{};
  }
};
}  // namespace vantrel::grpc::stream

namespace vantrel::grpc::grpc_stream_test {

namespace {

TEST(GrpcStream, UndecodableMessageEndsTheStreamWithTheDecoderText) {
  Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"messages", {"01", "ff", "02"}}}})}});
  auto ch = test::connect_plain(peer.port());
  auto r = block_on([](const Channel& c) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto s = co_await c.server_streaming<FailingDecode>(std::vector<std::uint8_t>{}, kPath);
    if (!s) co_return std::vector<std::string>{"call: " + s.error().to_string()};
    for (;;) {
      auto item = co_await s->next();
      if (!item) break;
      seen.push_back(*item ? "msg" : item->error().to_string());
    }
    co_return seen;
  }(ch));
  EXPECT_EQ(r, (std::vector<std::string>{"msg", "rpc failed: grpc-status=13: invalid wire type 7"}));
}

TEST(GrpcStream, RefusedStreamAndGoAwayAreClassified) {
  Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"refuse", true}},
                                                      {{"goaway", {{"code", 0}, {"last_stream_id", 0}}}},
                                                      {{"messages", {"01"}}}})}});
  auto ch = test::connect_plain(peer.port());
  auto refused = block_on(ch.server_streaming_bytes(kPath, {}));
  ASSERT_FALSE(refused);
  as<ChannelError::H2StreamRefused>(refused.error());
  const auto core = error::from(refused.error());
  const auto* t = core.get_if<error::Error::Transport>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->kind, error::TransportErrorKind::H2StreamRefused);
  EXPECT_EQ(t->message.rfind("h2 stream refused: ", 0), 0u);

  auto gone = block_on(ch.server_streaming_bytes(kPath, {}));
  ASSERT_FALSE(gone);
  as<ChannelError::ConnectionClosed>(gone.error());
  EXPECT_EQ(ch.in_flight(), 0u);

  // The next call opens a new connection and succeeds.
  auto again = block_on(collect(ch, {}));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->messages.size(), 1u);
  EXPECT_FALSE(again->error);
}

TEST(GrpcStream, OtherStreamResetIsAStreamError) {
  Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"messages", {"01"}}, {"reset", 2}}})}});
  auto ch = test::connect_plain(peer.port());
  auto r = block_on(collect(ch, {}));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->error);
  as<ChannelError::H2Stream>(*r->error);
}

TEST(GrpcStream, DroppingAStreamResetsItAndReleasesItsClaim) {
  Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"messages", {"01", "02", "03"}}, {"hold", true}}})}});
  auto ch = test::connect_plain(peer.port());
  auto first = block_on([](const Channel& c) -> asio::awaitable<std::size_t> {
    auto s = co_await c.server_streaming_bytes(kPath, {});
    if (!s) co_return 99;
    auto m = co_await s->next();
    if (!m || !*m) co_return 98;
    const std::size_t during = c.in_flight();
    co_return during;  // the stream is dropped here
  }(ch));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(ch.in_flight(), 0u);
  auto rst = peer.next_event("rst");
  ASSERT_TRUE(rst);
  EXPECT_EQ((*rst)["code"], 8);
}

TEST(GrpcStream, CancellingNextWithdrawsTheWait) {
  Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"hold", true}}})}});
  auto ch = test::connect_plain(peer.port());
  auto r = block_on([](const Channel& c) -> asio::awaitable<std::string> {
    auto s = co_await c.server_streaming_bytes(kPath, {});
    if (!s) co_return "call failed";
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    using namespace asio::experimental::awaitable_operators;
    auto which = co_await (s->next() || t.async_wait(asio::use_awaitable));
    co_return which.index() == 1 ? "timer" : "message";
  }(ch));
  EXPECT_EQ(r, "timer");
  EXPECT_EQ(ch.in_flight(), 0u);
}

grpc::channel::ChannelTuning fast_keepalive() {
  auto tuning = test::test_tuning();
  tuning.keepalive_interval = std::chrono::seconds(1);
  tuning.keepalive_timeout = std::chrono::seconds(1);
  return tuning;
}

// A deadline only as a safety limit: a held call that the keep-alive failed
// to end would report Deadline instead of hanging the test.
constexpr util::Duration kSafetyDeadline{20, 0};

// Two calls are open when the keep-alive gives up: one reading a held
// response, one still waiting for its response headers. Both fail as a
// closed connection, the kind the retry layer retries.
TEST(GrpcStream, UnacknowledgedKeepAlivePingFailsOpenCallsAsAClosedConnection) {
  Peer peer("raw_h2_peer.py", {{"ping_ack", false},
                               {"calls", json::array({{{"messages", {"01"}}, {"hold", true}},
                                                      {{"headers_delay_ms", 60000}},
                                                      {{"messages", {"02"}}}})}});
  auto ch = test::connect_plain(peer.port(), 4 * 1024 * 1024, fast_keepalive());
  using Both = std::pair<CallResult, CallResult>;
  auto both = block_on([](const Channel& c) -> asio::awaitable<Both> {
    auto held = co_await c.server_streaming_bytes(kPath, {}, kSafetyDeadline);
    if (!held) co_return Both{std::unexpected(held.error()), std::unexpected(held.error())};
    // Started only once the first call has its headers, so the peer takes
    // the requests in this order.
    using namespace asio::experimental::awaitable_operators;
    auto both_calls = drain(*held) && collect(c, {}, kSafetyDeadline);
    auto [outcome, waiting] = co_await std::move(both_calls);
    co_return Both{std::move(outcome), std::move(waiting)};
  }(ch));

  const auto& [held, waiting] = both;
  ASSERT_TRUE(held) << held.error().to_string();
  EXPECT_EQ(held->messages, std::vector<std::string>{"\x01"});
  ASSERT_TRUE(held->error);
  EXPECT_TRUE(held->end_after);
  ASSERT_FALSE(waiting) << "the call waiting for headers was answered";
  for (const ChannelError* e : {&*held->error, &waiting.error()}) {
    const auto& closed = as<ChannelError::ConnectionClosed>(*e);
    EXPECT_NE(closed.message.find("keep-alive ping timed out"), std::string::npos) << closed.message;
    const auto core = error::from(*e);
    const auto* t = core.get_if<error::Error::Transport>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, error::TransportErrorKind::ConnectionClosed);
  }
  EXPECT_EQ(ch.in_flight(), 0u);

  EXPECT_TRUE(peer.next_event("ping"));
  EXPECT_TRUE(peer.next_event("ping_ack_withheld"));
  EXPECT_TRUE(peer.next_event("closed"));

  // The channel recovers on a new connection.
  auto again = block_on(collect(ch, {}, kSafetyDeadline));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->messages, std::vector<std::string>{"\x02"});
  EXPECT_FALSE(again->error) << again->error->to_string();
}

// The control of the test above, and the ping budget of a call that waits:
// held calls with acknowledged pings outlive many keep-alive intervals.
// After each response begins, the connection sends two pings and no more
// while nothing else goes out or comes in (a gRPC server ends the
// connection at its third strike). Without the acknowledgements the
// connection would close one timeout after the first ping, so no second
// ping would be sent. Each response begins in the write that acknowledges
// a ping, so no later ping can cross it on the wire and be counted as sent
// after it.
TEST(GrpcStream, HeldCallsOutliveTheirKeepAliveWithTwoPingsAfterEachResponse) {
  Peer peer("raw_h2_peer.py",
            {{"calls", json::array({{{"messages", {"01"}}, {"hold", true}, {"respond_after_ping", true}}})}});
  auto ch = test::connect_plain(peer.port(), 4 * 1024 * 1024, fast_keepalive());
  std::vector<RawCall> held;
  for (int requests = 1; requests <= 2; ++requests) {
    SCOPED_TRACE(fmt::format("after request {}", requests));
    auto s = block_on(ch.server_streaming_bytes(kPath, {}, util::Duration{120, 0}));
    ASSERT_TRUE(s) << s.error().to_string();
    auto first = block_on(s->next());
    ASSERT_TRUE(first && *first);
    held.push_back(std::move(*s));
    // Pings until four intervals pass without one (at most ten: a
    // connection that never stops would otherwise keep the loop going).
    int pings = 0;
    for (int n = 0; n < 10; ++n) {
      auto ping = peer.next_event("ping", std::chrono::seconds(4));
      if (!ping) break;
      if ((*ping)["answered"] == requests) ++pings;
    }
    EXPECT_EQ(pings, 2);
  }
  auto still_open = block_on([](RawCall& st) -> asio::awaitable<std::string> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    using namespace asio::experimental::awaitable_operators;
    auto race = st.next() || t.async_wait(asio::use_awaitable);
    auto which = co_await std::move(race);
    if (which.index() == 1) co_return "open";
    const auto& item = std::get<0>(which);
    co_return !item ? "ended" : !*item ? item->error().to_string() : "message";
  }(held.front()));
  EXPECT_EQ(still_open, "open");
  EXPECT_EQ(ch.in_flight(), 2u);
  EXPECT_FALSE(peer.next_event("closed", std::chrono::milliseconds(0)));
}

// A response that flows keeps the keep-alive going: every DATA frame the
// server sends makes room for two more pings (it forgives its strikes on
// the frames it writes too), so a call that only reads is watched at every
// interval, not only for the two after its request.
TEST(GrpcStream, AResponseThatFlowsIsPingedAtEveryInterval) {
  Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"messages", {"01"}},
                                                       {"after_messages", 1},
                                                       {"then", {{"beat_ms", 300}, {"beat", "02"}}}}})}});
  auto ch = test::connect_plain(peer.port(), 4 * 1024 * 1024, fast_keepalive());
  auto s = block_on(ch.server_streaming_bytes(kPath, {}, util::Duration{120, 0}));
  ASSERT_TRUE(s) << s.error().to_string();
  auto first = block_on(s->next());
  ASSERT_TRUE(first && *first);
  // Twice the budget of a silent call, each within a few intervals.
  int pings = 0;
  while (pings < 4 && peer.next_event("ping", std::chrono::seconds(4))) ++pings;
  EXPECT_EQ(pings, 4);
  EXPECT_EQ(ch.in_flight(), 1u);
  EXPECT_FALSE(peer.next_event("closed", std::chrono::milliseconds(0)));
}

// A server that stops mid-response, answering neither data nor pings while
// its socket stays open, is found by the keep-alive: the call fails as a
// closed connection (the kind the retry layer retries) within one interval
// and one timeout of the silence, not at its deadline; the channel goes on
// on a new connection.
TEST(GrpcStream, AServerThatFreezesMidResponseFailsTheCallAtTheNextPing) {
  Peer peer("raw_h2_peer.py",
            {{"calls", json::array({{{"messages", {"01"}},
                                     {"after_messages", 1},
                                     {"then", {{"beat_ms", 300}, {"beat", "02"}, {"freeze_after_pings", 2}}}},
                                    {{"messages", {"03"}}}})}});
  auto ch = test::connect_plain(peer.port(), 4 * 1024 * 1024, fast_keepalive());
  auto call = std::async(std::launch::async, [&ch] { return block_on(collect(ch, {}, kSafetyDeadline)); });
  auto frozen = peer.next_event("frozen");
  ASSERT_TRUE(frozen) << "the peer never froze";
  const auto since = std::chrono::steady_clock::now();
  EXPECT_EQ((*frozen)["pings"], 2);
  const CallResult r = call.get();
  const auto waited = std::chrono::steady_clock::now() - since;
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_FALSE(r->messages.empty());
  EXPECT_EQ(r->messages.front(), "\x01");
  ASSERT_TRUE(r->error) << "the call ended well";
  const auto& closed = as<ChannelError::ConnectionClosed>(*r->error);
  EXPECT_NE(closed.message.find("keep-alive ping timed out"), std::string::npos) << closed.message;
  // One interval and one timeout (2 s), with a wide margin for a loaded
  // machine; the deadline would have taken 20 s.
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(ch.in_flight(), 0u);

  auto again = block_on(collect(ch, {}, kSafetyDeadline));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->messages, std::vector<std::string>{"\x03"});
  EXPECT_FALSE(again->error) << again->error->to_string();
}

// A server that finds our pings too frequent says so with GOAWAY
// ENHANCE_YOUR_CALM "too_many_pings": the channel's next connections ping
// at twice the interval, and the raise is logged before the call it ends
// fails. Any other GOAWAY leaves the interval as it was.
TEST(GrpcStream, TooManyPingsDoublesTheKeepAliveIntervalOfTheNextConnections) {
  const json too_many_pings = {{"goaway", {{"code", 0xb}, {"last_stream_id", 0}, {"debug", "too_many_pings"}}}};
  struct Case {
    const char* name;
    json goaways;
    std::int64_t interval;
  };
  const Case cases[] = {
      {"too_many_pings", {too_many_pings}, 2},
      {"twice", {too_many_pings, too_many_pings}, 4},
      {"other debug data", {{{"goaway", {{"code", 0xb}, {"last_stream_id", 0}, {"debug", "too_many_streams"}}}}}, 1},
      {"no debug data", {{{"goaway", {{"code", 0xb}, {"last_stream_id", 0}}}}}, 1},
      {"another code", {{{"goaway", {{"code", 0}, {"last_stream_id", 0}, {"debug", "too_many_pings"}}}}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json calls = c.goaways;
    calls.push_back({{"messages", {"01"}}});
    Peer peer("raw_h2_peer.py", {{"calls", calls}});
    auto ch = test::connect_plain(peer.port(), 4 * 1024 * 1024, fast_keepalive());
    std::vector<std::string> expected;  // "previous -> interval", one per raise
    for (std::int64_t at = 1; at < c.interval; at *= 2) expected.push_back(fmt::format("{} -> {}", at, 2 * at));
    observability::log::ScopedCapture logs(observability::log::Level::Warn);
    std::vector<std::string> raised;  // as logged so far
    for (std::size_t i = 0; i < c.goaways.size(); ++i) {
      auto gone = block_on(collect(ch, {}, kSafetyDeadline));
      ASSERT_FALSE(gone);
      as<ChannelError::ConnectionClosed>(gone.error());
      raised.clear();
      for (const auto& e : logs.events_with_target("vantrel::grpc::connection")) {
        EXPECT_EQ(e.message, "server sent GOAWAY too_many_pings; keep-alive interval increased for new connections");
        ASSERT_NE(e.field("endpoint"), nullptr);
        EXPECT_EQ(observability::log::to_string(*e.field("endpoint")), fmt::format("http://127.0.0.1:{}", peer.port()));
        raised.push_back(observability::log::to_string(*e.field("previous_secs")) + " -> " +
                         observability::log::to_string(*e.field("interval_secs")));
      }
      EXPECT_EQ(raised.size(), std::min(i + 1, expected.size())) << "after GOAWAY " << i;
    }
    auto answered = block_on(collect(ch, {}, kSafetyDeadline));
    ASSERT_TRUE(answered) << answered.error().to_string();
    EXPECT_EQ(answered->messages, std::vector<std::string>{"\x01"});
    EXPECT_EQ(ch.keepalive_interval(), std::chrono::seconds(c.interval));
    EXPECT_EQ(raised, expected);
    EXPECT_EQ(logs.events().size(), expected.size());
  }
}

// The servers of a burst of GOAWAY "too_many_pings" (a deployment that
// tightened its ping policy) all judged the pace the connections were
// opened at: connections of one endpoint opened at one interval double it
// once between them, with one WARN, however many of them are closed so.
TEST(GrpcConnection, ABurstOfTooManyPingsFromConnectionsOfOneIntervalDoublesItOnce) {
  Peer peer("raw_h2_peer.py",
            {{"calls", json::array({{{"goaway", {{"code", 0xb}, {"last_stream_id", 0}, {"debug", "too_many_pings"}}}}})}});
  auto ep = channel::build_endpoint("127.0.0.1", peer.port(), nullptr, fast_keepalive(), std::nullopt);
  ASSERT_TRUE(ep);
  observability::log::ScopedCapture logs(observability::log::Level::Warn);
  // Both are open before the first GOAWAY: each is an answer to a request.
  std::vector<std::shared_ptr<channel::detail::Connection>> conns;
  for (int i = 0; i < 2; ++i) {
    auto conn = block_on(channel::detail::Connection::open(*ep));
    ASSERT_TRUE(conn) << conn.error()->to_string();
    EXPECT_EQ((*conn)->keepalive_interval(), std::chrono::seconds(1));
    conns.push_back(std::move(*conn));
  }
  std::vector<std::shared_ptr<channel::detail::StreamState>> calls;
  for (const auto& conn : conns) {
    auto st = std::make_shared<channel::detail::StreamState>(1024 * 1024);
    st->body.assign(framing::kPrefixSize, 0);
    conn->start_call(st, kPath);
    calls.push_back(std::move(st));
  }
  for (const auto& st : calls) {
    auto failed = test::block_on_within(
        [](std::shared_ptr<channel::detail::StreamState> st) -> asio::awaitable<bool> {
          for (;;) {
            {
              std::lock_guard lock(st->mu);
              st->notified = false;
              if (st->setup_failure || st->terminal) co_return st->setup_failure.has_value();
            }
            co_await st->async_wait(st, asio::use_awaitable);
          }
        }(st),
        std::chrono::seconds(20));
    ASSERT_TRUE(failed) << "a call never ended";
    EXPECT_TRUE(*failed) << "a call was answered";
  }
  EXPECT_EQ(ep->keepalive->current(), std::chrono::seconds(2));
  std::vector<std::string> raised;
  for (const auto& e : logs.events_with_target("vantrel::grpc::connection")) {
    const auto* previous = e.field("previous_secs");
    const auto* now = e.field("interval_secs");
    raised.push_back(previous && now ? observability::log::to_string(*previous) + " -> " +
                                           observability::log::to_string(*now)
                                     : e.message);
  }
  EXPECT_EQ(raised, std::vector<std::string>{"1 -> 2"});
  for (const auto& conn : conns) conn->shutdown(nullptr);
}

// Past the pings, the kernel's TCP keep-alive watches a connection that
// waits in silence: its first probe after one keep-alive interval without
// traffic, then three probes over about the keep-alive timeout.
TEST(GrpcConnect, TheSocketProbesOnTheKeepAliveTiming) {
  Peer peer("raw_h2_peer.py", json::object());
  auto tuning = test::test_tuning();
  tuning.keepalive_interval = std::chrono::seconds(7);
  tuning.keepalive_timeout = std::chrono::seconds(6);
  auto ch = test::connect_plain(peer.port(), 4 * 1024 * 1024, tuning);
  // The channel's socket: ours, connected to the peer's port.
  int fd = -1;
  for (int candidate = 0; candidate < 4096 && fd < 0; ++candidate) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(candidate, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == peer.port()) {
      fd = candidate;
    }
  }
  ASSERT_GE(fd, 0) << "no socket connected to the peer";
  auto option = [fd](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 7);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 2);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
}

TEST(GrpcStream, SlowReaderWithSmallWindowsStillReceivesEverything) {
  auto tuning = test::test_tuning();
  tuning.stream_window = 65536;
  tuning.connection_window = 65536;
  json messages = json::array();
  for (int i = 0; i < 40; ++i) messages.push_back({{"size", 16384}, {"fill", 0x41 + (i % 26)}});
  messages.push_back({{"size", 300000}});  // larger than the window
  Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"messages", messages}}})}});
  auto ch = test::connect_plain(peer.port(), 1024 * 1024, tuning);
  // A stall of flow control would show as the safety deadline.
  auto r = block_on(collect(ch, {}, kSafetyDeadline));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_FALSE(r->error) << r->error->to_string();
  ASSERT_EQ(r->messages.size(), 41u);
  EXPECT_EQ(r->messages[3], std::string(16384, 'D'));
  EXPECT_EQ(r->messages[40].size(), 300000u);
}

// A reader on the multi-threaded worker pool, every wait cancellable (its
// slot connected): a completion may resume the reader on another worker
// while the wait is still being set up, which must not race (run under the
// thread sanitizer job). Small windows make the reader wait often.
TEST(GrpcStream, CancellableWaitsOnTheWorkerPool) {
  auto tuning = test::test_tuning();
  tuning.stream_window = 4096;
  tuning.connection_window = 65536;
  json messages = json::array();
  for (int i = 0; i < 2000; ++i) messages.push_back({{"size", 100}});
  Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"messages", messages}}})}});
  auto ch = test::connect_plain(peer.port(), 1024 * 1024, tuning);
  // The spawn's cancellation slot reaches every wait of the reader.
  asio::cancellation_signal never_emitted;
  auto read = asio::co_spawn(
      runtime::Runtime::instance().executor(),
      [](const Channel& c) -> asio::awaitable<int> {
        auto s = co_await c.server_streaming_bytes(kPath, {}, kSafetyDeadline);
        if (!s) co_return -1;
        int n = 0;
        for (;;) {
          auto item = co_await s->next();
          if (!item) co_return n;
          if (!*item) co_return -2;
          ++n;
        }
      }(ch),
      asio::bind_cancellation_slot(never_emitted.slot(), asio::use_future));
  ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(read.get(), 2000);
}

ChannelError first_error(const CallResult& r) {
  if (!r) return r.error();
  if (!r->error) throw std::runtime_error("the call succeeded");
  return *r->error;
}

// Calls that end without their messages being read, through a framing
// failure or through the reader dropping them, hand every received byte
// back to flow control: on 64 KiB windows, a handful of them would otherwise
// exhaust the connection and leave the next call waiting for ever.
TEST(GrpcStream, EveryWayACallEndsHandsItsBytesBackToFlowControl) {
  struct Case {
    const char* name;
    json call;
    std::size_t max_message_size;
    std::int32_t code;  // the failure each call ends with; 0: read nothing, drop it once it has ended
  };
  const json big = {{"size", 40000}};
  const json part = {{"size", 20000}};
  const Case cases[] = {
      {"message over the size limit", {{"messages", {big}}}, 1024, 11},
      {"compressed flag", {{"messages", {json{{"size", 40000}, {"flag", 1}}}}}, 64 * 1024, 13},
      {"unknown flag", {{"messages", {json{{"size", 40000}, {"flag", 7}}}}}, 64 * 1024, 13},
      {"ended with messages unread, then dropped", {{"messages", {part, part, part}}}, 64 * 1024, 0},
  };
  constexpr int kCalls = 6;
  constexpr util::Duration kBound{5, 0};  // a stalled call ends as Deadline instead of hanging
  auto tuning = test::test_tuning();
  tuning.stream_window = 65536;
  tuning.connection_window = 65536;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json calls = json::array();
    for (int i = 0; i < kCalls; ++i) calls.push_back(c.call);
    calls.push_back({{"messages", {"0a01"}}});
    Peer peer("raw_h2_peer.py", {{"calls", calls}});
    auto ch = test::connect_plain(peer.port(), c.max_message_size, tuning);
    for (int i = 0; i < kCalls; ++i) {
      SCOPED_TRACE(i);
      if (c.code != 0) {
        auto r = block_on(collect(ch, {}, kBound));
        const auto e = first_error(r);
        ASSERT_TRUE(std::holds_alternative<ChannelError::Rpc>(e.value)) << e.to_string();
        EXPECT_EQ(as<ChannelError::Rpc>(e).status.code, c.code);
        continue;
      }
      auto ended = block_on([](const Channel& ch, util::Duration bound) -> asio::awaitable<bool> {
        auto s = co_await ch.server_streaming_bytes(kPath, {}, bound);
        if (!s) co_return false;
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int polls = 0; polls < 500 && ch.open_streams() != 0; ++polls) {
          t.expires_after(std::chrono::milliseconds(10));
          co_await t.async_wait(asio::use_awaitable);
        }
        co_return ch.open_streams() == 0;  // the stream is dropped unread here
      }(ch, kBound));
      ASSERT_TRUE(ended) << "the response never ended";
    }
    auto last = block_on(collect(ch, {}, kBound));
    ASSERT_TRUE(last) << last.error().to_string();
    EXPECT_FALSE(last->error) << last->error->to_string();
    EXPECT_EQ(last->messages, std::vector<std::string>{"\x0a\x01"});
  }
}

// Messages received but not yet read stay charged to the stream window:
// a reader that asks for more only after they were queued (the wait posted
// before they arrived) hands back nothing, so the server can never have sent
// more than one window beyond what was read.
TEST(GrpcConnection, AReaderWaitHandsBackNothingThatIsQueued) {
  constexpr std::uint32_t kWindow = 65536;
  auto tuning = test::test_tuning();
  tuning.stream_window = kWindow;
  tuning.connection_window = kWindow;
  json messages = json::array();
  for (int i = 0; i < 1000; ++i) messages.push_back({{"size", 200}});
  Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"messages", messages}, {"hold", true}}})}});
  auto ep = channel::build_endpoint("127.0.0.1", peer.port(), nullptr, tuning, std::nullopt);
  ASSERT_TRUE(ep);
  auto conn = block_on(channel::detail::Connection::open(*ep));
  ASSERT_TRUE(conn) << conn.error()->to_string();
  auto st = std::make_shared<channel::detail::StreamState>(1024 * 1024);
  st->body.assign(framing::kPrefixSize, 0);
  (*conn)->start_call(st, kPath);

  // The first window arrives and is queued, unread.
  std::uint64_t sent = 0;
  while (sent < kWindow - 205) {
    auto ev = peer.next_event("sent");
    ASSERT_TRUE(ev) << "the first window never arrived";
    sent = (*ev)["bytes"].get<std::uint64_t>();
  }
  for (int polls = 0; polls < 500; ++polls) {
    {
      std::lock_guard lock(st->mu);
      if (st->messages.size() == kWindow / 205) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(st->mu);
    ASSERT_EQ(st->messages.size(), kWindow / 205);
  }
  (*conn)->reader_waits(st);
  while (auto ev = peer.next_event("sent", std::chrono::milliseconds(1000))) sent = (*ev)["bytes"].get<std::uint64_t>();
  EXPECT_LE(sent, kWindow);

  // What the reader takes goes back, and the server goes on.
  std::uint64_t taken_to = 0;
  {
    std::lock_guard lock(st->mu);
    taken_to = st->messages[199].end_offset;  // past half the window, so nghttp2 updates it
  }
  (*conn)->consumed_to(st, taken_to);
  while (auto ev = peer.next_event("sent", std::chrono::milliseconds(1000))) sent = (*ev)["bytes"].get<std::uint64_t>();
  EXPECT_GT(sent, kWindow);
  EXPECT_LE(sent, kWindow + taken_to);
  (*conn)->drop_call(st);
  (*conn)->shutdown(nullptr);
}

// Trailers or headers the client cannot accept fail that call alone; the
// next call on the channel succeeds.
TEST(GrpcStream, UnacceptableResponseFailsOnlyThatCall) {
  struct Case {
    const char* name;
    json call;
    std::int32_t code;
    std::string message;
  };
  json many = json::object();
  for (int i = 0; i < 300; ++i) many[fmt::format("x-entry-{}", i)] = "v";
  const Case cases[] = {
      {"trailers without grpc-status", {{"messages", {"01"}}, {"omit_status", true}}, 13,
       "missing grpc-status in the response trailers"},
      {"300 trailer entries", {{"messages", {"01"}}, {"metadata", many}}, 13, "response header list too large"},
      {"HTTP 503", {{"http_status", 503}}, 14, "HTTP status code 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer("raw_h2_peer.py", {{"calls", json::array({c.call, {{"messages", {"02"}}}})}});
    auto ch = test::connect_plain(peer.port());
    const auto e = first_error(block_on(collect(ch, {}, kSafetyDeadline)));
    ASSERT_TRUE(std::holds_alternative<ChannelError::Rpc>(e.value)) << e.to_string();
    EXPECT_EQ(as<ChannelError::Rpc>(e).status.code, c.code);
    EXPECT_EQ(as<ChannelError::Rpc>(e).status.message, c.message);
    auto next = block_on(collect(ch, {}, kSafetyDeadline));
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_FALSE(next->error) << next->error->to_string();
    EXPECT_EQ(next->messages, std::vector<std::string>{"\x02"});
  }
}

// A frame that breaks the protocol makes nghttp2 send a GOAWAY of its own;
// the failure names that GOAWAY, not one from the server.
TEST(GrpcStream, ProtocolErrorOfThePeerNamesOurGoAway) {
  // WINDOW_UPDATE with increment 0 on stream 0: a connection error.
  Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"raw_frame", "00000408000000000000000000"}, {"hold", true}},
                                                      {{"messages", {"01"}}}})}});
  auto ch = test::connect_plain(peer.port());
  const auto e = first_error(block_on(collect(ch, {}, kSafetyDeadline)));
  const auto& closed = as<ChannelError::ConnectionClosed>(e);
  EXPECT_NE(closed.message.find("client's GOAWAY (PROTOCOL_ERROR, code 0x1)"), std::string::npos) << closed.message;
  EXPECT_EQ(closed.message.find("NO_ERROR"), std::string::npos) << closed.message;
  const auto core = error::from(e);
  const auto* t = core.get_if<error::Error::Transport>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->kind, error::TransportErrorKind::ConnectionClosed);
  auto again = block_on(collect(ch, {}, kSafetyDeadline));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->messages, std::vector<std::string>{"\x01"});
}

TEST(GrpcStream, InvalidPathTakesNoClaimAndSendsNothing) {
  Peer peer("raw_h2_peer.py", {});
  auto ch = test::connect_plain(peer.port());
  auto r = block_on(ch.server_streaming_bytes("/Beta Endpoints/Get", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid method path \"/Beta Endpoints/Get\": invalid uri character");
  EXPECT_EQ(ch.in_flight(), 0u);
  EXPECT_FALSE(peer.next_event("request", std::chrono::milliseconds(300)));
}

TEST(GrpcStream, DroppingTheLastChannelCloseTheConnection) {
  Peer peer("raw_h2_peer.py", {});
  { auto ch = test::connect_plain(peer.port()); }
  EXPECT_TRUE(peer.next_event("closed"));
}

TEST(GrpcConnect, RefusedPortIsATcpError) {
  // A port that was free a moment ago.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin_port);
  close(fd);
  auto r = test::block_on(
      Channel::connect_h2c_tuned("127.0.0.1", port, 1024, test::test_tuning(), std::chrono::seconds(10)));
  ASSERT_FALSE(r);
  const auto* t = r.error().get_if<error::Error::Transport>();
  ASSERT_NE(t, nullptr) << r.error().to_string();
  EXPECT_EQ(t->kind, error::TransportErrorKind::Tcp);
  EXPECT_EQ(r.error().to_string().find(fmt::format("tcp connect to 127.0.0.1:{}: ", port)) != std::string::npos, true)
      << r.error().to_string();
}

TEST(GrpcConnect, PlainTextOnlyToLoopback) {
  auto r = test::block_on(
      Channel::connect_h2c_tuned("10.1.2.3", 50051, 1024, test::test_tuning(), std::chrono::seconds(1)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error::Error::Config>()) << r.error().to_string();
}

TEST(GrpcConnect, HostThatIsNotAUriHostIsAnInvalidPath) {
  auto r = test::block_on(Channel::connect_h2c_tuned("127.0.0.1 x", 1, 1024, test::test_tuning(), std::chrono::seconds(1)));
  ASSERT_FALSE(r);
  // Not a loopback literal either: refused before any URI check.
  EXPECT_TRUE(r.error().is<error::Error::Config>());
  auto ep = channel::build_endpoint("my host", 443, nullptr, test::test_tuning(), std::nullopt);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().to_string(), "invalid method path \"http://my host:443\": invalid uri character");
}

TEST(GrpcConnect, EndpointTextBracketsIpv6) {
  auto v6 = channel::build_endpoint("::1", 8443, nullptr, test::test_tuning(), std::nullopt);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->authority, "[::1]:8443");
  auto name = channel::build_endpoint("md.example.test", 443, nullptr, test::test_tuning(), std::nullopt);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->authority, "md.example.test:443");
  EXPECT_EQ(name->scheme, "http");
}

TEST(GrpcConnect, TuningFromConfiguration) {
  config::MarketDataConfig c;
  c.http2_keepalive_interval_secs = 0;
  c.http2_keepalive_timeout_secs = 0;
  auto t = channel::tuning_from_config(c);
  EXPECT_EQ(t.keepalive_interval, std::chrono::seconds(1));
  EXPECT_EQ(t.keepalive_timeout, std::chrono::seconds(1));
  EXPECT_EQ(t.stream_window, 8388608u);
  EXPECT_EQ(t.connection_window, 16777216u);
  EXPECT_EQ(channel::window_bytes(64), 65536u);
  EXPECT_EQ(channel::window_bytes(2097151), 2147482624u);
  EXPECT_EQ(channel::window_bytes(std::uint64_t{1} << 40), 4294967295u);
}

}  // namespace
}  // namespace vantrel::grpc::grpc_stream_test
