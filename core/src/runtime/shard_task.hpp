#pragma once
// ShardTask<O>: the owning handle of one coroutine spawned on the runtime
// whose output is O.
//
//   ShardTask<Rows> task = spawn_task(fetch_band(...));
//   auto waiting = task.wait();
//   std::expected<Rows, AbnormalEnd> rows = co_await std::move(waiting);
//
// Guarantees:
// - The task starts asynchronously on a strand of its own (never inline in
//   spawn_task) and runs on the worker threads whether or not anybody waits.
// - wait() yields the output, or an AbnormalEnd when the task ended with an
//   unhandled exception or was aborted; its description names the task and
//   says which of the two happened (with the exception's message).
// - Dropping the handle (or abort()) aborts a task still running: terminal
//   cancellation reaches whatever the task is awaiting, and every later
//   co_await of the task throws operation_aborted, so it unwinds at its next
//   suspension. A task aborted before it started never runs its body.
//   Neither waits for the task to stop.
// - wait() follows the conventions of the runtime's awaitable primitives:
//   completion signature void(std::error_code, std::expected<O, AbnormalEnd>),
//   delivered on the waiter's own executor, never inline on the thread where
//   the task ended; cancelling the wait (its handler's slot) completes it
//   with operation_aborted and leaves the task running.
// - The output goes to one wait. A wait after it was delivered, or while
//   another wait is pending, yields AbnormalEnd::Kind::Taken.
// - The handle may be used from any thread, one thread at a time (like any
//   value); the task's end may race with a wait or an abort on other threads.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"

namespace vantrel::runtime {

// Why awaiting a task handle yielded no output.
struct AbnormalEnd {
  enum class Kind : std::uint8_t {
    Failed,   // the task ended with an unhandled exception
    Aborted,  // the task was aborted through its handle
    Taken,    // the output already went to another wait, or the handle is empty
  };
  Kind kind = Kind::Failed;
  std::uint64_t task_id = 0;  // 0 for an empty handle
  std::string description;    // the runtime's one-line account, naming the task

  const std::string& to_string() const noexcept { return description; }
};

namespace detail {

// Process-wide task numbers, from 1.
std::uint64_t next_task_id() noexcept;
AbnormalEnd task_aborted(std::uint64_t task_id);
AbnormalEnd task_taken(std::uint64_t task_id);
// The end of a task whose body threw `failure`. An abort requested earlier
// explains any exception (the cancellation surfaces in whatever form the
// body chose to rethrow it), so it is reported as the abort.
AbnormalEnd task_threw(std::uint64_t task_id, std::exception_ptr failure, bool abort_requested);

template <class O>
class TaskState {
 public:
  using Outcome = std::expected<O, AbnormalEnd>;
  using Waiter = std::move_only_function<void(std::error_code, Outcome)>;
  using Strand = asio::strand<asio::any_io_executor>;

  TaskState(std::uint64_t id, Strand strand) : id_(id), strand_(std::move(strand)) {}

  std::uint64_t id() const noexcept { return id_; }
  const Strand& strand() const noexcept { return strand_; }
  asio::cancellation_slot slot() noexcept { return signal_.slot(); }
  bool abort_requested() const noexcept { return abort_.load(std::memory_order_acquire); }

  bool finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

  // The flag is set here, on the caller's thread, so a task that has not
  // started yet sees it first thing; the signal is only touched on the
  // task's strand, where the slot handlers it reaches live.
  static void abort(const std::shared_ptr<TaskState>& state) {
    if (state->abort_.exchange(true, std::memory_order_acq_rel)) return;
    if (state->finished()) return;
    try {
      asio::post(state->strand_, [state] { state->signal_.emit(asio::cancellation_type::terminal); });
    } catch (...) {
      // Allocation failure only; the task then runs to its own end.
    }
  }

  // The task's end, called once on its strand.
  void finish(Outcome outcome) {
    Waiter waiter;
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      if (waiter_) {
        waiter = std::move(waiter_);
        waiter_ = nullptr;
        taken_ = true;
      } else {
        outcome_.emplace(std::move(outcome));
      }
    }
    if (waiter) waiter(std::error_code(), std::move(outcome));
  }

  // Called in the waiter's initiation, on its thread. Delivers at once when
  // the output is there (or gone), else parks the waiter until finish().
  void start_wait(Waiter waiter, asio::cancellation_slot slot, const std::shared_ptr<TaskState>& self) {
    std::optional<Outcome> now;
    {
      std::lock_guard lock(mu_);
      if (taken_ || waiter_) {
        now.emplace(std::unexpect, task_taken(id_));
      } else if (outcome_) {
        now.emplace(std::move(*outcome_));
        outcome_.reset();
        taken_ = true;
      } else {
        waiter_ = std::move(waiter);
        if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{self});
        return;
      }
    }
    waiter(std::error_code(), std::move(*now));
  }

 private:
  struct Canceller {
    std::weak_ptr<TaskState> state;
    void operator()(asio::cancellation_type type) const {
      if (type == asio::cancellation_type::none) return;
      if (auto s = state.lock()) s->withdraw_wait();
    }
  };

