#pragma once
// The latch a streaming session's dispatcher waits on before its first
// drain, and the hold a starter keeps on it.
//
// A start publishes its session before its caller has looked at its abort
// flag for the last time (a Python start looks once more after the call
// returns, with the interpreter lock held): the dispatcher drains nothing
// until that look has passed, so a start that raises has delivered nothing.
// Settling is lock-free, so the hold can be opened with the interpreter
// lock held and no core lock taken.

#include <atomic>
#include <memory>
#include <utility>

namespace vantrel::client {

// One-shot flag between the starter and its dispatcher. Released, the
// dispatcher drains; abandoned (a teardown came first), it goes home without
// a drain. The first settling wins.
class ReadyLatch {
 public:
  void release() noexcept { settle(State::Released); }
  void abandon() noexcept { settle(State::Abandoned); }
  // Blocks until settled: true once released, false once abandoned.
  bool wait() noexcept {
    state_.wait(State::Pending);
    return state_.load() == State::Released;
  }

 private:
  enum class State : int { Pending, Released, Abandoned };
  void settle(State s) noexcept {
    State pending = State::Pending;
    if (state_.compare_exchange_strong(pending, s)) state_.notify_all();
  }
  std::atomic<State> state_{State::Pending};
};

// A published session's delivery, held shut by its starter until the
// start's last look has passed. Opening it lets the dispatcher drain; a
// teardown of the session abandons the latch first (an undo dismisses the
// delivery), after which opening does nothing. Dropped unopened, it opens,
// so that a session left live is never left undrained.
class HeldDelivery {
 public:
  HeldDelivery() = default;
  explicit HeldDelivery(std::shared_ptr<ReadyLatch> latch) noexcept : latch_(std::move(latch)) {}
  HeldDelivery(HeldDelivery&& other) noexcept : latch_(std::move(other.latch_)) {}
  HeldDelivery& operator=(HeldDelivery&& other) noexcept {
    if (this != &other) {
      open();
      latch_ = std::move(other.latch_);
    }
    return *this;
  }
  HeldDelivery(const HeldDelivery&) = delete;
  HeldDelivery& operator=(const HeldDelivery&) = delete;
  ~HeldDelivery() { open(); }

  void open() noexcept {
    if (latch_) std::exchange(latch_, nullptr)->release();
  }

 private:
  std::shared_ptr<ReadyLatch> latch_;
};

}  // namespace vantrel::client
