#pragma once
// How far one long call has got: a count the call's own work advances (the
// bytes of a flat-file download, the bands of a split request) and a caller
// on another thread reads while it waits.
//
// Guarantees:
// - Lock-free, and never calls anything: the work only adds or raises, the
//   reader only loads.
// - `done` never decreases. `total` is unknown (kUnknown) until the work
//   learns it, and may be learned late or corrected once (a header that
//   arrives with the first bytes, a plan made after the call began).
// - A read is a snapshot of each figure, not of both at once; it never
//   shows `done` above `total` (the total is then at least `done`).
// - A call that ends well has set `total` to `done` by then.
//
// A call given no counter (a null pointer) does no counting at all.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

namespace vantrel::util::progress {

enum class Unit : std::uint8_t { Bytes, Bands };

inline constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

class Counter {
 public:
  explicit Counter(Unit unit) noexcept : unit_(unit) {}
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // Any number of writers.
  void add(std::uint64_t n) noexcept { done_.fetch_add(n, std::memory_order_relaxed); }
  // One writer at a time: `done` becomes `n` unless it is already beyond.
  void raise_to(std::uint64_t n) noexcept {
    if (n > done_.load(std::memory_order_relaxed)) done_.store(n, std::memory_order_relaxed);
  }
  void set_total(std::uint64_t total) noexcept { total_.store(total, std::memory_order_relaxed); }
  // The work is complete: what was done is the whole of it.
  void finish() noexcept { total_.store(done_.load(std::memory_order_relaxed), std::memory_order_relaxed); }

  struct Snapshot {
    std::uint64_t done = 0;
    std::uint64_t total = kUnknown;
    Unit unit = Unit::Bytes;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  Snapshot read() const noexcept {
    Snapshot s;
    s.total = total_.load(std::memory_order_relaxed);
    s.done = done_.load(std::memory_order_relaxed);
    if (s.total != kUnknown) s.total = std::max(s.total, s.done);
    s.unit = unit_;
    return s;
  }

 private:
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> total_{kUnknown};
  const Unit unit_;
};

// Shared by the call's work and its reader, which may outlive each other (a
// dropped awaitable's work runs on to its end).
using CounterPtr = std::shared_ptr<Counter>;

}  // namespace vantrel::util::progress
