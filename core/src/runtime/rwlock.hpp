#pragma once
// AsyncRwLock: a reader-writer lock for coroutines, first come first served.
// Follows the conventions documented in runtime/semaphore.hpp.
//
// Ordering: requests are served in arrival order. Consecutive readers at the
// head of the queue are granted together; a queued writer holds back every
// reader that arrives after it (no writer starvation), and readers queued
// behind a writer are granted together once it unlocks.

#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <optional>
#include <utility>

#include "runtime/detail/wait_queue.hpp"

namespace vantrel::runtime {

namespace detail {
struct RwPolicy {
  static constexpr unsigned kRead = 0;
  static constexpr unsigned kWrite = 1;

  std::size_t readers = 0;
  bool writer = false;

  bool try_take(unsigned kind) noexcept {
    if (writer) return false;
    if (kind == kRead) {
      ++readers;
      return true;
    }
    if (readers != 0) return false;
    writer = true;
    return true;
  }
  void give_back(unsigned kind) noexcept {
    if (kind == kRead) {
      --readers;
    } else {
      writer = false;
    }
  }
};
using RwQueue = WaitQueue<RwPolicy>;
}  // namespace detail

// Shared ownership of an AsyncRwLock; unlocks when destroyed or released.
class ReadGuard {
 public:
  ReadGuard() noexcept = default;
  ReadGuard(detail::Adopt, detail::RwQueue& queue, unsigned kind) noexcept : hold_(detail::adopt, queue, kind) {}

  explicit operator bool() const noexcept { return hold_.held(); }
  void unlock() noexcept { hold_.reset(); }

 private:
  detail::Hold<detail::RwQueue> hold_;
};

// Exclusive ownership of an AsyncRwLock; unlocks when destroyed or released.
class WriteGuard {
 public:
  WriteGuard() noexcept = default;
  WriteGuard(detail::Adopt, detail::RwQueue& queue, unsigned kind) noexcept : hold_(detail::adopt, queue, kind) {}

  explicit operator bool() const noexcept { return hold_.held(); }
  void unlock() noexcept { hold_.reset(); }

 private:
  detail::Hold<detail::RwQueue> hold_;
};

class AsyncRwLock {
 public:
  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Waits for shared access. Completion signature: void(std::error_code, ReadGuard).
  template <typename Token = asio::use_awaitable_t<>>
  auto read(Token&& token = Token{}) {
    return detail::async_wait<ReadGuard>(queue_, detail::RwPolicy::kRead, std::forward<Token>(token));
  }

  // Waits for exclusive access. Completion signature: void(std::error_code, WriteGuard).
  template <typename Token = asio::use_awaitable_t<>>
  auto write(Token&& token = Token{}) {
    return detail::async_wait<WriteGuard>(queue_, detail::RwPolicy::kWrite, std::forward<Token>(token));
  }

  // Shared access now, or nullopt when a writer holds it or anyone is queued.
  std::optional<ReadGuard> try_read() noexcept {
    if (!queue_.try_take(detail::RwPolicy::kRead)) return std::nullopt;
    return ReadGuard(detail::adopt, queue_, detail::RwPolicy::kRead);
  }

  // Exclusive access now, or nullopt when it is held or anyone is queued.
  std::optional<WriteGuard> try_write() noexcept {
    if (!queue_.try_take(detail::RwPolicy::kWrite)) return std::nullopt;
    return WriteGuard(detail::adopt, queue_, detail::RwPolicy::kWrite);
  }

  // Snapshots.
  std::size_t readers() const {
    return queue_.inspect([](const detail::RwPolicy& p) { return p.readers; });
  }
  bool write_locked() const {
    return queue_.inspect([](const detail::RwPolicy& p) { return p.writer; });
  }

 private:
  detail::RwQueue queue_;
};

}  // namespace vantrel::runtime
