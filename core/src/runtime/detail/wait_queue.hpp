#pragma once
// The first-come-first-served wait queue behind AsyncSemaphore, AsyncMutex and
// AsyncRwLock. A primitive supplies a Policy (its counters); the queue owns the
// FIFO of pending waits, cancellation and delivery.
//
// Guarantees:
// - Grants are made strictly from the head of the queue, in arrival order; a
//   newcomer (waiting or trying) is granted at once only when nobody is queued.
// - A grant is recorded under the queue's lock and delivered after it is
//   released, by posting to the waiting handler's associated executor: a
//   handler never runs inline on the thread that released or cancelled.
// - A queued wait that receives any cancellation (terminal, partial or total)
//   leaves the queue and completes with asio::error::operation_aborted; it
//   never held anything. A grant that was already recorded when cancellation
//   arrives completes normally: its guard travels with the completion and is
//   released by RAII if the handler discards it (or is destroyed unrun).

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>

namespace vantrel::runtime::detail {

// Tag for guard constructors that take over a grant the queue already counted.
struct Adopt {
  explicit Adopt() = default;
};
inline constexpr Adopt adopt{};

template <typename Policy>
class WaitQueue;

// One pending wait. The queue owns it while it is queued; a cancellation slot
// handler refers to it weakly.
class Waiter {
 public:
  explicit Waiter(unsigned kind) noexcept : kind_(kind) {}
  virtual ~Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  unsigned kind() const noexcept { return kind_; }

  // Delivers the outcome to the waiting handler. Called exactly once per
  // waiter, never under the queue's lock.
  virtual void complete(bool granted) noexcept = 0;

 private:
  template <typename Policy>
  friend class WaitQueue;

  const unsigned kind_;  // the policy's meaning (reader/writer); 0 when unused
  bool queued_ = false;  // guarded by the queue's mutex
  std::list<std::shared_ptr<Waiter>>::iterator pos_;
};

// Policy requirements (all called under the queue's lock, all noexcept):
//   bool try_take(unsigned kind)   grant one of `kind` if the state allows it
//   void give_back(unsigned kind)  return one grant of `kind`
template <typename Policy>
class WaitQueue {
 public:
  template <typename... Args>
  explicit WaitQueue(Args&&... args) : policy_(std::forward<Args>(args)...) {}
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Grants at once when nobody is queued and the policy allows it.
  bool try_take(unsigned kind) noexcept {
    std::lock_guard lock(mutex_);
    return queue_.empty() && policy_.try_take(kind);
  }

  // Grants at once (nobody queued and the policy allows it) or queues `waiter`.
  void enqueue(std::shared_ptr<Waiter> waiter) {
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty() || !policy_.try_take(waiter->kind_)) {
        waiter->pos_ = queue_.insert(queue_.end(), waiter);
        waiter->queued_ = true;
        return;
      }
    }
    waiter->complete(true);
  }

  // Returns one grant and hands whatever it frees to the head of the queue.
  void give_back(unsigned kind) noexcept {
    std::list<std::shared_ptr<Waiter>> granted;
    {
      std::lock_guard lock(mutex_);
      policy_.give_back(kind);
      grant_head(granted);
    }
    for (auto& waiter : granted) waiter->complete(true);
  }

  // Withdraws a queued wait (cancellation). No effect once it was granted.
  void withdraw(const std::shared_ptr<Waiter>& waiter) noexcept {
    std::list<std::shared_ptr<Waiter>> granted;
    {
      std::lock_guard lock(mutex_);
      if (!waiter->queued_) return;
      waiter->queued_ = false;
      queue_.erase(waiter->pos_);
      // A withdrawn writer at the head may have been holding back readers.
      grant_head(granted);
    }
    waiter->complete(false);
    for (auto& w : granted) w->complete(true);
  }

  // Reads the policy's state under the lock.
  template <typename F>
  auto inspect(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(std::as_const(policy_));
  }

  std::size_t queued() const noexcept {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  // Moves every grantable waiter at the head into `out` (splice: no allocation).
  void grant_head(std::list<std::shared_ptr<Waiter>>& out) noexcept {
    while (!queue_.empty() && policy_.try_take(queue_.front()->kind_)) {
      queue_.front()->queued_ = false;
      out.splice(out.end(), queue_, queue_.begin());
    }
  }

  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Waiter>> queue_;
  Policy policy_;
};

