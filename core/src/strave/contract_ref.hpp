#pragma once
// The contract a streaming event names, as the event holds it.
//
// The I/O thread publishes millions of events a second, each naming one of a
// few hundred contracts. Counting a shared owner per event would make every
// publish and every reuse of a ring slot an atomic read-modify-write on a
// count the consumer's thread reads beside the contract. So the events the
// decoder makes borrow their contract from the session's contract map
// (strave/contract_map.hpp), which keeps every contract an event in the ring
// may still name: a borrowed reference costs nothing to make, move or drop.
//
// Copying a reference always yields a shared owner, so an event copied out of
// the ring (by a handler, a test) may outlive the ring and the session. Only
// the decoder borrows; everything else builds references from shared
// pointers.

#include <cstddef>
#include <memory>
#include <utility>

#include "strave/protocol/contract.hpp"

namespace vantrel::strave::events {

class ContractRef {
 public:
  using Contract = protocol::contract::Contract;

  ContractRef() noexcept = default;
  ContractRef(std::nullptr_t) noexcept {}  // NOLINT: as a null shared pointer converts
  ContractRef(std::shared_ptr<const Contract> owned) noexcept  // NOLINT: events are built from shared pointers
      : ptr_(owned.get()), owned_(std::move(owned)) {}

  // A reference that borrows `entry`, which must outlive it and every move of
  // it (never a copy: a copy shares `entry`'s ownership).
  static ContractRef borrow(const std::shared_ptr<const Contract>& entry) noexcept {
    ContractRef r;
    r.ptr_ = entry.get();
    if (r.ptr_ != nullptr) r.entry_ = &entry;
    return r;
  }

  // Another reference to the same contract: borrowed from the same entry
  // when this one borrows, else a shared owner.
  ContractRef lend() const { return entry_ != nullptr ? borrow(*entry_) : ContractRef(*this); }
  // Makes this reference what `source.lend()` gives, in place.
  void assign_lent(const ContractRef& source) noexcept {
    ptr_ = source.ptr_;
    if (source.entry_ != nullptr) {
      entry_ = source.entry_;
      owned_.reset();
    } else {
      entry_ = nullptr;
      owned_ = source.owned_;
    }
  }

  ContractRef(const ContractRef& other) : ptr_(other.ptr_), owned_(other.shared()) {}
  ContractRef& operator=(const ContractRef& other) {
    if (this != &other) {
      owned_ = other.shared();
      ptr_ = other.ptr_;
      entry_ = nullptr;
    }
    return *this;
  }
  ContractRef(ContractRef&& other) noexcept
      : ptr_(std::exchange(other.ptr_, nullptr)),
        entry_(std::exchange(other.entry_, nullptr)),
        owned_(std::move(other.owned_)) {}
  ContractRef& operator=(ContractRef&& other) noexcept {
    if (this != &other) {
      ptr_ = std::exchange(other.ptr_, nullptr);
      entry_ = std::exchange(other.entry_, nullptr);
      owned_ = std::move(other.owned_);
    }
    return *this;
  }
  ~ContractRef() = default;

  const Contract* get() const noexcept { return ptr_; }
  const Contract& operator*() const noexcept { return *ptr_; }
  const Contract* operator->() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  // A shared owner of the contract (null for a null reference).
  std::shared_ptr<const Contract> shared() const { return entry_ != nullptr ? *entry_ : owned_; }
  // Whether this reference borrows (it then counts no owner).
  bool borrowed() const noexcept { return entry_ != nullptr; }

  friend bool operator==(const ContractRef& a, std::nullptr_t) noexcept { return a.ptr_ == nullptr; }

 private:
  const Contract* ptr_ = nullptr;
  // Set exactly when the reference borrows; then owned_ is empty.
  const std::shared_ptr<const Contract>* entry_ = nullptr;
  std::shared_ptr<const Contract> owned_;
};

}  // namespace vantrel::strave::events
