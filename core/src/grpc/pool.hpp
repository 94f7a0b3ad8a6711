#pragma once
// The pool of market-data channels: least in-flight selection from a
// rotating start, lock-free.
//
// Guarantees:
// - next() never waits, never fails and takes no lock; it may be called from
//   any thread on the same pool or its clones.
// - Exactly one increment remains on the returned channel, owned by the
//   returned guard.
// - Equally loaded channels take turns: the search starts at a cursor that
//   advances by one per call, from a random start.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "grpc/channel.hpp"
#include "grpc/in_flight.hpp"
#include "error.hpp"

namespace vantrel::grpc::pool {

struct PoolInner {
  std::vector<std::shared_ptr<channel::Channel>> channels;  // never empty, never changes
  std::atomic<std::size_t> cursor{0};
};

class ChannelPool {
 public:
  // Requires at least one channel; an empty list is a programming error,
  // refused with an internal Config error "ChannelPool must hold at least one
  // Channel". The cursor starts at a uniformly random index.
  static std::expected<ChannelPool, error::Error> from_channels(std::vector<channel::Channel> channels);
  // The same with the cursor's start given (tests).
  static std::expected<ChannelPool, error::Error> from_channels_with_cursor(std::vector<channel::Channel> channels,
                                                                            std::size_t cursor);

  struct Pick {
    const channel::Channel& channel;  // valid while the pool lives
    std::size_t index;
    InFlightGuard guard;
  };
  Pick next() const;

  std::size_t size() const noexcept { return inner_->channels.size(); }
  const channel::Channel& channel(std::size_t i) const { return *inner_->channels.at(i); }
  std::size_t cursor() const noexcept { return inner_->cursor.load(std::memory_order_relaxed); }

 private:
  explicit ChannelPool(std::shared_ptr<PoolInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<PoolInner> inner_;
};

namespace detail {

// The selection over bare counters, with a hook that runs between the scan
// and the claim of each attempt (tests use it to play a racing request).
// `load(i)` yields channel i's counter.
template <typename LoadOf, typename Hook>
std::size_t select_least_loaded(std::size_t n, LoadOf&& load, std::atomic<std::size_t>& cursor,
                                Hook&& between_scan_and_claim) {
  const std::size_t c = cursor.fetch_add(1, std::memory_order_relaxed);
  if (n == 1) {
    load(0).fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  const std::size_t start = c % n;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::size_t best = start;
    std::size_t best_load = load(start).load(std::memory_order_relaxed);
    for (std::size_t k = 1; k < n; ++k) {
      const std::size_t i = (start + k) % n;
      const std::size_t current = load(i).load(std::memory_order_relaxed);
      if (current < best_load) {
        best = i;
        best_load = current;
      }
    }
    between_scan_and_claim(best, attempt);
    const std::size_t previous = load(best).fetch_add(1, std::memory_order_acq_rel);
    if (previous <= best_load) return best;
    load(best).fetch_sub(1, std::memory_order_release);
  }
  load(start).fetch_add(1, std::memory_order_relaxed);
  return start;
}

}  // namespace detail

}  // namespace vantrel::grpc::pool
