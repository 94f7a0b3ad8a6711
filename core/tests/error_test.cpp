#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.hpp"
#include "error_conversions.hpp"
#include "util/quote.hpp"

namespace error_test {

using namespace vantrel;
using error::Error;

namespace {

korvi::shard::ShardBand date_band(std::string a, std::string b, std::optional<std::string> right = std::nullopt) {
  return {korvi::shard::ShardBand::Date{std::move(a), std::move(b), std::move(right)}};
}

}  // namespace

TEST(ErrorDisplay, EveryVariantAndNamedConstructor) {
  using strave::protocol::contract::Contract;
  using strave::protocol::subscription::SubscriptionKind;
  std::vector<korvi::shard::ShardBand> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(date_band(std::to_string(i), std::to_string(i)));

  struct Case {
    Error error;
    std::string display;
  };
  const std::vector<Case> cases = {
      // A configuration error says its reason once: the parentheses hold what
      // the kind's display names first, the rest follows the colon.
      {Error::config_missing("host"), "configuration error (missing required field): host"},
      {Error::config_out_of_range("retry_max_attempts", 0, 1, 100),
       "configuration error (retry_max_attempts): value 0 outside range [1, 100]"},
      {Error::config_out_of_range("f", -5, -10, -1), "configuration error (f): value -5 outside range [-10, -1]"},
      {Error::config_invalid("right", "bad"), "configuration error (right): bad"},
      {Error::config_invalid("endpoint.params", "'start_date' is not a valid date: '2024-13-45'"),
       "configuration error (endpoint.params): 'start_date' is not a valid date: '2024-13-45'"},
      {Error::config_internal("x"), "configuration error (internal): x"},
      {Error::Config{error::ConfigErrorKind{error::ConfigErrorKind::Io{"d"}}, "d", nullptr},
       "configuration error (config file I/O): d"},
      {Error::Config{error::ConfigErrorKind{error::ConfigErrorKind::TomlParse{"t"}}, "t", nullptr},
       "configuration error (TOML parse): t"},
      // A message that says something else keeps the kind's whole display.
      {Error::Config{error::ConfigErrorKind{error::ConfigErrorKind::Io{"failed to read .env file p: gone"}},
                     ".env file unreadable", nullptr},
       "configuration error (config file I/O: failed to read .env file p: gone): .env file unreadable"},
      {Error::Config{error::ConfigErrorKind{error::ConfigErrorKind::InvalidValue{"Subscription::full", "why"}},
                     "unsupported full-stream subscription", nullptr},
       "configuration error (Subscription::full: why): unsupported full-stream subscription"},
      {Error::decode_truncated_row(3, 5, 4),
       "decode failed (truncated row at index 3: expected 5, got 4): truncated row at index 3: expected 5, got 4"},
      {Error::decode_column_type_mismatch(7, "bid", "Number", "Text"),
       R"(decode failed (type mismatch at row 7 column "bid": expected "Number", got "Text"): type mismatch at row 7 column "bid": expected "Number", got "Text")"},
      {Error::decode_column_type_mismatch(0, "a\"b", "x\n", "y"),
       R"(decode failed (type mismatch at row 0 column "a\"b": expected "x\n", got "y"): type mismatch at row 0 column "a\"b": expected "x\n", got "y")"},
      {Error::decode_codec("d"), "decode failed (codec: d): d"},
      {Error::decompress_unknown_algorithm(7), "decompression failed (unknown algorithm: 7): unknown algorithm: 7"},
      {Error::decompress_message_too_large(10, 4),
       "decompression failed (decompressed payload size 10 exceeds max_message_size 4): decompressed payload size 10 "
       "exceeds max_message_size 4"},
      {Error::Decompress{error::DecompressErrorKind{error::DecompressErrorKind::Zstd{"Unknown frame descriptor"}},
                         "Unknown frame descriptor"},
       "decompression failed (zstd: Unknown frame descriptor): Unknown frame descriptor"},
      {Error::Grpc{error::GrpcStatusKind::Unavailable, "reset", util::Duration{2, 0}, 503},
       "gRPC status Unavailable: reset"},
      {Error::Grpc{error::GrpcStatusKind::Unavailable, "reset", std::nullopt, std::nullopt},
       "gRPC status Unavailable: reset"},
      {Error::Transport{error::TransportErrorKind::H2StreamRefused, "h2 stream refused: x"},
       "transport error (h2_stream_refused): h2 stream refused: x"},
      {Error::Transport{error::TransportErrorKind::InvalidServerName, "m"}, "transport error (invalid_server_name): m"},
      {Error::Auth{error::AuthErrorKind::ServerError, "m"}, "Authentication error (ServerError): m"},
      {Error::Stream{error::StreamErrorKind::TooManyRequests, "m"}, "stream error (TooManyRequests): m"},
      {Error::Http{{7, "Couldn't connect to server"}}, "HTTP error: Couldn't connect to server"},
      {Error::Io{error::IoError::other("disk full")}, "IO error: disk full"},
      {Error::Tls{{"certificate verify failed"}}, "TLS error: certificate verify failed"},
      {Error::Timeout{250}, "Request deadline exceeded after 250 ms"},
      {Error::FlatFilesUnavailable{{flatfiles::types::FlatFilesUnavailableReason::AuthRejected{12}}},
       "FLATFILES unavailable: market-data auth rejected (RemoveReason ord=12)"},
      {Error::FlatFilesUnavailable{{flatfiles::types::FlatFilesUnavailableReason::RequestRejected{"no file"}}},
       "FLATFILES unavailable: FLAT_FILE request rejected: no file"},
      {Error::FlatFilesUnavailable{{flatfiles::types::FlatFilesUnavailableReason::StreamTruncated{4096}}},
       "FLATFILES unavailable: stream truncated after 4096 bytes"},
      {Error::PartialReconnect{{{SubscriptionKind::Quote, Contract{}},
                                {SubscriptionKind::Trade, Contract{}},
                                {SubscriptionKind::OpenInterest, Contract{}}}},
       "partial reconnect: 3 subscription(s) failed to restore"},
      {Error::PartialShardFetch{{}}, "partial shard fetch: 0 band window(s) failed; re-pull: "},
      {Error::PartialShardFetch{{date_band("A", "B"), date_band("C", "D", "put")}},
       "partial shard fetch: 2 band window(s) failed; re-pull: A..B, C..D (put)"},
      {Error::PartialShardFetch{{korvi::shard::ShardBand{
           korvi::shard::ShardBand::Time{"09:30:00.000", "10:00:00.000", "call"}}}},
       "partial shard fetch: 1 band window(s) failed; re-pull: 09:30:00.000..10:00:00.000 (call)"},
      {Error::PartialShardFetch{twenty},
       "partial shard fetch: 20 band window(s) failed; re-pull: 0..0, 1..1, 2..2, 3..3, 4..4, 5..5, 6..6, 7..7, "
       "8..8, 9..9, 10..10, 11..11, 12..12, 13..13, 14..14, 15..15, and 4 more"},
      {Error::HandlerReentrancy{},
       "request issued inside a streaming delivery handler while the client's request pool is fully committed by the "
       "active pull; waiting would deadlock the stream. Spawn the request onto its own task, use a second client, or "
       "set shard_concurrency below the pool size"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display) << c.error.debug();
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

TEST(ErrorDisplay, SixteenBandsAreListedAtMost) {
  for (std::size_t n : {16u, 17u}) {
    std::vector<korvi::shard::ShardBand> bands(n, date_band("a", "b"));
    const auto text = Error{Error::PartialShardFetch{bands}}.to_string();
    std::size_t listed = 0;
    for (std::size_t p = text.find("a..b"); p != std::string::npos; p = text.find("a..b", p + 1)) ++listed;
    EXPECT_EQ(listed, 16u);
    EXPECT_EQ(text.ends_with(", and 1 more"), n == 17) << text;
  }
}

TEST(ErrorDisplay, NamedConstructorsKeepKindFieldsApart) {
  auto e = Error::config_invalid("right", "bad");
  const auto* c = e.get_if<Error::Config>();
  ASSERT_NE(c, nullptr);
  const auto* k = std::get_if<error::ConfigErrorKind::InvalidValue>(&c->kind.value);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->field, "right");
  EXPECT_EQ(k->message, "bad");
  EXPECT_EQ(c->source, nullptr);
  EXPECT_EQ(e.index(), 6u);

  auto r = Error::config_out_of_range("x", 1, 2, 3);
  const auto* oor = std::get_if<error::ConfigErrorKind::OutOfRange>(&r.get_if<Error::Config>()->kind.value);
  ASSERT_NE(oor, nullptr);
  EXPECT_EQ((std::tuple{oor->value, oor->min, oor->max}), (std::tuple{1, 2, 3}));
}

// The display states a reason once, but the kind's own text and the message
// stay whole: callers that read them see the same texts as before.
TEST(ErrorDisplay, ConfigKindTextAndMessageStayWhole) {
  struct Case {
    Error error;
    std::string kind_text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Error::config_missing("host"), "missing required field: host", "missing required field: host"},
      {Error::config_out_of_range("x", 1, 2, 3), "x: value 1 outside range [2, 3]", "x: value 1 outside range [2, 3]"},
      {Error::config_invalid("right", "bad"), "right: bad", "right: bad"},
      {Error::config_internal("x"), "internal: x", "x"},
      {Error::Config{error::ConfigErrorKind{error::ConfigErrorKind::Io{"d"}}, "d", nullptr}, "config file I/O: d",
       "d"},
      {Error::Config{error::ConfigErrorKind{error::ConfigErrorKind::TomlParse{"t"}}, "t", nullptr}, "TOML parse: t",
       "t"},
  };
  for (const auto& c : cases) {
    const auto* config = c.error.get_if<Error::Config>();
    ASSERT_NE(config, nullptr) << c.kind_text;
    EXPECT_EQ(config->kind.to_string(), c.kind_text);
    EXPECT_EQ(config->message, c.message);
  }
}

