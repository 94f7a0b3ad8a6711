#pragma once
// TaskLocal<T>: a value that belongs to one asynchronous task, the way a
// thread-local value belongs to a thread.
//
// A task is one co_spawned chain of coroutines (Asio's "awaitable thread").
// Guarantees:
// - The value follows the task, not the thread: whichever worker resumes the
//   task, every coroutine it awaits sees the value.
// - A task spawned from inside a scope is a task of its own and does not
//   inherit the value (co_spawn, and so each branch of an awaitable `||` or
//   `&&` written by a caller). The runtime's own combinators, which run one
//   logical operation as a branch task (with_deadline), carry every value
//   into it: see carry_task_locals.
// - scope() puts the previous value (or its absence) back when the scoped
//   operation returns, throws, or is dropped together with its task.
// - Reading and scoping take a short internal lock and never wait; nothing is
//   logged under it.
//
// The values live in storage that is never destroyed, so a task still
// running on a runtime thread during process exit reads them safely.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/fork.hpp"

namespace vantrel::runtime {

namespace detail {

// Asio keeps the running task in a protected member of the coroutine frame;
// a member pointer taken through a derived class reads it without copying
// Asio's internals.
template <typename Executor>
struct TaskFrameAccess : asio::detail::awaitable_frame_base<Executor> {
  static constexpr auto attached_thread = &TaskFrameAccess::attached_thread_;
};

// Every TaskLocal's storage, so that a combinator can carry a task's values
// into the branch task it spawns. Entries are never removed: the storage
// they point to is never destroyed either.
class CarrierRegistry {
 public:
  using Wrap = std::function<asio::awaitable<void>(asio::awaitable<void>)>;
  // Reads the calling task's value of one TaskLocal; empty when it has none.
  using Capture = std::function<Wrap(const void* task)>;

  static CarrierRegistry& instance() {
    static CarrierRegistry* r = [] {
      auto* made = new CarrierRegistry;
      // The captures stay; the lock may have been held by a thread of a
      // forked child's parent.
      util::fork::renew_in_child(made->mu_);
      return made;
    }();
    return *r;
  }
  void add(Capture capture) {
    std::lock_guard lock(mu_);
    captures_.push_back(std::move(capture));
  }
  std::vector<Capture> all() const {
    std::lock_guard lock(mu_);
    return captures_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Capture> captures_;
};

}  // namespace detail

// The identity of the task running the calling coroutine: the address of the
// task's bottom frame, stable while the task lives and distinct from every
// other live task's.
inline asio::awaitable<const void*> current_task() {
  using Executor = asio::any_io_executor;
  const void* id = nullptr;
  // Asio runs this after suspending the caller and resumes it at once, on
  // the same thread, since the task is not handed anywhere.
  auto peek = [&id](asio::detail::awaitable_frame_base<Executor>* frame) {
    asio::detail::awaitable_thread<Executor>* task = frame->*detail::TaskFrameAccess<Executor>::attached_thread;
    id = task->entry_point();
    return task;
  };
  co_await peek;
  co_return id;
}

template <typename T>
class TaskLocal {
 public:
  TaskLocal() {
    Storage* storage = storage_;
    detail::CarrierRegistry::instance().add([storage](const void* task) -> detail::CarrierRegistry::Wrap {
      std::optional<T> value = storage->find(task);
      if (!value) return {};
      return [storage, value = std::move(*value)](asio::awaitable<void> op) mutable {
        return scope_in(*storage, std::move(value), std::move(op));
      };
    });
  }
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // The calling task's value, or nullopt outside every scope.
  asio::awaitable<std::optional<T>> get() const {
    auto which = current_task();
    const void* task = co_await std::move(which);
    co_return storage_->find(task);
  }

  // Tasks that hold a value now (for tests: a scope left by any path leaves
  // nothing behind).
  std::size_t live_entries() const {
    std::lock_guard lock(storage_->mu);
    return storage_->values.size();
  }

  // Runs `op` with the calling task's value set to `value`.
  template <typename R>
  asio::awaitable<R> scope(T value, asio::awaitable<R> op) const {
    return scope_in(*storage_, std::move(value), std::move(op));
  }

 private:
  struct Storage {
    std::mutex mu;
    std::unordered_map<const void*, T> values;

    // A copy of the task's value, taken under the lock.
    std::optional<T> find(const void* task) {
      std::lock_guard lock(mu);
      auto it = values.find(task);
      if (it == values.end()) return std::nullopt;
      return it->second;
    }
  };

  struct Restore {
    Storage& s;
    const void* task;
    std::optional<T> previous;
    Restore(Storage& storage, const void* t, std::optional<T> p) : s(storage), task(t), previous(std::move(p)) {}
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;
    ~Restore() {
      // The task's entry exists (the scope set it), so neither path allocates.
      std::lock_guard lock(s.mu);
      if (previous) {
        s.values.insert_or_assign(task, std::move(*previous));
      } else {
        s.values.erase(task);
      }
    }
  };

  template <typename R>
  static asio::awaitable<R> scope_in(Storage& storage, T value, asio::awaitable<R> op) {
    auto which = current_task();
    const void* task = co_await std::move(which);
    Restore restore{storage, task, std::nullopt};
    {
      std::lock_guard lock(storage.mu);
      auto it = storage.values.find(task);
      if (it != storage.values.end()) restore.previous = std::move(it->second);
      storage.values.insert_or_assign(task, std::move(value));
    }
    if constexpr (std::is_void_v<R>) {
      co_await std::move(op);
    } else {
      co_return co_await std::move(op);
    }
  }

  // Reachable for ever, never destroyed. A forked child starts it empty:
  // the values are of the parent's tasks, and a thread of the parent may
  // have held the lock.
  Storage* const storage_ = [] {
    auto* made = new Storage;
    util::fork::renew_in_child(made->mu);
    util::fork::renew_in_child(made->values);
    return made;
  }();
};

// For a combinator that runs part of the calling task's own operation as a
// branch task: call this in the calling task; it returns `op` wrapped so that
// it runs with every task-local value the calling task has now.
inline asio::awaitable<asio::awaitable<void>> carry_task_locals(asio::awaitable<void> op) {
  auto which = current_task();
  const void* task = co_await std::move(which);
  for (const auto& capture : detail::CarrierRegistry::instance().all()) {
    if (auto wrap = capture(task)) op = wrap(std::move(op));
  }
  co_return std::move(op);
}

}  // namespace vantrel::runtime
