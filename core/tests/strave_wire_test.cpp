// Streaming payloads, byte for byte: login credentials in both forms and
// their limits, ping and stop, subscribe payloads, and the parsers of the
// CONTRACT, REQ_RESPONSE and DISCONNECTED payloads with their exact errors.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "auth/creds.hpp"
#include "error.hpp"
#include "strave/protocol/contract.hpp"
#include "strave/protocol/wire.hpp"

namespace strave_wire_test {

using namespace vantrel;
using strave::protocol::contract::Contract;
using zelko::types::enums::RemoveReason;
using zelko::types::enums::SecType;
using zelko::types::enums::StreamResponseType;
using Bytes = std::vector<std::uint8_t>;
namespace wire = strave::protocol::wire;

namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes plain(const util::WipedBytes& b) { return Bytes(b.begin(), b.end()); }

std::string invalid_credentials(std::string message) {
  return error::Error::config_invalid("auth.credentials", std::move(message)).to_string();
}

std::string protocol_text(const std::string& message) { return "stream error (ProtocolError): " + message; }

template <class T>
void expect_protocol_error(const std::expected<T, error::Error>& r, const std::string& message) {
  ASSERT_FALSE(r.has_value());
  const auto* s = r.error().template get_if<error::Error::Stream>();
  ASSERT_NE(s, nullptr) << r.error().to_string();
  EXPECT_EQ(s->kind, error::StreamErrorKind::ProtocolError);
  EXPECT_EQ(s->message, message);
}

template <class T>
void expect_config_invalid(const std::expected<T, error::Error>& r, std::string_view field,
                           const std::string& message) {
  ASSERT_FALSE(r.has_value());
  const auto* c = r.error().template get_if<error::Error::Config>();
  ASSERT_NE(c, nullptr) << r.error().to_string();
  const auto* v = std::get_if<error::ConfigErrorKind::InvalidValue>(&c->kind.value);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->field, field);
  EXPECT_EQ(v->message, message);
}

const Bytes kBuildId = bytes_of("vantrel/0.5.0");

}  // namespace

static_assert(std::is_same_v<decltype(wire::build_login_payload(std::declval<const auth::creds::Credentials&>())),
                             std::expected<util::WipedBytes, error::Error>>,
              "login payloads live in wiped buffers");
static_assert(std::is_same_v<decltype(wire::build_credentials_payload("", "")),
                             std::expected<util::WipedBytes, error::Error>>);