  // The waiter gave up; the task keeps running for its handle's owner.
  void withdraw_wait() {
    Waiter waiter;
    {
      std::lock_guard lock(mu_);
      if (!waiter_) return;
      waiter = std::move(waiter_);
      waiter_ = nullptr;
    }
    waiter(asio::error::operation_aborted, Outcome(std::unexpect, task_aborted(id_)));
  }

  const std::uint64_t id_;
  const Strand strand_;
  asio::cancellation_signal signal_;  // emitted on strand_ only
  std::atomic<bool> abort_{false};

  mutable std::mutex mu_;  // guards the fields below; nothing is called under it
  bool finished_ = false;
  bool taken_ = false;
  std::optional<Outcome> outcome_;
  Waiter waiter_;
};

// Keeps the state, and so the signal whose slot co_spawn hooked, alive until
// the spawned thread of execution has been torn down: Asio runs this handler
// after the task's last frame is gone.
struct KeepStateAlive {
  std::shared_ptr<void> state;
  void operator()(std::exception_ptr) const noexcept {}
};

template <class O>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<O>> state, asio::awaitable<O> body) {
  using Outcome = typename TaskState<O>::Outcome;
  if (state->abort_requested()) {
    state->finish(Outcome(std::unexpect, task_aborted(state->id())));
    co_return;
  }
  std::optional<Outcome> outcome;
  try {
    O output = co_await std::move(body);
    outcome.emplace(std::move(output));
  } catch (...) {
    outcome.emplace(std::unexpect, task_threw(state->id(), std::current_exception(), state->abort_requested()));
  }
  // Outside the try: the end is reported exactly once.
  state->finish(std::move(*outcome));
}

// Wraps one waiting handler: the completion is posted to the handler's own
// executor, with outstanding work held until then.
template <class O, class Handler>
typename TaskState<O>::Waiter make_waiter(Handler handler) {
  using Outcome = typename TaskState<O>::Outcome;
  auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  return [handler = std::move(handler), work = std::move(work)](std::error_code ec, Outcome outcome) mutable {
    auto executor = work;
    asio::post(executor, [handler = std::move(handler), work = std::move(work), ec,
                          outcome = std::move(outcome)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(ec, std::move(outcome));
    });
  };
}

}  // namespace detail

template <class O>
class ShardTask {
 public:
  using Outcome = std::expected<O, AbnormalEnd>;

  ShardTask() noexcept = default;
  explicit ShardTask(std::shared_ptr<detail::TaskState<O>> state) noexcept : state_(std::move(state)) {}
  ShardTask(ShardTask&&) noexcept = default;
  ShardTask& operator=(ShardTask&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ShardTask(const ShardTask&) = delete;
  ShardTask& operator=(const ShardTask&) = delete;
  ~ShardTask() { reset(); }

  // False for a default-constructed or moved-from handle.
  explicit operator bool() const noexcept { return state_ != nullptr; }
  // 0 for an empty handle.
  std::uint64_t id() const noexcept { return state_ ? state_->id() : 0; }
  // True once the task has ended, in any way (a snapshot).
  bool is_finished() const { return state_ && state_->finished(); }

  // Asks the task to stop; returns at once. The handle stays usable.
  void abort() {
    if (state_) detail::TaskState<O>::abort(state_);
  }
  // Aborts the task if still running and empties the handle.
  void reset() noexcept {
    if (!state_) return;
    detail::TaskState<O>::abort(state_);
    state_.reset();
  }

  // Completion signature: void(std::error_code, std::expected<O, AbnormalEnd>).
  template <class Token = asio::use_awaitable_t<>>
  auto wait(Token&& token = Token{}) {
    return asio::async_initiate<Token, void(std::error_code, Outcome)>(
        [](auto handler, std::shared_ptr<detail::TaskState<O>> state) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto waiter = detail::make_waiter<O>(std::move(handler));
          if (!state) {
            waiter(std::error_code(), Outcome(std::unexpect, detail::task_taken(0)));
            return;
          }
          state->start_wait(std::move(waiter), slot, state);
        },
        token, state_);
  }

 private:
  std::shared_ptr<detail::TaskState<O>> state_;
};

// Spawns `body` on a new strand of `executor`.
template <class O, class Executor>
ShardTask<O> spawn_task(const Executor& executor, asio::awaitable<O> body) {
  auto strand = asio::make_strand(asio::any_io_executor(executor));
  auto state = std::make_shared<detail::TaskState<O>>(detail::next_task_id(), strand);
  // co_spawn hooks the signal's slot here, on this thread, before the task
  // can run or be aborted.
  asio::co_spawn(state->strand(), detail::run_task<O>(state, std::move(body)),
                 asio::bind_cancellation_slot(state->slot(), detail::KeepStateAlive{state}));
  return ShardTask<O>(std::move(state));
}

// Spawns `body` on the runtime's worker pool.
template <class O>
ShardTask<O> spawn_task(asio::awaitable<O> body) {
  return spawn_task(Runtime::instance().executor(), std::move(body));
}

}  // namespace vantrel::runtime