// The RAII core of every guard: gives its grant back to the queue once.
template <typename Queue>
class Hold {
 public:
  Hold() noexcept = default;
  Hold(Adopt, Queue& queue, unsigned kind) noexcept : queue_(&queue), kind_(kind) {}
  Hold(Hold&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)), kind_(other.kind_) {}
  Hold& operator=(Hold&& other) noexcept {
    if (this != &other) {
      reset();
      queue_ = std::exchange(other.queue_, nullptr);
      kind_ = other.kind_;
    }
    return *this;
  }
  ~Hold() { reset(); }

  bool held() const noexcept { return queue_ != nullptr; }
  void reset() noexcept {
    if (Queue* queue = std::exchange(queue_, nullptr)) queue->give_back(kind_);
  }
  void forget() noexcept { queue_ = nullptr; }

 private:
  Queue* queue_ = nullptr;
  unsigned kind_ = 0;
};

// Withdraws a waiter when its handler's cancellation slot fires.
template <typename Queue>
struct WithdrawOnCancel {
  std::weak_ptr<Waiter> waiter;
  Queue* queue;

  void operator()(asio::cancellation_type type) const noexcept {
    if (type == asio::cancellation_type::none) return;
    if (auto w = waiter.lock()) queue->withdraw(w);
  }
};

// A waiter that completes an Asio handler with (error_code, Guard).
template <typename Handler, typename Guard, typename Queue>
class WaitOp final : public Waiter, public std::enable_shared_from_this<WaitOp<Handler, Guard, Queue>> {
 public:
  WaitOp(unsigned kind, Queue& queue, Handler handler)
      : Waiter(kind),
        queue_(queue),
        handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  // Must run before the waiter is enqueued, on the initiating thread.
  void watch_cancellation() {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot.template emplace<WithdrawOnCancel<Queue>>(WithdrawOnCancel<Queue>{this->weak_from_this(), &queue_});
    }
  }

  void complete(bool granted) noexcept override {
    try {
      Guard guard = granted ? Guard(adopt, queue_, kind()) : Guard();
      std::error_code ec = granted ? std::error_code() : std::error_code(asio::error::operation_aborted);
      auto executor = work_;
      asio::post(executor, [handler = std::move(handler_), work = std::move(work_), ec,
                            guard = std::move(guard)]() mutable {
        // The wait is over: its slot handler must not outlive it.
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(ec, std::move(guard));
      });
    } catch (...) {
      // Only allocation can fail here; the guard (if any) was released by
      // RAII and the handler is destroyed unrun.
    }
  }

 private:
  using Work = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                  asio::execution::outstanding_work.tracked))>;

  Queue& queue_;
  Handler handler_;
  Work work_;
};

// The policy of a counting semaphore (and of a mutex: one permit).
struct CountPolicy {
  std::size_t available;

  bool try_take(unsigned) noexcept {
    if (available == 0) return false;
    --available;
    return true;
  }
  void give_back(unsigned) noexcept { ++available; }
};
using CountQueue = WaitQueue<CountPolicy>;

// Starts a wait on `queue` that completes with void(std::error_code, Guard).
template <typename Guard, typename Queue, typename Token>
auto async_wait(Queue& queue, unsigned kind, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, Guard)>(
      [](auto handler, Queue* q, unsigned k) {
        using Op = WaitOp<std::decay_t<decltype(handler)>, Guard, Queue>;
        auto op = std::make_shared<Op>(k, *q, std::move(handler));
        op->watch_cancellation();
        q->enqueue(std::move(op));
      },
      token, &queue, kind);
}

}  // namespace vantrel::runtime::detail