TEST(ErrorDisplay, KindTextsAndVariantOrder) {
  EXPECT_EQ(error::to_string(error::TransportErrorKind::ConnectionClosed), "connection_closed");
  EXPECT_EQ(error::debug_name(error::TransportErrorKind::ConnectionClosed), "ConnectionClosed");
  EXPECT_EQ(error::to_string(error::GrpcStatusKind::Unauthenticated), "Unauthenticated");
  EXPECT_EQ(error::to_string(error::GrpcStatusKind::Ok), "Ok");
  EXPECT_EQ(error::to_string(error::StreamErrorKind::ReentrantDrain), "ReentrantDrain");
  EXPECT_EQ(Error{Error::HandlerReentrancy{}}.index(), 14u);
  EXPECT_EQ(Error{Error::Timeout{1}}.index(), 10u);
  EXPECT_EQ(Error{Error::Transport{}}.index(), 0u);
}

TEST(ErrorDisplay, DebugIsStructural) {
  EXPECT_EQ(Error::config_missing("host").debug(),
            R"(Config { kind: MissingField("host"), message: "missing required field: host", source: None })");
  EXPECT_EQ((Error{Error::Grpc{error::GrpcStatusKind::Unavailable, "r", util::Duration{3, 500'000'000}, std::nullopt}}
                 .debug()),
            R"(Grpc { kind: Unavailable, message: "r", retry_after: Some(3.5s), http_status_code: None })");
  EXPECT_EQ(Error{Error::Timeout{5}}.debug(), "Timeout { duration_ms: 5 }");
  EXPECT_EQ(Error{Error::HandlerReentrancy{}}.debug(), "HandlerReentrancy");
}

