#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "strave/protocol/contract.hpp"
#include "zelko/types/enums.hpp"

namespace vantrel::strave::protocol::subscription {

using zelko::types::enums::SecType;
using zelko::types::enums::StreamMsgType;

// The per-contract data kinds of a streaming subscription.
enum class SubscriptionKind : std::uint8_t { Quote = 0, Trade = 1, OpenInterest = 2, MarketValue = 3 };

// The kinds that can be taken for a whole security type at once.
enum class FullSubscriptionKind : std::uint8_t { Trades = 0, OpenInterest = 1 };

constexpr std::string_view to_string(SubscriptionKind k) noexcept {
  switch (k) {
    case SubscriptionKind::Quote: return "Quote";
    case SubscriptionKind::Trade: return "Trade";
    case SubscriptionKind::OpenInterest: return "OpenInterest";
    case SubscriptionKind::MarketValue: return "MarketValue";
  }
  return "Quote";
}

constexpr std::string_view to_string(FullSubscriptionKind k) noexcept {
  switch (k) {
    case FullSubscriptionKind::Trades: return "Trades";
    case FullSubscriptionKind::OpenInterest: return "OpenInterest";
  }
  return "Trades";
}

// The message types that ask the server to start and to stop a kind; the
// value of each is its wire code.
constexpr StreamMsgType subscribe_code(SubscriptionKind k) noexcept {
  switch (k) {
    case SubscriptionKind::Quote: return StreamMsgType::Quote;
    case SubscriptionKind::Trade: return StreamMsgType::Trade;
    case SubscriptionKind::OpenInterest: return StreamMsgType::OpenInterest;
    case SubscriptionKind::MarketValue: return StreamMsgType::MarketValue;
  }
  return StreamMsgType::Quote;
}

constexpr StreamMsgType unsubscribe_code(SubscriptionKind k) noexcept {
  switch (k) {
    case SubscriptionKind::Quote: return StreamMsgType::RemoveQuote;
    case SubscriptionKind::Trade: return StreamMsgType::RemoveTrade;
    case SubscriptionKind::OpenInterest: return StreamMsgType::RemoveOpenInterest;
    case SubscriptionKind::MarketValue: return StreamMsgType::RemoveMarketValue;
  }
  return StreamMsgType::RemoveQuote;
}

constexpr StreamMsgType subscribe_code(FullSubscriptionKind k) noexcept {
  return k == FullSubscriptionKind::Trades ? StreamMsgType::Trade : StreamMsgType::OpenInterest;
}

constexpr StreamMsgType unsubscribe_code(FullSubscriptionKind k) noexcept {
  return k == FullSubscriptionKind::Trades ? StreamMsgType::RemoveTrade : StreamMsgType::RemoveOpenInterest;
}

// What the feed publishes. The server accepts a subscription it will never
// feed and then stays silent, so the client refuses those up front.
constexpr bool publishes(SubscriptionKind k, SecType t) noexcept {
  const bool known = t == SecType::Stock || t == SecType::Option || t == SecType::Index || t == SecType::Rate;
  if (!known) return false;
  switch (k) {
    case SubscriptionKind::Quote: return t != SecType::Index;
    case SubscriptionKind::Trade: return true;
    case SubscriptionKind::OpenInterest: return t == SecType::Option;
    case SubscriptionKind::MarketValue: return true;
  }
  return false;
}

constexpr bool publishes(FullSubscriptionKind k, SecType t) noexcept {
  switch (k) {
    case FullSubscriptionKind::Trades: return t == SecType::Stock || t == SecType::Option;
    case FullSubscriptionKind::OpenInterest: return t == SecType::Option;
  }
  return false;
}

// One subscription: a kind for one contract, or a kind for every contract of
// a security type.
struct Subscription {
  struct PerContract {
    SubscriptionKind kind;
    contract::Contract contract;
    friend bool operator==(const PerContract&, const PerContract&) = default;
  };
  struct Full {
    FullSubscriptionKind kind;
    SecType sec_type;
    friend bool operator==(const Full&, const Full&) = default;
  };
  std::variant<PerContract, Full> value;

  static Subscription contract(SubscriptionKind kind, contract::Contract c) {
    return Subscription{PerContract{kind, std::move(c)}};
  }
  static Subscription full(FullSubscriptionKind kind, SecType sec_type) {
    return Subscription{Full{kind, sec_type}};
  }

  const PerContract* per_contract() const noexcept { return std::get_if<PerContract>(&value); }
  const Full* full_stream() const noexcept { return std::get_if<Full>(&value); }

  StreamMsgType subscribe_code() const noexcept;
  StreamMsgType unsubscribe_code() const noexcept;

  friend bool operator==(const Subscription&, const Subscription&) = default;
};

// Whether the feed publishes this subscription's kind for its security type.
bool publishes(const Subscription& s) noexcept;

// "(Quote, Contract { symbol: ... })": how a failed (kind, contract) pair is
// shown in diagnostics.
std::string debug(SubscriptionKind kind, const contract::Contract& c);

}  // namespace vantrel::strave::protocol::subscription
