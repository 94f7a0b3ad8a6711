#pragma once
// AsyncMutex: mutual exclusion for coroutines, first come first served.
// Follows the conventions documented in runtime/semaphore.hpp (completion
// signature void(std::error_code, Guard), default token asio::use_awaitable,
// cancellation surfaces as asio::error::operation_aborted, completion on the
// waiter's own executor).

#include <asio/use_awaitable.hpp>

#include <optional>
#include <utility>

#include "runtime/detail/wait_queue.hpp"

namespace vantrel::runtime {

// Ownership of an AsyncMutex; unlocks when destroyed or released.
class MutexGuard {
 public:
  MutexGuard() noexcept = default;
  MutexGuard(detail::Adopt, detail::CountQueue& queue, unsigned kind) noexcept : hold_(detail::adopt, queue, kind) {}

  explicit operator bool() const noexcept { return hold_.held(); }
  void unlock() noexcept { hold_.reset(); }
  // Lets go of the hold without giving the lock back, the mutex untouched:
  // in a forked child, whose copy of the mutex and of its waiters is the
  // parent's.
  void leave() noexcept { hold_.forget(); }

 private:
  detail::Hold<detail::CountQueue> hold_;
};

class AsyncMutex {
 public:
  AsyncMutex() : queue_(detail::CountPolicy{1}) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Completion signature: void(std::error_code, MutexGuard).
  template <typename Token = asio::use_awaitable_t<>>
  auto lock(Token&& token = Token{}) {
    return detail::async_wait<MutexGuard>(queue_, 0, std::forward<Token>(token));
  }

  // The lock now, or nullopt when it is held or somebody is already waiting.
  std::optional<MutexGuard> try_lock() noexcept {
    if (!queue_.try_take(0)) return std::nullopt;
    return MutexGuard(detail::adopt, queue_, 0);
  }

  // A snapshot.
  bool is_locked() const {
    return queue_.inspect([](const detail::CountPolicy& p) { return p.available == 0; });
  }

 private:
  detail::CountQueue queue_;
};

}  // namespace vantrel::runtime
