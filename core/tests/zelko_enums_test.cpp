#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "zelko/types/enums.hpp"

namespace zelko_enums_test {

namespace e = vantrel::zelko::types::enums;

namespace {

template <class Code>
struct Named {
  Code code;
  std::string_view name;
};

// The wire code tables, written out independently of the header.
constexpr Named<std::int32_t> SEC_TYPES[] = {
    {-1, "Unknown"}, {0, "Stock"}, {1, "Option"}, {2, "Index"}, {3, "Rate"}};

constexpr Named<std::uint8_t> STREAM_MSG_TYPES[] = {
    {0, "Credentials"},  {1, "SessionToken"}, {2, "Info"},         {3, "Metadata"},
    {4, "Connected"},    {10, "Ping"},        {11, "Error"},       {12, "Disconnected"},
    {13, "Reconnected"}, {20, "Contract"},    {21, "Quote"},       {22, "Trade"},
    {23, "OpenInterest"}, {24, "Ohlcvc"},     {25, "MarketValue"}, {30, "Start"},
    {31, "Restart"},     {32, "Stop"},        {40, "ReqResponse"}, {51, "RemoveQuote"},
    {52, "RemoveTrade"}, {53, "RemoveOpenInterest"}, {54, "RemoveMarketValue"},
};

constexpr Named<std::uint8_t> STREAM_RESPONSE_TYPES[] = {
    {0, "Subscribed"}, {1, "Error"}, {2, "MaxStreamsReached"}, {3, "InvalidPerms"}};

constexpr Named<std::int16_t> REMOVE_REASONS[] = {
    {-1, "Unspecified"},
    {0, "InvalidCredentials"},
    {1, "InvalidLoginValues"},
    {2, "InvalidLoginSize"},
    {3, "GeneralValidationError"},
    {4, "TimedOut"},
    {5, "ClientForcedDisconnect"},
    {6, "AccountAlreadyConnected"},
    {7, "SessionTokenExpired"},
    {8, "InvalidSessionToken"},
    {9, "FreeAccount"},
    {12, "TooManyRequests"},
    {13, "NoStartDate"},
    {14, "LoginTimedOut"},
    {15, "ServerRestarting"},
    {16, "SessionTokenNotFound"},
    {17, "ServerUserDoesNotExist"},
    {18, "InvalidCredentialsNullUser"},
};

// Each listed code maps to the member of that code and name; every other
// code in [lo, hi] maps to nothing.
template <class E, class Code, std::size_t N, class FromCode>
void check_codes(const Named<Code> (&table)[N], FromCode from_code, std::int64_t lo, std::int64_t hi) {
  static_assert(std::is_same_v<std::underlying_type_t<E>, Code>);
  for (const auto& row : table) {
    const std::optional<E> v = from_code(row.code);
    ASSERT_TRUE(v.has_value()) << row.name;
    EXPECT_EQ(static_cast<Code>(*v), row.code);
    EXPECT_EQ(e::to_string(*v), row.name);
  }
  std::size_t members = 0;
  for (std::int64_t c = lo; c <= hi; ++c) {
    if (from_code(static_cast<Code>(c)).has_value()) ++members;
  }
  EXPECT_EQ(members, N);
}

}  // namespace

TEST(Enums, SecType) {
  check_codes<e::SecType>(SEC_TYPES, e::sec_type_from_code, -100'000, 100'000);
  EXPECT_FALSE(e::sec_type_from_code(std::numeric_limits<std::int32_t>::min()).has_value());
  EXPECT_FALSE(e::sec_type_from_code(std::numeric_limits<std::int32_t>::max()).has_value());
  EXPECT_EQ(e::ALL_SEC_TYPES.size(), std::size(SEC_TYPES));
}

TEST(Enums, StreamMsgType) {
  check_codes<e::StreamMsgType>(STREAM_MSG_TYPES, e::stream_msg_type_from_code, 0, 255);
  EXPECT_EQ(e::ALL_STREAM_MSG_TYPES.size(), std::size(STREAM_MSG_TYPES));
}

TEST(Enums, StreamResponseType) {
  check_codes<e::StreamResponseType>(STREAM_RESPONSE_TYPES, e::stream_response_type_from_code, 0, 255);
  EXPECT_EQ(e::ALL_STREAM_RESPONSE_TYPES.size(), std::size(STREAM_RESPONSE_TYPES));
}

TEST(Enums, RemoveReason) {
  check_codes<e::RemoveReason>(REMOVE_REASONS, e::remove_reason_from_code, -32768, 32767);
  EXPECT_FALSE(e::remove_reason_from_code(10).has_value());
  EXPECT_FALSE(e::remove_reason_from_code(11).has_value());
  EXPECT_EQ(e::ALL_REMOVE_REASONS.size(), std::size(REMOVE_REASONS));
}

}  // namespace zelko_enums_test
