#include "strave/io_loop/subscriptions.hpp"

#include <algorithm>
#include <limits>

#include "observability/log.hpp"

namespace vantrel::strave::io_loop {

namespace {

constexpr std::string_view kSubscriptionsTarget = "vantrel::strave::io_loop";

bool same_key(const ActiveSubscription& e, SubscriptionKind kind, const Contract& contract) noexcept {
  return e.kind == kind && e.contract == contract;
}
bool same_key(const ActiveFullSubscription& e, SubscriptionKind kind, SecType sec_type) noexcept {
  return e.kind == kind && e.sec_type == sec_type;
}

template <class Entry, class Key>
void release_first(std::vector<Entry>& list, SubscriptionKind kind, const Key& key) noexcept {
  const auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return same_key(e, kind, key); });
  if (it == list.end()) return;
  if (it->count <= 1) {
    list.erase(it);  // erase keeps the order of the others
  } else {
    --it->count;
  }
}

template <class Entry, class Key>
void add_first(std::vector<Entry>& list, SubscriptionKind kind, const Key& key) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return same_key(e, kind, key); });
  if (it != list.end()) {
    if (it->count != std::numeric_limits<std::uint32_t>::max()) ++it->count;
    return;
  }
  list.push_back(Entry{kind, key, 1, next_active_gen()});
}

void evict_stale(std::unordered_map<std::int32_t, PendingSubEntry>& map, Instant now) {
  std::erase_if(map, [now](const auto& kv) { return now - kv.second.sent_at >= PENDING_STALE_AFTER; });
}

template <class List, class Key>
std::expected<void, error::Error> track(PendingSubscribes& pending, List& list, SubscriptionKind kind, const Key& key,
                                        PendingIdentity identity, std::int32_t request_id, events::IoCommand command,
                                        const SendCommand& send, Instant now) {
  std::lock_guard pending_lock(pending.mutex);
  {
    std::lock_guard list_lock(list.mutex);
    add_first(list.entries, kind, key);
  }
  evict_stale(pending.map, now);
  pending.map.insert_or_assign(request_id, PendingSubEntry{std::move(identity), now});
  auto sent = send(std::move(command));
  if (!sent) {
    pending.map.erase(request_id);
    std::lock_guard list_lock(list.mutex);
    release_first(list.entries, kind, key);
    return std::unexpected(std::move(sent.error()));
  }
  return {};
}

template <class List, class Key>
std::expected<void, error::Error> untrack(PendingSubscribes& pending, List& list, SubscriptionKind kind,
                                          const Key& key, const PendingIdentity& identity, events::IoCommand command,
                                          const SendCommand& send) {
  std::lock_guard pending_lock(pending.mutex);
  auto sent = send(std::move(command));
  if (!sent) return std::unexpected(std::move(sent.error()));
  {
    std::lock_guard list_lock(list.mutex);
    std::erase_if(list.entries, [&](const auto& e) { return same_key(e, kind, key); });
  }
  evict_pending_for_identity(pending.map, identity);
  return {};
}

}  // namespace

std::uint64_t next_active_gen() noexcept { return NEXT_ACTIVE_GEN.fetch_add(1); }

void add_hold(std::vector<ActiveSubscription>& list, SubscriptionKind kind, const Contract& contract) {
  add_first(list, kind, contract);
}
void add_hold(std::vector<ActiveFullSubscription>& list, SubscriptionKind kind, SecType sec_type) {
  add_first(list, kind, sec_type);
}

void release_hold(std::vector<ActiveSubscription>& list, SubscriptionKind kind, const Contract& contract) noexcept {
  release_first(list, kind, contract);
}
void release_hold(std::vector<ActiveFullSubscription>& list, SubscriptionKind kind, SecType sec_type) noexcept {
  release_first(list, kind, sec_type);
}

void dec_active(ContractSubscriptions& list, SubscriptionKind kind, const Contract& contract) {
  std::lock_guard lock(list.mutex);
  release_first(list.entries, kind, contract);
}
void dec_active(FullSubscriptions& list, SubscriptionKind kind, SecType sec_type) {
  std::lock_guard lock(list.mutex);
  release_first(list.entries, kind, sec_type);
}

std::expected<void, error::Error> track_inflight_subscribe(PendingSubscribes& pending, ContractSubscriptions& list,
                                                           SubscriptionKind kind, const Contract& contract,
                                                           std::int32_t request_id, events::IoCommand command,
                                                           const SendCommand& send, Instant now) {
  return track(pending, list, kind, contract, PendingIdentity::per_contract(kind, contract), request_id,
               std::move(command), send, now);
}

std::expected<void, error::Error> track_inflight_subscribe(PendingSubscribes& pending, FullSubscriptions& list,
                                                           SubscriptionKind kind, SecType sec_type,
                                                           std::int32_t request_id, events::IoCommand command,
                                                           const SendCommand& send, Instant now) {
  return track(pending, list, kind, sec_type, PendingIdentity::full_stream(kind, sec_type), request_id,
               std::move(command), send, now);
}

std::expected<void, error::Error> send_then_untrack_on_unsubscribe(PendingSubscribes& pending,
                                                                   ContractSubscriptions& list, SubscriptionKind kind,
                                                                   const Contract& contract,
                                                                   events::IoCommand command,
                                                                   const SendCommand& send) {
  return untrack(pending, list, kind, contract, PendingIdentity::per_contract(kind, contract), std::move(command),
                 send);
}

std::expected<void, error::Error> send_then_untrack_on_unsubscribe(PendingSubscribes& pending, FullSubscriptions& list,
                                                                   SubscriptionKind kind, SecType sec_type,
                                                                   events::IoCommand command,
                                                                   const SendCommand& send) {
  return untrack(pending, list, kind, sec_type, PendingIdentity::full_stream(kind, sec_type), std::move(command),
                 send);
}

std::size_t evict_pending_for_identity(std::unordered_map<std::int32_t, PendingSubEntry>& pending,
                                       const PendingIdentity& identity) {
  return std::erase_if(pending, [&](const auto& kv) { return kv.second.identity == identity; });
}

ReqAnswer apply_req_response(PendingSubscribes& pending, ContractSubscriptions& contracts, FullSubscriptions& full,
                             std::int32_t request_id, StreamResponseType result) {
  {
    std::lock_guard pending_lock(pending.mutex);
    const auto it = pending.map.find(request_id);
    if (it == pending.map.end()) return ReqAnswer::Unknown;
    PendingSubEntry entry = std::move(it->second);
    pending.map.erase(it);
    if (result == StreamResponseType::Subscribed) return ReqAnswer::Confirmed;
    if (const auto* pc = std::get_if<PendingIdentity::PerContract>(&entry.identity.value)) {
      dec_active(contracts, pc->kind, pc->contract);
    } else {
      const auto& fs = std::get<PendingIdentity::FullStream>(entry.identity.value);
      dec_active(full, fs.kind, fs.sec_type);
    }
  }
  using observability::log::field;
  VANTREL_WARN(kSubscriptionsTarget, "stream subscription rejected and dropped; it will not be replayed on reconnect",
               field("req_id", request_id), field("result", zelko::types::enums::to_string(result)));
  return ReqAnswer::Dropped;
}

}  // namespace vantrel::strave::io_loop
