#pragma once
// One job at a time handed to a worker of the runtime while the coroutine
// that handed it over goes on with other work, then awaited: a collector
// folds one chunk there while it reads and decompresses the next.
//
// Guarantees:
// - A job runs at most once, on a runtime worker. No thread is made here:
//   the job goes to the runtime's worker pool.
// - wait() resumes the awaiting coroutine on its own executor, never on the
//   worker, once the job has ended (at once when none was started). The wait
//   is not cancellable: the job works on the awaiting frame's state, and it
//   is short (one chunk's fold), so a stop lands after it, as it did when the
//   work ran inline.
// - Dropping the handle withdraws a job still queued (it never runs) and
//   waits, on the dropping thread, for one that is running to end: the job
//   never outlives what it refers to, whatever unwinds the frame that holds
//   the handle (the exception of a cancelled poll, say).

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/runtime.hpp"

namespace vantrel::korvi::stream {

class WorkerJob {
 public:
  using Fn = void (*)(void*) noexcept;

  WorkerJob() = default;
  WorkerJob(const WorkerJob&) = delete;
  WorkerJob& operator=(const WorkerJob&) = delete;
  ~WorkerJob();

  // Hands fn(arg) to a worker. False, with nothing handed over, when no
  // worker can take it (the runtime cannot start, memory is exhausted): the
  // caller then runs the work itself. One job at a time: wait() for it before
  // the next start().
  bool start(Fn fn, void* arg) noexcept;

  // Whether a job was started and not yet waited for.
  bool started() const noexcept { return started_; }

  // The end of the started job (see above).
  asio::awaitable<void> wait();

 private:
  // The awaiting coroutine's completion, posted to its own executor.
  struct Resume {
    virtual ~Resume() = default;
    virtual void post() noexcept = 0;
  };
  template <class Handler>
  struct ResumeOf;

  enum class Phase { Idle, Queued, Running, Done, Withdrawn };
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    Phase phase = Phase::Idle;
    Fn fn = nullptr;
    void* arg = nullptr;
    std::unique_ptr<Resume> waiter;  // set while a coroutine waits
  };

  static void run(const std::shared_ptr<State>& state) noexcept;
  void register_waiter(std::unique_ptr<Resume> resume) noexcept;

  std::shared_ptr<State> state_;  // made by the first start()
  bool started_ = false;
};

template <class Handler>
struct WorkerJob::ResumeOf final : WorkerJob::Resume {
  using Work = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                  asio::execution::outstanding_work.tracked))>;
  explicit ResumeOf(Handler h)
      : handler(std::move(h)),
        work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
  void post() noexcept override {
    try {
      auto executor = work;
      asio::post(executor, [handler = std::move(handler), work = std::move(work)]() mutable { std::move(handler)(); });
    } catch (...) {
      // Only allocation can fail here; the handler is destroyed unrun.
    }
  }
  Handler handler;
  Work work;
};

inline asio::awaitable<void> WorkerJob::wait() {
  if (!started_) co_return;
  auto initiate = [this](auto handler) {
    register_waiter(std::make_unique<ResumeOf<decltype(handler)>>(std::move(handler)));
  };
  // g++ 12 may destroy a temporary awaitable twice: await it by name.
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiate, asio::use_awaitable);
  co_await std::move(waiting);
  started_ = false;
}

inline WorkerJob::~WorkerJob() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  if (state_->phase == Phase::Queued) {
    state_->phase = Phase::Withdrawn;
    return;
  }
  // Running on a worker, which needs nothing of this thread to end it.
  state_->ended.wait(lock, [&] { return state_->phase != Phase::Running; });
}

inline bool WorkerJob::start(Fn fn, void* arg) noexcept {
  try {
    if (!state_) state_ = std::make_shared<State>();
    {
      std::lock_guard lock(state_->mutex);
      state_->phase = Phase::Queued;
      state_->fn = fn;
      state_->arg = arg;
    }
    asio::post(runtime::Runtime::instance().executor(), [state = state_]() noexcept { run(state); });
  } catch (...) {
    // The runtime could not start, or memory ran out: nothing was queued.
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->phase = Phase::Idle;
    }
    return false;
  }
  started_ = true;
  return true;
}

inline void WorkerJob::run(const std::shared_ptr<State>& state) noexcept {
  {
    std::lock_guard lock(state->mutex);
    if (state->phase != Phase::Queued) return;  // withdrawn
    state->phase = Phase::Running;
  }
  state->fn(state->arg);
  std::unique_ptr<Resume> waiter;
  {
    std::lock_guard lock(state->mutex);
    state->phase = Phase::Done;
    waiter = std::move(state->waiter);
    state->ended.notify_all();
  }
  if (waiter) waiter->post();
}

inline void WorkerJob::register_waiter(std::unique_ptr<Resume> resume) noexcept {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->phase != Phase::Done) {
      state_->waiter = std::move(resume);
      return;
    }
  }
  resume->post();
}

}  // namespace vantrel::korvi::stream
