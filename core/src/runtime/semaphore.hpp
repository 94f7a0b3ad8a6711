#pragma once
// AsyncSemaphore: a counting semaphore for coroutines, first come first served.
//
// Conventions shared by every awaitable primitive of this runtime (semaphore,
// mutex, rw-lock):
// - Waiting operations are Asio asynchronous operations with the completion
//   signature void(std::error_code, Guard). The default token is
//   asio::use_awaitable, so `co_await sem.acquire()` yields the guard and
//   throws asio::system_error(asio::error::operation_aborted) when the wait is
//   cancelled; `co_await sem.acquire(asio::experimental::as_tuple(asio::use_awaitable))`
//   yields the error code instead. Any Asio token works (callbacks, deferred).
// - Grants are first come, first served. try_* never jumps ahead of a queued
//   waiter.
// - The completion is always posted to the handler's associated executor (for
//   a coroutine: its own executor), never run inline on the releasing thread.
// - Cancellation through the handler's cancellation slot (a losing branch of
//   an awaitable `||`, a cancellation_signal, ...) withdraws a queued wait; the
//   count is unchanged and the next waiter is served. A grant that raced ahead
//   of the cancellation is delivered with its guard, which gives the grant back
//   when it is destroyed.
// - Guards are move-only RAII values; releasing wakes the next waiter on the
//   waiter's own executor. A guard may be released on any thread.
// - The primitive must outlive its guards and pending waits, including
//   completions still queued on an executor: a guard inside an unrun
//   completion is given back when that completion is destroyed.

#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <optional>
#include <utility>

#include "runtime/detail/wait_queue.hpp"

namespace vantrel::runtime {

// One permit of an AsyncSemaphore; returns it when destroyed or released.
class SemaphorePermit {
 public:
  SemaphorePermit() noexcept = default;
  SemaphorePermit(detail::Adopt, detail::CountQueue& queue, unsigned kind) noexcept
      : hold_(detail::adopt, queue, kind) {}

  // True while this value holds a permit.
  explicit operator bool() const noexcept { return hold_.held(); }
  // Returns the permit now (no-op when empty).
  void release() noexcept { hold_.reset(); }
  // Drops the permit without returning it: the semaphore's capacity shrinks by one.
  void forget() noexcept { hold_.forget(); }

 private:
  detail::Hold<detail::CountQueue> hold_;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : queue_(detail::CountPolicy{permits}) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit. Completion signature: void(std::error_code, SemaphorePermit).
  template <typename Token = asio::use_awaitable_t<>>
  auto acquire(Token&& token = Token{}) {
    return detail::async_wait<SemaphorePermit>(queue_, 0, std::forward<Token>(token));
  }

  // A permit now, or nullopt when none is free or somebody is already waiting.
  std::optional<SemaphorePermit> try_acquire() noexcept {
    if (!queue_.try_take(0)) return std::nullopt;
    return SemaphorePermit(detail::adopt, queue_, 0);
  }

  // Adds permits (e.g. to give back ones that were forgotten); wakes waiters.
  void add_permits(std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) queue_.give_back(0);
  }

  // Permits free right now (a snapshot).
  std::size_t available() const {
    return queue_.inspect([](const detail::CountPolicy& p) { return p.available; });
  }
  // Waits queued right now (a snapshot).
  std::size_t waiting() const { return queue_.queued(); }

 private:
  detail::CountQueue queue_;
};

}  // namespace vantrel::runtime
