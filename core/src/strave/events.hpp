#pragma once
// The events of a streaming session: decoded ticks (StreamData) and session,
// server and protocol signals (StreamControl), handed to a consumer as a
// StreamEvent. Events are immutable once built; the contract they carry is
// shared read-only between the decoder's map, the ring and every consumer,
// so copying an event copies a pointer, not the contract (the events the
// decoder makes borrow it: strave/contract_ref.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "strave/contract_ref.hpp"
#include "strave/protocol/contract.hpp"
#include "zelko/types/enums.hpp"

namespace vantrel::strave::events {

using ContractPtr = ContractRef;
using zelko::types::enums::RemoveReason;
using zelko::types::enums::StreamResponseType;

// The variants of StreamData and StreamControl are defined outside them so
// that they are complete types (default member initializers included) by
// the time the variants are instantiated.
namespace data {
struct Quote {
  std::int32_t ms_of_day = 0;
  std::int32_t bid_size = 0;
  std::int32_t bid_exchange = 0;
  double bid = 0.0;
  std::int32_t bid_condition = 0;
  std::int32_t ask_size = 0;
  std::int32_t ask_exchange = 0;
  double ask = 0.0;
  std::int32_t ask_condition = 0;
  std::int32_t date = 0;
  std::uint64_t received_at_ns = 0;
  ContractPtr contract;
};
struct Trade {
  std::int32_t ms_of_day = 0;
  std::int32_t sequence = 0;
  std::int32_t condition = 0;
  std::int32_t size = 0;
  std::int32_t exchange = 0;
  double price = 0.0;
  std::int32_t date = 0;
  std::uint64_t received_at_ns = 0;
  ContractPtr contract;
};
struct OpenInterest {
  std::int32_t ms_of_day = 0;
  std::int32_t open_interest = 0;
  std::int32_t date = 0;
  std::uint64_t received_at_ns = 0;
  ContractPtr contract;
};
struct Ohlcvc {
  std::int32_t ms_of_day = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  std::int64_t volume = 0;  // the wire's 32 bits read unsigned: 0..4294967295
  std::int64_t count = 0;   // likewise
  std::int32_t date = 0;
  std::uint64_t received_at_ns = 0;
  ContractPtr contract;
};
struct MarketValue {
  std::int32_t ms_of_day = 0;
  double market_bid = 0.0;
  double market_ask = 0.0;
  double market_price = 0.0;
  std::int32_t date = 0;
  std::uint64_t received_at_ns = 0;
  ContractPtr contract;
};
struct IndexMarketValue {
  std::int32_t ms_of_day = 0;
  double market_price = 0.0;
  std::int32_t date = 0;
  std::uint64_t received_at_ns = 0;
  ContractPtr contract;
};
}  // namespace data

// A decoded tick. Every variant carries, after its own fields, the Eastern
// date (YYYYMMDD), the local receive stamp (ns since the Unix epoch, 0 when
// the wall clock was before it) and the contract. Prices are already
// converted from fixed point; sizes, codes and sequence numbers are the
// wire's values unchanged.
struct StreamData {
  using Quote = data::Quote;
  using Trade = data::Trade;
  using OpenInterest = data::OpenInterest;
  using Ohlcvc = data::Ohlcvc;
  using MarketValue = data::MarketValue;
  using IndexMarketValue = data::IndexMarketValue;

  std::variant<Quote, Trade, OpenInterest, Ohlcvc, MarketValue, IndexMarketValue> value;

