#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel::strave::protocol::subscription {

// The per-contract data kinds of a streaming subscription.
enum class SubscriptionKind : std::uint8_t { Quote = 0, Trade = 1, OpenInterest = 2, MarketValue = 3 };

constexpr std::string_view to_string(SubscriptionKind k) noexcept {
  switch (k) {
    case SubscriptionKind::Quote: return "Quote";
    case SubscriptionKind::Trade: return "Trade";
    case SubscriptionKind::OpenInterest: return "OpenInterest";
    case SubscriptionKind::MarketValue: return "MarketValue";
  }
  return "Quote";
}

}  // namespace vantrel::strave::protocol::subscription
