#pragma once
// Contract id -> contract, as the server assigned them on one connection:
// the I/O thread's decoder looks one up per tick and alone touches the map.
//
// - The server numbers its contracts from 0 up, so an id below DENSE_IDS is
//   looked up by index; only a larger one (or a negative one) by hash.
// - Lookups hand out borrowed references (strave/contract_ref.hpp). A
//   contract the map drops (an id assigned again, a reset) is kept until the
//   ring can hold no event naming it: until `capacity` more events have been
//   published after it left (collect). The ring keeps the map's storage
//   (storage()) as long as its slots, so an event published before the I/O
//   thread ended still finds its contract.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "strave/contract_ref.hpp"

namespace vantrel::strave::decode {

class ContractMap {
 public:
  using Contract = protocol::contract::Contract;
  using ContractRef = events::ContractRef;
  static constexpr std::int32_t DENSE_IDS = 1 << 16;

  ContractMap() : store_(std::make_shared<Store>()) {}
  ContractMap(const ContractMap&) = delete;
  ContractMap& operator=(const ContractMap&) = delete;

  // Assigns `contract` to `id`; the contract `id` had is retired.
  void assign(std::int32_t id, std::shared_ptr<const Contract> contract) {
    auto node = std::make_unique<const std::shared_ptr<const Contract>>(std::move(contract));
    ContractRef ref = ContractRef::borrow(*node);
    auto [it, fresh] = store_->live.try_emplace(id);
    if (!fresh) retire(std::move(it->second));
    it->second = std::move(node);
    if (id >= 0 && id < DENSE_IDS) {
      const auto at = static_cast<std::size_t>(id);
      if (at >= dense_.size()) dense_.resize(at + 1);
      dense_[at] = std::move(ref);
    } else {
      sparse_.insert_or_assign(id, std::move(ref));
    }
  }

  // A borrowed reference to the contract of `id`, or null.
  [[gnu::always_inline]] const ContractRef* find(std::int32_t id) const noexcept {
    if (id >= 0 && id < DENSE_IDS) {
      const auto at = static_cast<std::size_t>(id);
      return at < dense_.size() && dense_[at] ? &dense_[at] : nullptr;
    }
    const auto it = sparse_.find(id);
    return it == sparse_.end() ? nullptr : &it->second;
  }
  bool contains(std::int32_t id) const noexcept { return find(id) != nullptr; }
  // The contract of `id`; std::out_of_range when it has none.
  const ContractRef& at(std::int32_t id) const {
    if (const ContractRef* ref = find(id)) return *ref;
    throw std::out_of_range("no contract for this id");
  }
  std::size_t size() const noexcept { return store_->live.size(); }
  bool empty() const noexcept { return store_->live.empty(); }

  // `f(id, const ContractRef&)` for every assignment, in no order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [id, node] : store_->live) f(id, *find(id));
  }

  // Forgets every assignment; the contracts are retired.
  void clear() noexcept {
    for (auto& [id, node] : store_->live) retire(std::move(node));
    store_->live.clear();
    dense_.clear();
    sparse_.clear();
  }

  // The ring position of the next event to be published: a contract retired
  // now may be named by events up to the one before it.
  void set_position(std::int64_t next) noexcept { position_ = next; }
  bool has_retired() const noexcept { return !store_->retired.empty(); }
  // Frees the retired contracts that no slot of a ring of `capacity` slots
  // can hold any more, `next` being the position of the next publish.
  void collect(std::int64_t next, std::uint64_t capacity) noexcept {
    auto& retired = store_->retired;
    while (!retired.empty()) {
      // One publish more than the ring holds: a slack for a position set
      // after the last event that borrowed rather than before it.
      const std::uint64_t since = static_cast<std::uint64_t>(next) - static_cast<std::uint64_t>(retired.front().first);
      if (since <= capacity) return;
      retired.pop_front();
    }
  }

  // What a ring keeps alive for the events that borrow from this map.
  std::shared_ptr<const void> storage() const noexcept { return store_; }

 private:
  using Node = std::unique_ptr<const std::shared_ptr<const Contract>>;
  struct Store {
    std::unordered_map<std::int32_t, Node> live;
    std::deque<std::pair<std::int64_t, Node>> retired;  // in retirement order
  };

  void retire(Node node) noexcept {
    if (!node) return;
    try {
      store_->retired.emplace_back(position_, std::move(node));
    } catch (...) {
      // Out of memory: the contract is kept for the session rather than freed
      // under an event that may still name it.
      (void)node.release();
    }
  }

  std::shared_ptr<Store> store_;
  std::vector<ContractRef> dense_;  // borrowed, by id below DENSE_IDS
  std::unordered_map<std::int32_t, ContractRef> sparse_;
  std::int64_t position_ = 0;
};

}  // namespace vantrel::strave::decode
