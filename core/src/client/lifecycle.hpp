#pragma once
// The dispatcher record of the unified client's current streaming session,
// and the handle of a dispatcher thread.
//
// A std::thread cannot say whether it has finished, nor hand back what
// unwound it; the handle carries both in a block the thread fills in as its
// very last act, so a teardown can wait a bounded time before it joins.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "client/ready_latch.hpp"

namespace vantrel::client::lifecycle {

// What a dispatcher thread leaves behind: set once its body has returned and
// released everything it held.
struct ThreadExit {
  std::atomic<bool> finished{false};
  // Whatever escaped the body's own net (written before `finished`).
  std::exception_ptr panic;
};

// A handle released without a join (the record replaced by Failed on the
// dispatcher itself, or dropped unjoined) lets the thread go rather than
// abort the process.
struct DispatcherHandle {
  std::thread thread;
  std::thread::id id;
  std::shared_ptr<ThreadExit> exit;

  DispatcherHandle() = default;
  DispatcherHandle(std::thread t, std::shared_ptr<ThreadExit> e) noexcept
      : thread(std::move(t)), id(thread.get_id()), exit(std::move(e)) {}
  DispatcherHandle(DispatcherHandle&&) noexcept = default;
  DispatcherHandle& operator=(DispatcherHandle&& other) noexcept {
    if (this != &other) {
      let_go();
      thread = std::move(other.thread);
      id = other.id;
      exit = std::move(other.exit);
    }
    return *this;
  }
  ~DispatcherHandle() { let_go(); }

  bool is_current_thread() const noexcept { return id != std::thread::id{} && id == std::this_thread::get_id(); }

  void let_go() noexcept {
    if (!thread.joinable()) return;
    try {
      thread.detach();
    } catch (...) {
    }
  }
};

// No dispatcher: the initial record, also what a teardown leaves.
struct Idle {};

struct Running {
  // Whether a teardown files this session's threads-joined flag for
  // await_drain.
  bool drain_tracked = true;
  // Run once by a teardown whose dispatcher does not finish in time; it must
  // wake a dispatcher blocked outside the ring (a full batch queue).
  std::move_only_function<void()> teardown_callback;
  DispatcherHandle dispatcher;
  // What the dispatcher waits on before its first drain; every teardown
  // abandons it first, so a delivery still held is dismissed.
  std::shared_ptr<ReadyLatch> latch;
};

// The dispatcher ended by a panic, or because its I/O thread did.
struct Failed {
  std::string reason;
};

using DispatcherSession = std::variant<Idle, Running, Failed>;

}  // namespace vantrel::client::lifecycle
