#pragma once
// Small enumerations of the streaming protocol. Each variant's value is its
// wire code; the text form (log fields, messages) is the variant's name.
// A code read from the wire becomes a variant only through the *_from_code
// functions, which refuse every code that is not a member.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace vantrel::zelko::types::enums {

enum class SecType : std::int32_t { Unknown = -1, Stock = 0, Option = 1, Index = 2, Rate = 3 };

enum class StreamMsgType : std::uint8_t {
  Credentials = 0,
  SessionToken = 1,
  Info = 2,
  Metadata = 3,
  Connected = 4,
  Ping = 10,
  Error = 11,
  Disconnected = 12,
  Reconnected = 13,
  Contract = 20,
  Quote = 21,
  Trade = 22,
  OpenInterest = 23,
  Ohlcvc = 24,
  MarketValue = 25,
  Start = 30,
  Restart = 31,
  Stop = 32,
  ReqResponse = 40,
  RemoveQuote = 51,
  RemoveTrade = 52,
  RemoveOpenInterest = 53,
  RemoveMarketValue = 54,
};

enum class StreamResponseType : std::uint8_t {
  Subscribed = 0,
  Error = 1,
  MaxStreamsReached = 2,
  InvalidPerms = 3,
};

// Codes 10 and 11 are not assigned.
enum class RemoveReason : std::int16_t {
  Unspecified = -1,
  InvalidCredentials = 0,
  InvalidLoginValues = 1,
  InvalidLoginSize = 2,
  GeneralValidationError = 3,
  TimedOut = 4,
  ClientForcedDisconnect = 5,
  AccountAlreadyConnected = 6,
  SessionTokenExpired = 7,
  InvalidSessionToken = 8,
  FreeAccount = 9,
  TooManyRequests = 12,
  NoStartDate = 13,
  LoginTimedOut = 14,
  ServerRestarting = 15,
  SessionTokenNotFound = 16,
  ServerUserDoesNotExist = 17,
  InvalidCredentialsNullUser = 18,
};

// Every member, in code order.
inline constexpr std::array ALL_SEC_TYPES = {SecType::Unknown, SecType::Stock, SecType::Option,
                                             SecType::Index, SecType::Rate};

inline constexpr std::array ALL_STREAM_MSG_TYPES = {
    StreamMsgType::Credentials,  StreamMsgType::SessionToken,       StreamMsgType::Info,
    StreamMsgType::Metadata,     StreamMsgType::Connected,          StreamMsgType::Ping,
    StreamMsgType::Error,        StreamMsgType::Disconnected,       StreamMsgType::Reconnected,
    StreamMsgType::Contract,     StreamMsgType::Quote,              StreamMsgType::Trade,
    StreamMsgType::OpenInterest, StreamMsgType::Ohlcvc,             StreamMsgType::MarketValue,
    StreamMsgType::Start,        StreamMsgType::Restart,            StreamMsgType::Stop,
    StreamMsgType::ReqResponse,  StreamMsgType::RemoveQuote,        StreamMsgType::RemoveTrade,
    StreamMsgType::RemoveOpenInterest, StreamMsgType::RemoveMarketValue,
};

inline constexpr std::array ALL_STREAM_RESPONSE_TYPES = {
    StreamResponseType::Subscribed, StreamResponseType::Error, StreamResponseType::MaxStreamsReached,
    StreamResponseType::InvalidPerms};

inline constexpr std::array ALL_REMOVE_REASONS = {
    RemoveReason::Unspecified,          RemoveReason::InvalidCredentials,
    RemoveReason::InvalidLoginValues,   RemoveReason::InvalidLoginSize,
    RemoveReason::GeneralValidationError, RemoveReason::TimedOut,
    RemoveReason::ClientForcedDisconnect, RemoveReason::AccountAlreadyConnected,
    RemoveReason::SessionTokenExpired,  RemoveReason::InvalidSessionToken,
    RemoveReason::FreeAccount,          RemoveReason::TooManyRequests,
    RemoveReason::NoStartDate,          RemoveReason::LoginTimedOut,
    RemoveReason::ServerRestarting,     RemoveReason::SessionTokenNotFound,
    RemoveReason::ServerUserDoesNotExist, RemoveReason::InvalidCredentialsNullUser,
};

// The variant's name; an empty text for a value that is not a member (only
// reachable through a cast, never through *_from_code).
constexpr std::string_view to_string(SecType v) noexcept {
  switch (v) {
    case SecType::Unknown: return "Unknown";
    case SecType::Stock: return "Stock";
    case SecType::Option: return "Option";
    case SecType::Index: return "Index";
    case SecType::Rate: return "Rate";
  }
  return {};
}

