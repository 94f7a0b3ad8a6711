#include "strave/protocol/subscription.hpp"

#include <fmt/format.h>

namespace vantrel::strave::protocol::subscription {

StreamMsgType Subscription::subscribe_code() const noexcept {
  if (const auto* p = per_contract()) return subscription::subscribe_code(p->kind);
  if (const auto* f = full_stream()) return subscription::subscribe_code(f->kind);
  return StreamMsgType::Quote;  // unreachable: a variant of two copyable structs is never valueless
}

StreamMsgType Subscription::unsubscribe_code() const noexcept {
  if (const auto* p = per_contract()) return subscription::unsubscribe_code(p->kind);
  if (const auto* f = full_stream()) return subscription::unsubscribe_code(f->kind);
  return StreamMsgType::RemoveQuote;  // unreachable, as above
}

bool publishes(const Subscription& s) noexcept {
  if (const auto* p = s.per_contract()) return publishes(p->kind, p->contract.sec_type);
  if (const auto* f = s.full_stream()) return publishes(f->kind, f->sec_type);
  return false;
}

std::string debug(SubscriptionKind kind, const contract::Contract& c) {
  return fmt::format("({}, {})", to_string(kind), c.debug());
}

}  // namespace vantrel::strave::protocol::subscription
