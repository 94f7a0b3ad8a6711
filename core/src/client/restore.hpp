#pragma once
// Re-subscribing a stopped session's subscriptions on a new one, paced so a
// large set does not flood the server. Failures are collected, not fatal:
// what could be restored stays subscribed.

#include <cstdint>
#include <expected>
#include <functional>
#include <utility>
#include <vector>

#include "error.hpp"
#include "strave/io_loop/reconnect.hpp"
#include "strave/protocol/contract.hpp"
#include "strave/protocol/subscription.hpp"

namespace vantrel::client {

using strave::protocol::contract::Contract;
using strave::protocol::subscription::Subscription;
using strave::protocol::subscription::SubscriptionKind;
using zelko::types::enums::SecType;

using ContractSubscriptions = std::vector<std::pair<SubscriptionKind, Contract>>;
using FullSubscriptions = std::vector<std::pair<SubscriptionKind, SecType>>;
using SubscribeFn = std::function<std::expected<void, error::Error>(const Subscription&)>;

// Subscribes every per-contract entry, then every full-stream entry (Trade
// as Trades, OpenInterest as OpenInterest; other kinds are skipped with a
// warning and not counted as failed), each in list order. After every
// `burst` entries (0 counts as 1) it pauses 0.8 to 1.2 times `pace_ms`,
// unless that is 0. Returns the subscriptions that failed, in order.
std::vector<Subscription> restore_subscriptions(const ContractSubscriptions& per_contract,
                                                const FullSubscriptions& full, std::uint64_t pace_ms,
                                                std::uint32_t burst, const SubscribeFn& subscribe,
                                                const strave::io_loop::RandomDuration& random =
                                                    strave::io_loop::default_random(),
                                                const strave::io_loop::Sleep& sleep = strave::io_loop::default_sleep());

// The PartialReconnect error of a restore's failures. The error holds
// (kind, contract) pairs; a full-stream failure is kept as its kind with a
// contract naming only the security type.
error::Error partial_reconnect(const std::vector<Subscription>& failed);

}  // namespace vantrel::client
