#pragma once
// The bookkeeping of a session's active subscriptions and of the subscribes
// still waiting for the server's answer.
//
// A subscription entry counts the subscribe calls that hold it; its
// generation tells a replay after a reconnect whether the entry it copied is
// still the same instance. The pending map remembers which subscription each
// unanswered request id belongs to, so that a rejection can release the hold
// the subscribe took.
//
// Lock order: the pending lock first, then at most one subscription list at
// a time. The subscribe path holds the pending lock across changing the list
// and queueing its command; the reconnect snapshot relies on that to tell the
// commands it covers from later ones.
//
// Never log while holding one of these locks: the functions here collect what
// to log and log after unlocking.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "error.hpp"
#include "strave/events.hpp"
#include "strave/protocol/contract.hpp"
#include "strave/protocol/subscription.hpp"
#include "zelko/types/enums.hpp"

namespace vantrel::strave::io_loop {

using Instant = std::chrono::steady_clock::time_point;
using protocol::contract::Contract;
using protocol::subscription::SubscriptionKind;
using zelko::types::enums::SecType;
using zelko::types::enums::StreamResponseType;

// Source of subscription generations, process-wide; the first one handed out
// is 1.
inline std::atomic<std::uint64_t> NEXT_ACTIVE_GEN{1};
std::uint64_t next_active_gen() noexcept;

// How long a subscribe may wait for its answer before the next subscribe
// forgets it.
inline constexpr std::chrono::seconds PENDING_STALE_AFTER{300};

// One per-contract subscription.
struct ActiveSubscription {
  SubscriptionKind kind;
  Contract contract;
  std::uint32_t count = 1;
  std::uint64_t generation = 0;
};

// One full-stream subscription (kind Trade or OpenInterest).
struct ActiveFullSubscription {
  SubscriptionKind kind;
  SecType sec_type;
  std::uint32_t count = 1;
  std::uint64_t generation = 0;
};

// A list of subscriptions in insertion order, under its own lock.
template <class Entry>
struct SubscriptionList {
  mutable std::mutex mutex;
  std::vector<Entry> entries;

  std::vector<Entry> snapshot() const {
    std::lock_guard lock(mutex);
    return entries;
  }
};
using ContractSubscriptions = SubscriptionList<ActiveSubscription>;
using FullSubscriptions = SubscriptionList<ActiveFullSubscription>;

// What an unanswered subscribe was for.
struct PendingIdentity {
  struct PerContract {
    SubscriptionKind kind;
    Contract contract;
    friend bool operator==(const PerContract&, const PerContract&) = default;
  };
  struct FullStream {
    SubscriptionKind kind;
    SecType sec_type;
    friend bool operator==(const FullStream&, const FullStream&) = default;
  };
  std::variant<PerContract, FullStream> value;

  static PendingIdentity per_contract(SubscriptionKind kind, Contract contract) {
    return PendingIdentity{PerContract{kind, std::move(contract)}};
  }
  static PendingIdentity full_stream(SubscriptionKind kind, SecType sec_type) {
    return PendingIdentity{FullStream{kind, sec_type}};
  }
  friend bool operator==(const PendingIdentity&, const PendingIdentity&) = default;
};

struct PendingSubEntry {
  PendingIdentity identity;
  Instant sent_at;
};

// Request id -> the subscribe it answers, under its own lock.
struct PendingSubscribes {
  mutable std::mutex mutex;
  std::unordered_map<std::int32_t, PendingSubEntry> map;

  std::size_t size() const {
    std::lock_guard lock(mutex);
    return map.size();
  }
};

// The client's non-blocking send: queues the command or reports why it
// could not (a full channel, an I/O thread that has ended).
using SendCommand = std::function<std::expected<void, error::Error>(events::IoCommand)>;

// --- holds (callers hold the list's lock) -------------------------------------

// Adds a hold on (kind, key): the existing entry's count goes up by one, or a
// new entry with count 1 and a new generation is appended.
void add_hold(std::vector<ActiveSubscription>& list, SubscriptionKind kind, const Contract& contract);
void add_hold(std::vector<ActiveFullSubscription>& list, SubscriptionKind kind, SecType sec_type);

// Releases one hold on the first entry with this kind and key; the entry goes
// when its last hold does. Nothing when there is none.
void release_hold(std::vector<ActiveSubscription>& list, SubscriptionKind kind, const Contract& contract) noexcept;
void release_hold(std::vector<ActiveFullSubscription>& list, SubscriptionKind kind, SecType sec_type) noexcept;

// dec_active: release_hold under the list's lock.
void dec_active(ContractSubscriptions& list, SubscriptionKind kind, const Contract& contract);
void dec_active(FullSubscriptions& list, SubscriptionKind kind, SecType sec_type);

// --- the subscribing and unsubscribing threads ----------------------------------

// Records a subscribe and queues its command, all under the pending lock:
// the hold, the removal of pending entries sent PENDING_STALE_AFTER or more
// before `now`, the pending entry for `request_id`, then the send. A failed
// send undoes the hold and the pending entry (stale entries stay removed) and
// returns the send's error.
std::expected<void, error::Error> track_inflight_subscribe(PendingSubscribes& pending, ContractSubscriptions& list,
                                                           SubscriptionKind kind, const Contract& contract,
                                                           std::int32_t request_id, events::IoCommand command,
                                                           const SendCommand& send,
                                                           Instant now = std::chrono::steady_clock::now());
std::expected<void, error::Error> track_inflight_subscribe(PendingSubscribes& pending, FullSubscriptions& list,
                                                           SubscriptionKind kind, SecType sec_type,
                                                           std::int32_t request_id, events::IoCommand command,
                                                           const SendCommand& send,
                                                           Instant now = std::chrono::steady_clock::now());

// Queues an unsubscribe and, once it is queued, drops the entry whatever its
// count and every pending subscribe for it (so a late answer cannot touch
// the lists). A failed send changes nothing.
std::expected<void, error::Error> send_then_untrack_on_unsubscribe(PendingSubscribes& pending,
                                                                   ContractSubscriptions& list, SubscriptionKind kind,
                                                                   const Contract& contract,
                                                                   events::IoCommand command,
                                                                   const SendCommand& send);
std::expected<void, error::Error> send_then_untrack_on_unsubscribe(PendingSubscribes& pending, FullSubscriptions& list,
                                                                   SubscriptionKind kind, SecType sec_type,
                                                                   events::IoCommand command,
                                                                   const SendCommand& send);

// Removes every pending entry of this identity (caller holds the pending
// lock). Returns how many went.
std::size_t evict_pending_for_identity(std::unordered_map<std::int32_t, PendingSubEntry>& pending,
                                       const PendingIdentity& identity);

// --- the I/O thread -------------------------------------------------------------

enum class ReqAnswer : std::uint8_t {
  Unknown,    // no pending subscribe had this id
  Confirmed,  // result Subscribed
  Dropped,    // any other result: the subscribe's hold was released
};

// The server's answer to a subscribe: forgets the pending entry and, for a
// rejection, releases the hold the subscribe took (so it is not replayed)
// and warns after unlocking.
ReqAnswer apply_req_response(PendingSubscribes& pending, ContractSubscriptions& contracts, FullSubscriptions& full,
                             std::int32_t request_id, StreamResponseType result);

}  // namespace vantrel::strave::io_loop
