#pragma once
// What the streaming client refuses before it touches the network: settings
// outside the ranges its threads are built for, and subscriptions the feed
// would accept and then never serve (the server stays silent about those, so
// the refusal is the only signal a caller would get).

#include <cstdint>
#include <expected>

#include "config/config.hpp"
#include "error.hpp"
#include "strave/protocol/contract.hpp"
#include "strave/protocol/subscription.hpp"

namespace vantrel::strave::client_checks {

using protocol::contract::Contract;
using protocol::subscription::FullSubscriptionKind;
using protocol::subscription::SubscriptionKind;
using zelko::types::enums::SecType;

inline constexpr std::size_t kMaxRootBytes = 16;

// The ring size, then each range in a fixed order; the first failure.
std::expected<void, error::Error> check_build_settings(const config::strave::StreamingConfig& settings);

// A per-contract subscribe: the kind against the contract's security type,
// then the root. An unsubscribe checks the root only.
std::expected<void, error::Error> check_contract_subscription(SubscriptionKind kind, const Contract& contract,
                                                              bool unsubscribe);

// A full-stream subscribe or unsubscribe.
std::expected<void, error::Error> check_full_subscription(FullSubscriptionKind kind, SecType sec_type,
                                                          bool unsubscribe);

}  // namespace vantrel::strave::client_checks