constexpr std::string_view to_string(StreamMsgType v) noexcept {
  switch (v) {
    case StreamMsgType::Credentials: return "Credentials";
    case StreamMsgType::SessionToken: return "SessionToken";
    case StreamMsgType::Info: return "Info";
    case StreamMsgType::Metadata: return "Metadata";
    case StreamMsgType::Connected: return "Connected";
    case StreamMsgType::Ping: return "Ping";
    case StreamMsgType::Error: return "Error";
    case StreamMsgType::Disconnected: return "Disconnected";
    case StreamMsgType::Reconnected: return "Reconnected";
    case StreamMsgType::Contract: return "Contract";
    case StreamMsgType::Quote: return "Quote";
    case StreamMsgType::Trade: return "Trade";
    case StreamMsgType::OpenInterest: return "OpenInterest";
    case StreamMsgType::Ohlcvc: return "Ohlcvc";
    case StreamMsgType::MarketValue: return "MarketValue";
    case StreamMsgType::Start: return "Start";
    case StreamMsgType::Restart: return "Restart";
    case StreamMsgType::Stop: return "Stop";
    case StreamMsgType::ReqResponse: return "ReqResponse";
    case StreamMsgType::RemoveQuote: return "RemoveQuote";
    case StreamMsgType::RemoveTrade: return "RemoveTrade";
    case StreamMsgType::RemoveOpenInterest: return "RemoveOpenInterest";
    case StreamMsgType::RemoveMarketValue: return "RemoveMarketValue";
  }
  return {};
}

constexpr std::string_view to_string(StreamResponseType v) noexcept {
  switch (v) {
    case StreamResponseType::Subscribed: return "Subscribed";
    case StreamResponseType::Error: return "Error";
    case StreamResponseType::MaxStreamsReached: return "MaxStreamsReached";
    case StreamResponseType::InvalidPerms: return "InvalidPerms";
  }
  return {};
}

constexpr std::string_view to_string(RemoveReason v) noexcept {
  switch (v) {
    case RemoveReason::Unspecified: return "Unspecified";
    case RemoveReason::InvalidCredentials: return "InvalidCredentials";
    case RemoveReason::InvalidLoginValues: return "InvalidLoginValues";
    case RemoveReason::InvalidLoginSize: return "InvalidLoginSize";
    case RemoveReason::GeneralValidationError: return "GeneralValidationError";
    case RemoveReason::TimedOut: return "TimedOut";
    case RemoveReason::ClientForcedDisconnect: return "ClientForcedDisconnect";
    case RemoveReason::AccountAlreadyConnected: return "AccountAlreadyConnected";
    case RemoveReason::SessionTokenExpired: return "SessionTokenExpired";
    case RemoveReason::InvalidSessionToken: return "InvalidSessionToken";
    case RemoveReason::FreeAccount: return "FreeAccount";
    case RemoveReason::TooManyRequests: return "TooManyRequests";
    case RemoveReason::NoStartDate: return "NoStartDate";
    case RemoveReason::LoginTimedOut: return "LoginTimedOut";
    case RemoveReason::ServerRestarting: return "ServerRestarting";
    case RemoveReason::SessionTokenNotFound: return "SessionTokenNotFound";
    case RemoveReason::ServerUserDoesNotExist: return "ServerUserDoesNotExist";
    case RemoveReason::InvalidCredentialsNullUser: return "InvalidCredentialsNullUser";
  }
  return {};
}

namespace detail {

template <class E, std::size_t N>
constexpr std::optional<E> member_with_code(const std::array<E, N>& members,
                                            std::underlying_type_t<E> code) noexcept {
  for (E m : members) {
    if (static_cast<std::underlying_type_t<E>>(m) == code) return m;
  }
  return std::nullopt;
}

// The member of each one-byte code, by code: the frame code of every frame
// read is looked up, and a table answers in one load.
template <class E, std::size_t N>
constexpr std::array<std::optional<E>, 256> members_by_byte_code(const std::array<E, N>& members) noexcept {
  static_assert(sizeof(E) == 1);
  std::array<std::optional<E>, 256> table{};
  for (unsigned code = 0; code < 256; ++code) {
    table[code] = member_with_code(members, static_cast<std::underlying_type_t<E>>(code));
  }
  return table;
}

inline constexpr auto STREAM_MSG_TYPE_BY_CODE = members_by_byte_code(ALL_STREAM_MSG_TYPES);

}  // namespace detail

// The member whose wire code is `code`, or nothing.
constexpr std::optional<SecType> sec_type_from_code(std::int32_t code) noexcept {
  return detail::member_with_code(ALL_SEC_TYPES, code);
}
constexpr std::optional<StreamMsgType> stream_msg_type_from_code(std::uint8_t code) noexcept {
  return detail::STREAM_MSG_TYPE_BY_CODE[code];
}
constexpr std::optional<StreamResponseType> stream_response_type_from_code(std::uint8_t code) noexcept {
  return detail::member_with_code(ALL_STREAM_RESPONSE_TYPES, code);
}
constexpr std::optional<RemoveReason> remove_reason_from_code(std::int16_t code) noexcept {
  return detail::member_with_code(ALL_REMOVE_REASONS, code);
}

}  // namespace vantrel::zelko::types::enums
