// The classifiers and the status conversion, as tables of cases.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <stdexcept>
#include <vector>

#include "grpc/channel_error.hpp"
#include "grpc/framing.hpp"
#include "grpc/status.hpp"

namespace vantrel::grpc::grpc_classify_test {
namespace {

using namespace channel;

std::size_t variant_of(const ChannelError& e) { return e.value.index(); }
constexpr std::size_t kTcp = 0, kTls = 1, kInvalidServerName = 2, kH2Handshake = 3, kH2Stream = 4,
                      kH2StreamRefused = 5, kRpc = 7, kDeadline = 8, kConnectionClosed = 9;

std::shared_ptr<const ClientError> h2(H2Error::Kind kind, std::uint32_t code, std::string text,
                                      std::shared_ptr<const ClientError> cause = nullptr) {
  return ClientError::make(H2Error{kind, code, std::move(text)}, std::move(cause));
}

TEST(GrpcClassify, H2ErrorTable) {
  struct Case {
    H2Error error;
    std::size_t variant;
  };
  const Case cases[] = {
      {{H2Error::Kind::StreamReset, kH2RefusedStream, "reset refused"}, kH2StreamRefused},
      {{H2Error::Kind::Code, kH2RefusedStream, "bare refused"}, kH2StreamRefused},
      {{H2Error::Kind::StreamReset, kH2Cancel, "reset cancel"}, kH2Stream},
      {{H2Error::Kind::Code, kH2ProtocolError, "bare protocol"}, kH2Stream},
      {{H2Error::Kind::GoAway, kH2NoError, "goaway no error"}, kConnectionClosed},
      {{H2Error::Kind::GoAway, kH2RefusedStream, "goaway refused"}, kConnectionClosed},
      {{H2Error::Kind::Io, 0, "io"}, kConnectionClosed},
      {{H2Error::Kind::Local, 0, "send on inactive stream"}, kConnectionClosed},
      {{H2Error::Kind::StreamReset, kH2RefusedStream, "inactive stream"}, kConnectionClosed},
      {{H2Error::Kind::Local, 0, "Inactive Stream"}, kH2Stream},  // case-sensitive
      {{H2Error::Kind::Local, kH2RefusedStream, "user error"}, kH2Stream},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text);
    const auto e = classify_h2_error(c.error);
    EXPECT_EQ(variant_of(e), c.variant);
    EXPECT_NE(e.to_string().find(c.error.text), std::string::npos);
  }
}

TEST(GrpcClassify, StatusTable) {
  auto timeout = ClientError::make(RequestTimeoutError{});
  struct Case {
    const char* name;
    ClientStatus status;
    std::optional<std::uint64_t> deadline;
    std::string display;
  };
  const Case cases[] = {
      {"server status", {14, "busy", {}, {}, nullptr}, std::nullopt, "rpc failed: grpc-status=14: busy"},
      {"server status, empty message", {14, "", {}, {}, nullptr}, std::nullopt, "rpc failed: grpc-status=14"},
      {"timeout with deadline", {4, "x", {}, {}, timeout}, 30000, "rpc deadline 30000ms elapsed"},
      {"timeout without deadline", {4, "x", {}, {}, timeout}, std::nullopt, "rpc deadline 0ms elapsed"},
      {"timeout deep in the chain",
       {4, "x", {}, {}, ClientError::make(WrapperError{"outer"}, timeout)},
       7,
       "rpc deadline 7ms elapsed"},
      {"connect failure",
       {14, "x", {}, {}, ClientError::make(ConnectFailureError{"dns error"})},
       std::nullopt,
       "h2 connection closed: dns error"},
      {"refused stream",
       {14, "x", {}, {}, ClientError::make(WrapperError{"w"}, h2(H2Error::Kind::StreamReset, 7, "refused"))},
       std::nullopt,
       "h2 stream refused: refused"},
      {"io error",
       {14, "x", {}, {}, ClientError::make(error::IoError{error::IoErrorKind::BrokenPipe, "broken pipe"})},
       std::nullopt,
       "h2 connection closed: broken pipe"},
      {"nothing recognisable",
       {2, "odd", {}, {}, ClientError::make(WrapperError{"w"})},
       std::nullopt,
       "h2 connection closed: status: 2, message: \"odd\", cause: w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_status(c.status, c.deadline).to_string(), c.display);
  }
}

TEST(GrpcClassify, PollPanicTable) {
  EXPECT_EQ(classify_poll_panic(std::make_exception_ptr(std::string("boom"))).to_string(),
            "rpc failed: grpc-status=13: server sent an undecodable status trailer: boom");
  EXPECT_EQ(classify_poll_panic(std::make_exception_ptr("static")).to_string(),
            "rpc failed: grpc-status=13: server sent an undecodable status trailer: static");
  EXPECT_EQ(classify_poll_panic(std::make_exception_ptr(42)).to_string(),
            "rpc failed: grpc-status=13: server sent an undecodable status trailer: non-string panic payload");
  const auto e = classify_poll_panic(std::make_exception_ptr(3.5));
  const auto& s = std::get<ChannelError::Rpc>(e.value).status;
  EXPECT_EQ(s.code, 13);
  EXPECT_FALSE(s.retry_after);
  EXPECT_FALSE(s.http_status);
}

TEST(GrpcClassify, ConnectErrorTable) {
  auto wrap = [](std::shared_ptr<const ClientError> cause) {
    return ClientError{WrapperError{"client error (Connect)"}, std::move(cause)};
  };
  struct Case {
    const char* name;
    ClientError error;
    std::size_t variant;
    std::string display;
  };
  const Case cases[] = {
      {"no address",
       wrap(ClientError::make(ConnectorError{ConnectorError::Tcp{
           error::IoError{error::IoErrorKind::InvalidInput, "could not resolve to any address"}}})),
       kTcp, "tcp connect to md.test:443: could not resolve to any address"},
      {"tls",
       wrap(ClientError::make(ConnectorError{ConnectorError::Tls{
           error::IoError{error::IoErrorKind::InvalidData, "certificate verify failed"}}})),
       kTls, "tls handshake to md.test: certificate verify failed"},
      {"server name",
       wrap(ClientError::make(ConnectorError{ConnectorError::InvalidServerName{"a\"b"}})),
       kInvalidServerName, "invalid server name \"a\\\"b\" for TLS"},
      {"timeout",
       wrap(ClientError::make(error::IoError{error::IoErrorKind::TimedOut, "deadline has elapsed"})),
       kConnectionClosed, "h2 connection closed: connect to md.test:443 timed out: deadline has elapsed"},
      {"other io",
       wrap(ClientError::make(error::IoError{error::IoErrorKind::ConnectionReset, "reset"})),
       kTcp, "tcp connect to md.test:443: reset"},
      {"goaway in handshake", wrap(h2(H2Error::Kind::GoAway, 1, "goaway")), kConnectionClosed,
       "h2 connection closed: goaway"},
      {"unrecognised", wrap(ClientError::make(WrapperError{"weird"})), kH2Handshake,
       "h2 handshake: client error (Connect)"},
      {"no cause", ClientError{WrapperError{"bare"}, nullptr}, kH2Handshake, "h2 handshake: bare"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = classify_connect_error("md.test", 443, c.error);
    EXPECT_EQ(variant_of(e), c.variant);
    EXPECT_EQ(e.to_string(), c.display);
  }
  // The source keeps the kind of the connector's I/O error.
  const auto e = classify_connect_error("h", 1, cases[0].error);
  EXPECT_EQ(std::get<ChannelError::Tcp>(e.value).source.kind, error::IoErrorKind::InvalidInput);
}

TEST(GrpcClassify, DispatchErrorTable) {
  EXPECT_EQ(classify_dispatch_error(ClientError{WrapperError{"not ready"}, h2(H2Error::Kind::StreamReset, 7, "r")})
                .to_string(),
            "h2 stream refused: r");
  EXPECT_EQ(classify_dispatch_error(
                ClientError{WrapperError{"channel is not ready: tcp connect: refused"},
                            ClientError::make(ConnectorError{ConnectorError::Tcp{error::IoError::other("refused")}})})
                .to_string(),
            "h2 connection closed: channel is not ready: tcp connect: refused");
}

TEST(GrpcClassify, ConnectorErrorDisplayAndDebug) {
  ConnectorError tcp{ConnectorError::Tcp{error::IoError{error::IoErrorKind::ConnectionRefused, "refused"}}};
  EXPECT_EQ(tcp.to_string(), "tcp connect: refused");
  EXPECT_EQ(tcp.debug().rfind("Tcp { source: ", 0), 0u);
  ConnectorError name{ConnectorError::InvalidServerName{"x\"y"}};
  EXPECT_EQ(name.to_string(), "invalid server name \"x\\\"y\"");
  EXPECT_EQ(name.debug(), "InvalidServerName { host: \"x\\\"y\" }");
}

// --- status details --------------------------------------------------------

std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string field(std::uint32_t n, const std::string& body) { return varint(n << 3 | 2) + varint(body.size()) + body; }
std::string duration(std::int64_t s, std::int32_t n) {
  return varint(1 << 3) + varint(static_cast<std::uint64_t>(s)) + varint(2 << 3) +
         varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(n)));
}
std::string any(const std::string& url, const std::string& value) { return field(1, url) + field(2, value); }
std::string retry_info(std::int64_t s, std::int32_t n) { return field(1, duration(s, n)); }
std::optional<util::Duration> hint(const std::string& details) {
  return status::retry_hint_from_details({reinterpret_cast<const std::uint8_t*>(details.data()), details.size()});
}
constexpr const char* kRetryUrl = "type.googleapis.com/google.rpc.RetryInfo";

TEST(GrpcStatusDetails, RetryHintTable) {
  struct Case {
    const char* name;
    std::string details;
    std::optional<util::Duration> expected;
  };
  const std::string code_and_message = varint(1 << 3) + varint(14) + field(2, "busy");
  const Case cases[] = {
      {"3.5 s", code_and_message + field(3, any(kRetryUrl, retry_info(3, 500000000))), util::Duration{3, 500000000}},
      {"exact name", field(3, any("google.rpc.RetryInfo", retry_info(1, 0))), util::Duration{1, 0}},
      {"negative seconds", field(3, any(kRetryUrl, retry_info(-1, 0))), std::nullopt},
      {"nanos out of range", field(3, any(kRetryUrl, retry_info(1, 1000000000))), std::nullopt},
      {"negative nanos", field(3, any(kRetryUrl, retry_info(0, -1))), std::nullopt},
      {"malformed first, valid second",
       field(3, any(kRetryUrl, "\xff")) + field(3, any(kRetryUrl, retry_info(2, 0))), std::nullopt},
      {"other detail first", field(3, any("x/google.rpc.DebugInfo", "")) + field(3, any(kRetryUrl, retry_info(2, 0))),
       util::Duration{2, 0}},
      {"no retry_delay", field(3, any(kRetryUrl, "")), std::nullopt},
      {"short url", field(3, any("RetryInfo", retry_info(2, 0))), std::nullopt},
      {"not protobuf", "\xff\xff\xff", std::nullopt},
      {"empty", "", std::nullopt},
      {"truncated length", "\x1a\x10\x0a", std::nullopt},
      {"huge seconds", field(3, any(kRetryUrl, retry_info(INT64_MAX, 0))),
       util::Duration{static_cast<std::uint64_t>(INT64_MAX), 0}},
      {"skipped group and fixed fields",
       std::string("\x23\x08\x01\x24", 4) + std::string("\x29", 1) + std::string(8, '\0') +
           std::string("\x35", 1) + std::string(4, '\0') + field(3, any(kRetryUrl, retry_info(5, 0))),
       util::Duration{5, 0}},
      {"unbalanced group", std::string("\x23\x08\x01", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hint(c.details), c.expected);
  }
}

TEST(GrpcStatusDetails, GroupNestingIsLimited) {
  std::string deep;
  for (int i = 0; i < 150; ++i) deep += "\x23";  // field 4, start group
  for (int i = 0; i < 150; ++i) deep += "\x24";
  EXPECT_EQ(hint(deep + field(3, any(kRetryUrl, retry_info(1, 0)))), std::nullopt);
  std::string ok;
  for (int i = 0; i < 50; ++i) ok += "\x23";
  for (int i = 0; i < 50; ++i) ok += "\x24";
  EXPECT_EQ(hint(ok + field(3, any(kRetryUrl, retry_info(1, 0)))), (util::Duration{1, 0}));
}

std::string groups(int levels) {
  return std::string(static_cast<std::size_t>(levels), '\x23') + std::string(static_cast<std::size_t>(levels), '\x24');
}

// The budget of 100 levels counts from the top of each decode: every nested
// message spends one, and the RetryInfo value is decoded on its own.
TEST(GrpcStatusDetails, NestingBudgetBoundaries) {
  struct Case {
    const char* name;
    std::string (*details)(int levels);
    int deepest_accepted;
  };
  const Case cases[] = {
      {"in google.rpc.Status",
       [](int n) { return groups(n) + field(3, any(kRetryUrl, retry_info(1, 0))); }, 100},
      {"in Any", [](int n) { return field(3, any(kRetryUrl, retry_info(1, 0)) + groups(n)); }, 99},
      {"in RetryInfo", [](int n) { return field(3, any(kRetryUrl, retry_info(1, 0) + groups(n))); }, 100},
      {"in Duration", [](int n) { return field(3, any(kRetryUrl, field(1, duration(1, 0) + groups(n)))); }, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hint(c.details(c.deepest_accepted)), (util::Duration{1, 0}));
    EXPECT_EQ(hint(c.details(c.deepest_accepted + 1)), std::nullopt);
  }
}

// Only `details` of google.rpc.Status is declared; everything else is skipped
// by wire type alone, while the declared fields of Any, RetryInfo and Duration
// are checked like any protobuf field.
TEST(GrpcStatusDetails, DeclaredAndSkippedFieldsTable) {
  struct Case {
    const char* name;
    std::string details;
    std::optional<util::Duration> expected;
  };
  const std::string good = field(3, any(kRetryUrl, retry_info(4, 0)));
  const Case cases[] = {
      {"message not UTF-8 is skipped", field(2, "\xff\xfe") + good, util::Duration{4, 0}},
      {"code with another wire type is skipped", field(1, "x") + good, util::Duration{4, 0}},
      {"details with a varint wire type", varint(3 << 3) + varint(1) + good, std::nullopt},
      {"type URL not UTF-8", field(3, any("\xc0\xafgoogle.rpc.RetryInfo", retry_info(4, 0))), std::nullopt},
      {"type URL as a varint", field(3, varint(1 << 3) + varint(7) + field(2, retry_info(4, 0))), std::nullopt},
      {"value as a fixed64", field(3, field(1, kRetryUrl) + varint(2 << 3 | 1) + std::string(8, '\0')), std::nullopt},
      {"seconds length-delimited", field(3, any(kRetryUrl, field(1, field(1, "\x04")))), std::nullopt},
      {"retry_delay as a varint", field(3, any(kRetryUrl, varint(1 << 3) + varint(4))), std::nullopt},
      {"unknown Any field skipped",
       field(3, any(kRetryUrl, retry_info(4, 0)) + varint(7 << 3 | 5) + std::string(4, 'x')), util::Duration{4, 0}},
      {"unknown Duration field skipped", field(3, any(kRetryUrl, field(1, duration(4, 0) + field(9, "pad")))),
       util::Duration{4, 0}},
      {"Any field overruns its body",
       field(3, field(1, kRetryUrl) + varint(2 << 3 | 2) + varint(40)) + std::string(40, '\0'), std::nullopt},
      {"malformed entry after the match", good + field(3, "\x0a\x01\xff"), std::nullopt},
      {"repeated retry_delay merges",
       field(3, any(kRetryUrl, field(1, duration(4, 0)) + field(1, varint(2 << 3) + varint(7)))),
       util::Duration{4, 7}},
      {"repeated Any fields, last wins",
       field(3, field(1, "x/Other") + field(2, "\xff") + any(kRetryUrl, retry_info(6, 0))), util::Duration{6, 0}},
      {"nanos truncated to 32 bits",
       field(3, any(kRetryUrl, retry_info(1, 0) + field(1, varint(2 << 3) + varint(0x1'0000'0005ull)))),
       util::Duration{1, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hint(c.details), c.expected);
  }
}

TEST(GrpcStatusDetails, HttpStatusTable) {
  struct Case {
    const char* value;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {{"503", 503},  {" 503 ", 503}, {"+429", 429},  {"-1", std::nullopt}, {"65536", std::nullopt},
                        {"", std::nullopt}, {"5x", std::nullopt}, {"65535", 65535}, {"\x80", std::nullopt}, {"+", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(status::parse_http_status(c.value), c.expected);
  }
}

TEST(GrpcStatusDetails, FromClientStatusKeepsCodeAndMessageWhenDetailsAreBad) {
  ClientStatus s{8, "slow down", "\xff\xfe", {{"http_status_code", "429"}}, nullptr};
  const auto st = status::Status::from_client_status(s);
  EXPECT_EQ(st.code, 8);
  EXPECT_EQ(st.message, "slow down");
  EXPECT_FALSE(st.retry_after);
  EXPECT_EQ(st.http_status, std::optional<std::uint16_t>(429));
}

TEST(GrpcFraming, HeaderCodings) {
  EXPECT_EQ(framing::percent_decode("a%20b%zz%4"), "a b%zz%4");
  EXPECT_EQ(framing::base64_decode("aGk"), std::optional<std::string>("hi"));
  EXPECT_EQ(framing::base64_decode("aGk="), std::optional<std::string>("hi"));
  EXPECT_EQ(framing::base64_decode("aGVsbG8"), std::optional<std::string>("hello"));
  EXPECT_EQ(framing::base64_decode(""), std::optional<std::string>(""));
  EXPECT_EQ(framing::base64_decode("a"), std::nullopt);
  EXPECT_EQ(framing::base64_decode("a$b="), std::nullopt);
}

TEST(GrpcFraming, AssemblerSplitsAcrossChunksAndRefusesBeforeBuffering) {
  framing::MessageAssembler a(8);
  std::deque<framing::Message> out;
  const std::uint8_t bytes[] = {0, 0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0, 0};
  for (const auto b : bytes) ASSERT_FALSE(a.push({&b, 1}, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::string(out[0].body.begin(), out[0].body.end()), "hi");
  EXPECT_EQ(out[0].end_offset, 7u);
  EXPECT_TRUE(out[1].body.empty());
  EXPECT_FALSE(a.mid_message());
  const std::uint8_t big[] = {0, 0xff, 0xff, 0xff, 0xff};
  auto err = a.push(big, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, 11);
}

// The cap is inclusive: a message of exactly the limit is whole, one byte
// more is refused from its prefix alone.
TEST(GrpcFraming, AssemblerLimitIsInclusive) {
  struct Case {
    std::uint32_t length;
    bool accepted;
  };
  constexpr std::size_t kLimit = 1000;
  for (const Case c : {Case{kLimit - 1, true}, Case{kLimit, true}, Case{kLimit + 1, false}}) {
    SCOPED_TRACE(c.length);
    framing::MessageAssembler a(kLimit);
    std::deque<framing::Message> out;
    std::vector<std::uint8_t> bytes(framing::kPrefixSize + c.length, 0x61);
    ASSERT_TRUE(framing::write_prefix(bytes));
    auto err = a.push(bytes, out);
    if (c.accepted) {
      ASSERT_FALSE(err) << err->message;
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].body.size(), c.length);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->code, 11);
      EXPECT_EQ(err->message, fmt::format("received message larger than max ({} vs. {})", c.length, kLimit));
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(GrpcFraming, PrefixIsWrittenInPlace) {
  std::vector<std::uint8_t> framed = {9, 9, 9, 9, 9, 'a', 'b', 'c'};
  ASSERT_TRUE(framing::write_prefix(framed));
  EXPECT_EQ(framed, (std::vector<std::uint8_t>{0, 0, 0, 0, 3, 'a', 'b', 'c'}));
  std::vector<std::uint8_t> no_room = {0, 0, 0, 0};
  EXPECT_FALSE(framing::write_prefix(no_room));
}

// The gRPC status a response gets from its HTTP status when that is not 200.
TEST(GrpcFraming, HttpStatusMapping) {
  struct Case {
    std::uint32_t http;
    std::int32_t grpc;
  };
  const Case cases[] = {{400, 13}, {401, 16}, {403, 7}, {404, 12}, {429, 14},
                        {502, 14}, {503, 14}, {504, 14}, {500, 2},  {418, 2}, {302, 2}};
  for (const auto& c : cases) EXPECT_EQ(framing::status_from_http(c.http), c.grpc) << c.http;
}

}  // namespace
}  // namespace vantrel::grpc::grpc_classify_test