  // "quote", "trade", "open_interest", "ohlcvc", "market_value",
  // "index_market_value".
  std::string_view kind_name() const noexcept;
  std::int32_t ms_of_day() const noexcept;
  std::int32_t date() const noexcept;
  std::uint64_t received_at_ns() const noexcept;
  const ContractPtr& contract() const noexcept;
};

namespace control {
struct LoginSuccess {
  std::string permissions;
};
struct ContractAssigned {
  std::int32_t id = 0;
  ContractPtr contract;
};
struct ReqResponse {
  std::int32_t req_id = 0;
  StreamResponseType result = StreamResponseType::Subscribed;
};
struct MarketOpen {};
struct MarketClose {};
struct ServerError {
  std::string message;
};
struct Disconnected {
  RemoveReason reason = RemoveReason::Unspecified;
};
struct Reconnecting {
  RemoveReason reason = RemoveReason::Unspecified;
  std::uint32_t attempt = 0;  // 1-based
  std::uint64_t delay_ms = 0;
};
struct Reconnected {};
struct ReconnectsExhausted {
  RemoveReason reason = RemoveReason::Unspecified;
  std::uint32_t attempts = 0;
};
struct ParseError {
  std::string message;
};
struct UnknownFrame {
  std::uint8_t code = 0;
  std::vector<std::uint8_t> payload;
};
struct Connected {};
struct Ping {
  std::vector<std::uint8_t> payload;
};
// The server's acknowledgement of its own reconnect; not the client's
// Reconnected.
struct ReconnectedServer {};
struct Restart {};
}  // namespace control

// A session, server or protocol signal.
struct StreamControl {
  using LoginSuccess = control::LoginSuccess;
  using ContractAssigned = control::ContractAssigned;
  using ReqResponse = control::ReqResponse;
  using MarketOpen = control::MarketOpen;
  using MarketClose = control::MarketClose;
  using ServerError = control::ServerError;
  using Disconnected = control::Disconnected;
  using Reconnecting = control::Reconnecting;
  using Reconnected = control::Reconnected;
  using ReconnectsExhausted = control::ReconnectsExhausted;
  using ParseError = control::ParseError;
  using UnknownFrame = control::UnknownFrame;
  using Connected = control::Connected;
  using Ping = control::Ping;
  using ReconnectedServer = control::ReconnectedServer;
  using Restart = control::Restart;

  std::variant<LoginSuccess, ContractAssigned, ReqResponse, MarketOpen, MarketClose, ServerError, Disconnected,
               Reconnecting, Reconnected, ReconnectsExhausted, ParseError, UnknownFrame, Connected, Ping,
               ReconnectedServer, Restart>
      value;

  // The variant's name ("LoginSuccess", ...).
  std::string_view name() const noexcept;
};

// What a consumer receives.
struct StreamEvent {
  std::variant<StreamData, StreamControl> value;

  const StreamData* data() const noexcept { return std::get_if<StreamData>(&value); }
  const StreamControl* control() const noexcept { return std::get_if<StreamControl>(&value); }
};

// The decoder's result and the ring's element. The variant index (0 Data,
// 1 Control, 2 Unparseable) is the ring slot's tag. Unparseable marks a tick
// frame that failed to decode (already counted): it is published but never
// delivered.
struct StraveEventInternal {
  struct Unparseable {};
  std::variant<StreamData, StreamControl, Unparseable> value;

  static constexpr std::size_t DATA_TAG = 0;
  static constexpr std::size_t CONTROL_TAG = 1;
  static constexpr std::size_t UNPARSEABLE_TAG = 2;

  const StreamData* data() const noexcept { return std::get_if<StreamData>(&value); }
  const StreamControl* control() const noexcept { return std::get_if<StreamControl>(&value); }
  bool unparseable() const noexcept { return std::holds_alternative<Unparseable>(value); }

  // The event a consumer gets, or nothing for Unparseable.
  std::optional<StreamEvent> to_event() const&;
  std::optional<StreamEvent> to_event() &&;
};

// A request to the I/O thread, the only thread that writes the socket of a
// logged-in session: one frame to write, or the end of the session (the I/O
// thread writes STOP and exits).
struct IoCommand {
  struct WriteFrame {
    std::uint8_t code = 0;
    std::vector<std::uint8_t> payload;
  };
  struct Shutdown {};
  std::variant<WriteFrame, Shutdown> value;

  static IoCommand write_frame(std::uint8_t code, std::vector<std::uint8_t> payload) {
    return IoCommand{WriteFrame{code, std::move(payload)}};
  }
  static IoCommand shutdown() noexcept { return IoCommand{Shutdown{}}; }
};

}  // namespace vantrel::strave::events