TEST(ErrorConversions, GrpcStatus) {
  struct Case {
    std::int32_t code;
    error::GrpcStatusKind kind;
  };
  for (auto c : std::vector<Case>{{14, error::GrpcStatusKind::Unavailable},
                                  {8, error::GrpcStatusKind::ResourceExhausted},
                                  {16, error::GrpcStatusKind::Unauthenticated},
                                  {0, error::GrpcStatusKind::Ok},
                                  {99, error::GrpcStatusKind::Unknown},
                                  {-1, error::GrpcStatusKind::Unknown}}) {
    auto e = error::from(grpc::status::Status{"reset", std::nullopt, std::nullopt, c.code});
    const auto* g = e.get_if<Error::Grpc>();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->kind, c.kind) << c.code;
    EXPECT_FALSE(g->retry_after.has_value());
  }
  auto e = error::from(grpc::status::Status{"reset", util::Duration{2, 0}, 429, 14});
  EXPECT_EQ(e.to_string(), "gRPC status Unavailable: reset");
  EXPECT_EQ(e.get_if<Error::Grpc>()->retry_after, (util::Duration{2, 0}));
  EXPECT_EQ(e.get_if<Error::Grpc>()->http_status_code, 429);
}

TEST(ErrorConversions, ChannelErrors) {
  using CE = grpc::channel::ChannelError;
  using TK = error::TransportErrorKind;
  struct Case {
    CE in;
    std::optional<TK> kind;  // absent: not a Transport error
    std::string display;
  };
  const std::vector<Case> cases = {
      {{CE::Deadline{250}}, std::nullopt, "Request deadline exceeded after 250 ms"},
      {{CE::H2StreamRefused{"x"}}, TK::H2StreamRefused, "transport error (h2_stream_refused): h2 stream refused: x"},
      {{CE::Tcp{"md.example", 443, error::IoError{error::IoErrorKind::NotFound, "could not resolve to any address"}}},
       TK::Tcp,
       "transport error (tcp): tcp connect to md.example:443: could not resolve to any address"},
      {{CE::Tls{"h", error::IoError::other("bad cert")}}, TK::Tls, "transport error (tls): tls handshake to h: bad cert"},
      {{CE::InvalidServerName{"a\"b"}}, TK::InvalidServerName,
       R"(transport error (invalid_server_name): invalid server name "a\"b" for TLS)"},
      {{CE::H2Handshake{"m"}}, TK::H2Handshake, "transport error (h2_handshake): h2 handshake: m"},
      {{CE::H2Stream{"m"}}, TK::H2Stream, "transport error (h2_stream): h2 stream: m"},
      {{CE::InvalidPath{"/p", "m"}}, TK::InvalidPath, R"(transport error (invalid_path): invalid method path "/p": m)"},
      {{CE::ConnectionClosed{"m"}}, TK::ConnectionClosed, "transport error (connection_closed): h2 connection closed: m"},
      {{CE::Rpc{{"", std::nullopt, std::nullopt, 16}}}, std::nullopt, "gRPC status Unauthenticated: "},
  };
  for (const auto& c : cases) {
    auto e = error::from(CE{c.in});
    EXPECT_EQ(e.to_string(), c.display);
    if (c.kind) {
      ASSERT_TRUE(e.is<Error::Transport>()) << c.display;
      EXPECT_EQ(e.get_if<Error::Transport>()->kind, *c.kind);
    }
  }
  EXPECT_EQ((CE{CE::Rpc{{"boom", std::nullopt, std::nullopt, 14}}}.to_string()), "rpc failed: grpc-status=14: boom");
  EXPECT_EQ((CE{CE::Rpc{{"", std::nullopt, std::nullopt, 14}}}.to_string()), "rpc failed: grpc-status=14");
  EXPECT_EQ((CE{CE::Deadline{30000}}.to_string()), "rpc deadline 30000ms elapsed");
}

