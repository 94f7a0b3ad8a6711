#pragma once
// One claim on a channel's shared in-flight counter.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace vantrel::grpc::pool {

using InFlightCounter = std::atomic<std::size_t>;

// Holds one increment of a channel's `in_flight` counter and gives it back
// (relaxed atomic subtract) when destroyed. Move-only; may be released on any
// thread. The counter lives as long as any guard on it.
class InFlightGuard {
 public:
  InFlightGuard() noexcept = default;
  // Adopts an increment that the caller has already made.
  static InFlightGuard adopt(std::shared_ptr<InFlightCounter> counter) noexcept {
    InFlightGuard g;
    g.counter_ = std::move(counter);
    return g;
  }
  // Increments (relaxed) and holds the claim.
  static InFlightGuard claim(std::shared_ptr<InFlightCounter> counter) noexcept {
    counter->fetch_add(1, std::memory_order_relaxed);
    return adopt(std::move(counter));
  }

  InFlightGuard(InFlightGuard&& o) noexcept : counter_(std::move(o.counter_)) {}
  InFlightGuard& operator=(InFlightGuard&& o) noexcept {
    if (this != &o) {
      release();
      counter_ = std::move(o.counter_);
    }
    return *this;
  }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() { release(); }

  explicit operator bool() const noexcept { return counter_ != nullptr; }
  void release() noexcept {
    if (counter_) {
      counter_->fetch_sub(1, std::memory_order_relaxed);
      counter_.reset();
    }
  }

 private:
  std::shared_ptr<InFlightCounter> counter_;
};

}  // namespace vantrel::grpc::pool