TEST(StraveWire, UserPasswordPayloadBytes) {
  auto p = wire::build_credentials_payload("a@b.c", "pw");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(plain(*p), (Bytes{0, 0, 5, 'a', '@', 'b', '.', 'c', 'p', 'w'}));
  auto empty = wire::build_credentials_payload("", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(plain(*empty), (Bytes{0, 0, 0}));
}

// The user/password form checks the frame limit first, then the user length.
TEST(StraveWire, UserPasswordLimits) {
  struct Case {
    std::size_t user;
    std::size_t password;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {127, 125, std::nullopt},
      {127, 0, std::nullopt},
      {0, 252, std::nullopt},
      {0, 253, "credentials payload is 256 bytes, exceeding the STRAVE 255-byte frame limit (username 0 bytes + "
               "password 253 bytes + 3-byte header); shorten the email or password"},
      {128, 10, "username is 128 bytes; the STRAVE credentials length field is a single byte and can only represent "
                "0..=127 bytes; shorten the email"},
      {200, 60, "credentials payload is 263 bytes, exceeding the STRAVE 255-byte frame limit (username 200 bytes + "
                "password 60 bytes + 3-byte header); shorten the email or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.user << " + " << c.password);
    const std::string user(c.user, 'u');
    const std::string password(c.password, 'p');
    auto p = wire::build_credentials_payload(user, password);
    if (c.error) {
      expect_config_invalid(p, "auth.credentials", *c.error);
      EXPECT_EQ(p.error().to_string(), invalid_credentials(*c.error));
    } else {
      ASSERT_TRUE(p.has_value()) << p.error().to_string();
      EXPECT_EQ(plain(*p), cat({{0, 0, static_cast<std::uint8_t>(c.user)}, bytes_of(user), bytes_of(password)}));
    }
  }
}

// Login payloads of each kind of credentials. E-mails reach the payload as
// the credentials hold them (trimmed, lower-cased).
TEST(StraveWire, LoginPayloadOfEachCredentialKind) {
  struct Case {
    const char* name;
    auth::creds::Credentials creds;
    Bytes want;
  };
  std::vector<Case> cases;
  cases.push_back({"e-mail and password", auth::creds::Credentials::create(" Me@X.io ", "s3cret"),
                   cat({{0, 0, 7}, bytes_of("me@x.io"), bytes_of("s3cret")})});
  cases.push_back({"API key alone", auth::creds::Credentials::api_key("KEY-123"),
                   cat({{3, 13}, kBuildId, {2, 0, 0}, bytes_of("KEY-123")})});
  cases.push_back({"API key with e-mail", auth::creds::Credentials::api_key_with_email("Me@X.io", "k"),
                   cat({{3, 13}, kBuildId, {2, 0, 7}, bytes_of("me@x.io"), bytes_of("k")})});
  cases.push_back({"API key with blank e-mail", auth::creds::Credentials::api_key_with_email("  ", "k"),
                   cat({{3, 13}, kBuildId, {2, 0, 0}, bytes_of("k")})});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = wire::build_login_payload(c.creds);
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    EXPECT_EQ(plain(*p), c.want);
  }
}

// The API-key form checks the user length first, then the frame limit.
TEST(StraveWire, ApiKeyLimits) {
  struct Case {
    std::size_t email;  // 0: no e-mail
    std::size_t key;
    std::optional<std::string> error;
  };
  const std::string user_msg =
      "user field is 128 bytes; the STRAVE credentials length field can only represent 0..=127 bytes; shorten the "
      "email";
  const std::vector<Case> cases = {
      {0, 237, std::nullopt},  // 5 + 13 + 237 = 255
      {127, 110, std::nullopt},
      {0, 238, "API-key credentials payload is 256 bytes, exceeding the STRAVE 255-byte frame limit (build id 13 "
               "bytes + user 0 bytes + key 238 bytes + 5-byte header); shorten the API key"},
      {100, 150, "API-key credentials payload is 268 bytes, exceeding the STRAVE 255-byte frame limit (build id 13 "
                 "bytes + user 100 bytes + key 150 bytes + 5-byte header); shorten the API key"},
      {128, 1, user_msg},
      {128, 200, user_msg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.email << " + " << c.key);
    // An e-mail of lower-case letters keeps its length through the
    // credentials' normalisation.
    const std::string email = c.email ? std::string(c.email - 4, 'e') + "@x.y" : std::string();
    const std::string key(c.key, 'k');
    auto creds = c.email ? auth::creds::Credentials::api_key_with_email(email, key)
                         : auth::creds::Credentials::api_key(key);
    auto p = wire::build_login_payload(creds);
    if (c.error) {
      expect_config_invalid(p, "auth.credentials", *c.error);
    } else {
      ASSERT_TRUE(p.has_value()) << p.error().to_string();
      EXPECT_EQ(p->size(), 5 + 13 + c.email + c.key);
      EXPECT_EQ(plain(*p),
                cat({{3, 13}, kBuildId, {2, 0, static_cast<std::uint8_t>(c.email)}, bytes_of(email), bytes_of(key)}));
    }
  }
}

TEST(StraveWire, PingAndStopPayloads) {
  const auto ping = wire::build_ping_payload();
  const auto stop = wire::build_stop_payload();
  EXPECT_EQ(Bytes(ping.begin(), ping.end()), Bytes{0});
  EXPECT_EQ(Bytes(stop.begin(), stop.end()), Bytes{0});
}

TEST(StraveWire, SubscribePayloadBytes) {
  auto spy = Contract::option("SPY", "20261218", "550", "C");
  ASSERT_TRUE(spy.has_value());
  struct Case {
    const char* name;
    std::int32_t req_id;
    Contract contract;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {"stock", 0x01020304, Contract::stock("AAPL"), {1, 2, 3, 4, 7, 4, 'A', 'A', 'P', 'L', 0}},
      {"index, negative id", -2, Contract::index("SPX"), {0xFF, 0xFF, 0xFF, 0xFE, 6, 3, 'S', 'P', 'X', 2}},
      {"option call",
       1,
       *spy,
       {0, 0, 0, 1, 15, 3, 'S', 'P', 'Y', 1, 0x01, 0x35, 0x29, 0x62, 1, 0x00, 0x08, 0x64, 0x70}},
      {"16-byte root",
       7,
       Contract::stock("ABCDEFGHIJKLMNOP"),
       cat({{0, 0, 0, 7, 19, 16}, bytes_of("ABCDEFGHIJKLMNOP"), {0}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = wire::build_subscribe_payload(c.req_id, c.contract);
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    EXPECT_EQ(*p, c.want);
    EXPECT_EQ(p->capacity(), p->size()) << "one allocation of the final size";
  }
}

TEST(StraveWire, SubscribeRootLimits) {
  auto long_root = wire::build_subscribe_payload(1, Contract::stock("ABCDEFGHIJKLMNOPQ"));
  expect_config_invalid(long_root, "contract.symbol",
                        "contract symbol too long: 17 bytes (wire format caps the encoded root at 16 bytes)");
  auto empty = wire::build_subscribe_payload(1, Contract::stock(""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), error::Error::config_missing("contract.symbol").to_string());
  const auto* c = empty.error().get_if<error::Error::Config>();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(std::holds_alternative<error::ConfigErrorKind::MissingField>(c->kind.value));
}

TEST(StraveWire, FullStreamPayloadBytes) {
  const std::vector<std::pair<SecType, std::uint8_t>> types = {
      {SecType::Stock, 0}, {SecType::Option, 1}, {SecType::Index, 2}, {SecType::Rate, 3}};
  for (const auto& [t, code] : types) {
    const auto p = wire::build_full_subscribe_payload(0x0A0B0C0D, t);
    EXPECT_EQ(Bytes(p.begin(), p.end()), (Bytes{0x0A, 0x0B, 0x0C, 0x0D, code}));
  }
}

TEST(StraveWire, ContractMessages) {
  const Bytes aapl = {7, 4, 'A', 'A', 'P', 'L', 0};
  const Bytes spy_put = {15, 3, 'S', 'P', 'Y', 1, 0x01, 0x35, 0x29, 0x62, 0, 0x00, 0x08, 0x66, 0x64};
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<std::int32_t> id;
    std::string text;  // the contract's display text, or the error message
  };
  const std::vector<Case> cases = {
      {"stock", cat({{0, 0, 0, 42}, aapl}), 42, "AAPL STOCK"},
      {"option, negative id", cat({{0xFF, 0xFF, 0xFF, 0xFF}, spy_put}), -1, "SPY OPTION 20261218 P 550.5"},
      {"empty", {}, std::nullopt, "CONTRACT payload too short: 0 bytes"},
      {"id only", {0, 0, 0, 1}, std::nullopt, "CONTRACT payload too short: 4 bytes"},
      {"two trailing bytes", cat({{0, 0, 0, 1}, aapl, {9, 9}}), std::nullopt,
       "CONTRACT frame has 2 trailing byte(s) after the contract record"},
      {"record cut short", {0, 0, 0, 1, 7, 4, 'A'}, std::nullopt, "failed to parse contract: contract data too short"},
      {"unknown type", {0, 0, 0, 1, 3, 0, 4}, std::nullopt, "failed to parse contract: unknown sec_type code: 4"},
      {"stock record with option length", {0, 0, 0, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt,
       "failed to parse contract: invalid contract total_size: 12"},
      {"root not UTF-8", {0, 0, 0, 1, 4, 1, 0xFF, 0}, std::nullopt,
       "failed to parse contract: contract root is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = wire::parse_contract_message(c.payload);
    if (c.id) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->first, *c.id);
      EXPECT_EQ(r->second.to_string(), c.text);
    } else {
      expect_protocol_error(r, c.text);
    }
  }
}

TEST(StraveWire, ReqResponses) {
  struct Case {
    Bytes payload;
    std::optional<wire::ReqResponse> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 9, 0, 0, 0, 0}, wire::ReqResponse{9, StreamResponseType::Subscribed}, ""},
      {{0, 0, 0, 9, 0, 0, 0, 1}, wire::ReqResponse{9, StreamResponseType::Error}, ""},
      {{0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2}, wire::ReqResponse{0x7FFFFFFF, StreamResponseType::MaxStreamsReached}, ""},
      {{0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 3}, wire::ReqResponse{-2, StreamResponseType::InvalidPerms}, ""},
      {{0, 0, 0, 9, 0, 0, 0, 3, 0xAB}, wire::ReqResponse{9, StreamResponseType::InvalidPerms}, ""},
      {{0, 0, 0, 9, 0, 0, 0, 0, 1, 2, 3, 4}, wire::ReqResponse{9, StreamResponseType::Subscribed}, ""},
      {{0, 0, 0, 9, 0, 0, 0}, std::nullopt, "REQ_RESPONSE payload too short: 7 bytes, expected 8"},
      {{}, std::nullopt, "REQ_RESPONSE payload too short: 0 bytes, expected 8"},
      {{0, 0, 0, 9, 0, 0, 0, 4}, std::nullopt, "unknown REQ_RESPONSE code: 4"},
      {{0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt, "unknown REQ_RESPONSE code: -1"},
      {{0, 0, 0, 9, 0, 0, 1, 0}, std::nullopt, "unknown REQ_RESPONSE code: 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.payload));
    auto r = wire::parse_req_response(c.payload);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, *c.want);
    } else {
      expect_protocol_error(r, c.error);
      EXPECT_EQ(r.error().to_string(), protocol_text(c.error));
    }
  }
}

TEST(StraveWire, DisconnectReasons) {
  const std::vector<std::pair<Bytes, RemoveReason>> cases = {
      {{}, RemoveReason::Unspecified},
      {{0x00}, RemoveReason::Unspecified},
      {{0x00, 0x0A}, RemoveReason::Unspecified},
      {{0x00, 0x0B}, RemoveReason::Unspecified},
      {{0x00, 0x13}, RemoveReason::Unspecified},
      {{0xFF, 0xFF}, RemoveReason::Unspecified},
      {{0x01, 0x00}, RemoveReason::Unspecified},
      {{0x80, 0x06}, RemoveReason::Unspecified},
      {{0x00, 0x00}, RemoveReason::InvalidCredentials},
      {{0x00, 0x01}, RemoveReason::InvalidLoginValues},
      {{0x00, 0x02}, RemoveReason::InvalidLoginSize},
      {{0x00, 0x03}, RemoveReason::GeneralValidationError},
      {{0x00, 0x04}, RemoveReason::TimedOut},
      {{0x00, 0x05}, RemoveReason::ClientForcedDisconnect},
      {{0x00, 0x06}, RemoveReason::AccountAlreadyConnected},
      {{0x00, 0x07}, RemoveReason::SessionTokenExpired},
      {{0x00, 0x08}, RemoveReason::InvalidSessionToken},
      {{0x00, 0x09}, RemoveReason::FreeAccount},
      {{0x00, 0x0C}, RemoveReason::TooManyRequests},
      {{0x00, 0x0D}, RemoveReason::NoStartDate},
      {{0x00, 0x0E}, RemoveReason::LoginTimedOut},
      {{0x00, 0x0F}, RemoveReason::ServerRestarting},
      {{0x00, 0x10}, RemoveReason::SessionTokenNotFound},
      {{0x00, 0x11}, RemoveReason::ServerUserDoesNotExist},
      {{0x00, 0x12}, RemoveReason::InvalidCredentialsNullUser},
      {{0x00, 0x12, 0x00}, RemoveReason::InvalidCredentialsNullUser},
  };
  for (const auto& [payload, reason] : cases) {
    EXPECT_EQ(wire::parse_disconnect_reason(payload), reason) << testing::PrintToString(payload);
  }
}

TEST(StraveWire, RequestIds) {
  const std::vector<std::pair<std::uint64_t, std::int32_t>> cases = {
      {1, 1}, {2, 2}, {0x7FFFFFFF, 0x7FFFFFFF}, {0x80000000, 0}, {0xFFFFFFFF, 0x7FFFFFFF}, {0x100000005, 5}};
  for (const auto& [counter, id] : cases) EXPECT_EQ(wire::request_id_from_counter(counter), id) << counter;

  wire::RequestIds ids;
  EXPECT_EQ(ids.next(), 1);
  EXPECT_EQ(ids.next(), 2);
  ids.reset();
  EXPECT_EQ(ids.next(), 1);
}

// Ids taken from several threads at once are all distinct.
TEST(StraveWire, RequestIdsAreDistinctAcrossThreads) {
  wire::RequestIds ids;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::int32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(ids.next());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::int32_t> all;
  for (const auto& v : taken) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

}  // namespace strave_wire_test