TEST(ErrorConversions, DecodeErrorKeepsItselfAsTheCause) {
  using DE = korvi::decode::error::DecodeError;
  DE d{DE::MissingRequiredHeader{"bid", 3, "ms_of_day,price"}};
  const std::string text = d.to_string();
  EXPECT_EQ(text, "required column `bid` missing from 3-row DataTable; available headers: ms_of_day,price");
  auto e = error::from(d);
  EXPECT_EQ(e.to_string(), "decode failed (codec: " + text + "): " + text);
  const auto* dec = e.get_if<Error::Decode>();
  ASSERT_NE(dec, nullptr);
  ASSERT_NE(dec->source, nullptr);
  const DE* cause = dec->source->as<DE>();
  ASSERT_NE(cause, nullptr);
  const auto* v = std::get_if<DE::MissingRequiredHeader>(&cause->value);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->rows, 3u);
  EXPECT_EQ(dec->source->as<error::IoError>(), nullptr);
}

TEST(ErrorConversions, DecodeErrorDisplays) {
  using DE = korvi::decode::error::DecodeError;
  struct Case {
    DE e;
    std::string display;
  };
  const std::vector<Case> cases = {
      {{DE::TypeMismatch{2, "Number|Timestamp", "Text"}}, "column 2: expected Number|Timestamp, got Text"},
      {{DE::ColumnTypeMismatch{"bid", 3, 9, "Price|Number", "Null"}},
       "column `bid` (index 3, row 9): expected Price|Number, got Null"},
      {{DE::MissingCell{4}}, "column 4: missing cell"},
      {{DE::ChunkHeaderDrift{2, "a,b", "a,c"}}, "chunk 2 headers drifted from first-chunk schema; first: [a,b]; chunk: [a,c]"},
      {{DE::InvalidDate{"20\"24"}}, R"(invalid date text "20\"24" (expected YYYY-MM-DD or YYYYMMDD))"},
      {{DE::InvalidTime{"9:3"}}, R"(invalid time text "9:3" (expected HH:MM:SS))"},
      {{DE::UnknownEnumVariant{"right", "X"}}, R"(unknown enum variant "X" on field `right`)"},
      {{DE::InvalidPriceType{20}}, "invalid price_type 20 (expected 0..=19)"},
      {{DE::NumericOverflow{"4294967296"}}, "integer overflow: int64 4294967296 does not fit i32"},
      {{DE::TimestampOutOfRange{static_cast<std::uint64_t>(-1)}},
       "timestamp epoch_ms 18446744073709551615 is outside the supported 1900..=2100 conversion window"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.display);
}

TEST(ErrorConversions, EndpointErrors) {
  using EE = korvi::endpoint_args::EndpointError;
  EXPECT_EQ(error::from(EE{EE::InvalidParams{"m"}}).to_string(), "configuration error (endpoint.params): m");
  EXPECT_EQ(error::from(EE{EE::InvalidName{"n"}}).to_string(), "configuration error (endpoint.name): n");
  auto core = error::from(EE{EE::Core{Error{Error::Timeout{9}}}});
  ASSERT_TRUE(core.is<Error::Timeout>());
  EXPECT_EQ(core.get_if<Error::Timeout>()->duration_ms, 9u);
}

TEST(ErrorConversions, StreamErrors) {
  using K = strave::StreamError::Kind;
  struct Case {
    K kind;
    std::size_t variant;
    std::string display;
  };
  const std::vector<Case> cases = {
      {K::ConnectionRefused, 5, "stream error (ConnectionRefused): m"},
      {K::Timeout, 5, "stream error (Timeout): m"},
      {K::ProtocolError, 5, "stream error (ProtocolError): m"},
      {K::Disconnected, 5, "stream error (Disconnected): m"},
      {K::TooManyRequests, 5, "stream error (TooManyRequests): m"},
      {K::Authentication, 4, "Authentication error (InvalidCredentials): m"},
      {K::Config, 6, "configuration error (strave): m"},
      {K::DispatcherFailed, 5, "stream error (Disconnected): dispatcher failed: m"},
      {K::ReentrantDrain, 5, "stream error (ReentrantDrain): m"},
      {K::Io, 8, "IO error: m"},
  };
  for (const auto& c : cases) {
    auto e = error::from(strave::StreamError{c.kind, "m"});
    EXPECT_EQ(e.to_string(), c.display);
    EXPECT_EQ(e.index(), c.variant) << c.display;
  }
  auto cfg = error::from(strave::StreamError{K::Config, "m"});
  const auto* iv = std::get_if<error::ConfigErrorKind::InvalidValue>(&cfg.get_if<Error::Config>()->kind.value);
  ASSERT_NE(iv, nullptr);
  EXPECT_EQ(iv->field, "strave");
  EXPECT_EQ(cfg.get_if<Error::Io>(), nullptr);
  auto io = error::from(strave::StreamError{K::Io, "m"});
  EXPECT_EQ(io.get_if<Error::Io>()->error.kind, error::IoErrorKind::Other);
}

TEST(ErrorConversions, StreamErrorsComeBackFromTheCoreError) {
  using K = strave::StreamError::Kind;
  // Every kind survives the trip through the core error.
  for (K kind : {K::ConnectionRefused, K::Timeout, K::ProtocolError, K::Disconnected, K::TooManyRequests,
                 K::Authentication, K::Config, K::DispatcherFailed, K::ReentrantDrain, K::Io}) {
    auto back = error::to_stream_error(error::from(strave::StreamError{kind, "why"}));
    EXPECT_EQ(back.kind, kind) << static_cast<int>(kind);
    EXPECT_EQ(back.message, "why") << static_cast<int>(kind);
  }
  struct Case {
    Error in;
    K kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Error::Stream{error::StreamErrorKind::Disconnected, "dispatcher failed: "}, K::DispatcherFailed, ""},
      {Error::Stream{error::StreamErrorKind::Disconnected, "dispatcher failed"}, K::Disconnected, "dispatcher failed"},
      {Error::Tls{error::TlsError{"handshake failure"}}, K::ConnectionRefused, "handshake failure"},
      {Error::Timeout{2500}, K::Timeout, "deadline exceeded after 2500ms"},
      {Error::Auth{error::AuthErrorKind::NetworkError, "down"}, K::Authentication, "down"},
      {Error::config_missing("x"), K::Config, "missing required field: x"},
      {Error::Io{error::IoError{error::IoErrorKind::BrokenPipe, "pipe"}}, K::Io, "pipe"},
      {Error::Transport{error::TransportErrorKind{}, "t"}, K::ProtocolError,
       Error{Error::Transport{error::TransportErrorKind{}, "t"}}.to_string()},
  };
  for (const auto& c : cases) {
    auto back = error::to_stream_error(c.in);
    EXPECT_EQ(back.kind, c.kind) << c.message;
    EXPECT_EQ(back.message, c.message);
  }
}

TEST(Quoting, EscapesControlQuotesAndInvalidBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("n\0x", 3), R"("n\0x")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"c1\xc2\x80\xc2\x85\xc2\x9f|\xc2\xa0", "\"c1\\u{80}\\u{85}\\u{9f}|\xc2\xa0\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\x{ff}")"},
      {"\xc3", R"("\x{c3}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::quoted(c.in), c.out);
}

}  // namespace error_test
