#pragma once
// The process-wide runtime: a worker pool that runs the library's coroutines
// and I/O, and a blocking pool for work that blocks a thread (file I/O, the
// HTTPS login, Python callbacks).
//
// Guarantees:
// - One runtime per process, created by the first call to instance() and
//   never destroyed (deliberately leaked: its threads may outlive interpreter
//   finalization and static destruction). A forked child lets the parent's
//   go without touching it, and its own first call builds the child's.
// - Worker threads are named "vantrel-worker-<i>", blocking threads
//   "vantrel-blocking-<i>" (the OS thread name is cut to the kernel's 15
//   characters; current_thread_name() returns the full name).
// - A task that throws on a runtime thread is logged and the thread keeps
//   serving; no exception ends a runtime thread.
// - A process forked from inside a blocking job (a Python callback that
//   forked) has the job's thread as its only one, a thread of no runtime of
//   its own: once the job returns there, the thread ends, its result handed
//   to nobody and the parent's pool left untouched.
// - The threads hold the TLS gate's tokens (util/tls_gate.hpp) only for the
//   OpenSSL and libcurl steps their handlers run, never while they wait for
//   work: the gate's closing stops both pools, and their threads park once
//   they have left the handler they are in. A program that never closes the
//   gate is not affected.
// - executor() is an unsynchronised multi-threaded executor: coroutines that
//   race operations (awaitable `||`, cancellation signals) should run on a
//   strand of it, asio::make_strand(runtime.executor()).

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "util/fork.hpp"

namespace vantrel::runtime {

namespace detail {

// Thrown past the blocking pool's scheduler once a job returns in a process
// forked from inside it; the serving thread ends on it.
struct LeftInChild {};

// What spawn_blocking yields for a job returning R: R itself when it already
// is std::expected<U, Error>, std::expected<R, Error> otherwise.
template <typename R>
struct BlockingResult {
  using type = std::expected<R, error::Error>;
};
template <typename U>
struct BlockingResult<std::expected<U, error::Error>> {
  using type = std::expected<U, error::Error>;
};
template <typename F>
using blocking_result_t = typename BlockingResult<std::invoke_result_t<F&>>::type;

error::Error blocking_job_failed(const char* what);
error::Error blocking_job_cancelled();

// Runs the job, turning an exception into an error value.
template <typename Result, typename F>
Result run_job(F& job) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      job();
      return Result();
    } else {
      return Result(job());
    }
  } catch (const std::exception& e) {
    return Result(std::unexpect, blocking_job_failed(e.what()));
  } catch (...) {
    return Result(std::unexpect, blocking_job_failed(nullptr));
  }
}

// The waiting side of one spawn_blocking call. The job's end and a
// cancellation race to complete it; the first wins, the second is ignored.
template <typename Handler, typename Result>
class BlockingCall : public std::enable_shared_from_this<BlockingCall<Handler, Result>> {
 public:
  explicit BlockingCall(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(*handler_), asio::execution::outstanding_work.tracked)) {}

  // Must run on the initiating thread, before the job is queued.
  void watch_cancellation() {
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (!slot.is_connected()) return;
    slot.template emplace<Canceller>(Canceller{this->weak_from_this()});
  }

  void finish(std::error_code ec, Result result) noexcept {
    std::optional<Handler> handler;
    std::optional<Work> work;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
      work.emplace(std::move(*work_));
      work_.reset();
    }
    try {
      auto executor = *work;
      asio::post(executor, [handler = std::move(*handler), work = std::move(*work), ec,
                            result = std::move(result)]() mutable {
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(ec, std::move(result));
      });
    } catch (...) {
      // Only allocation can fail here; the handler is destroyed unrun.
    }
  }

 private:
  using Work = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                  asio::execution::outstanding_work.tracked))>;

  struct Canceller {
    std::weak_ptr<BlockingCall> call;
    void operator()(asio::cancellation_type type) const noexcept {
      if (type == asio::cancellation_type::none) return;
      if (auto c = call.lock()) c->finish(asio::error::operation_aborted, Result(std::unexpect, blocking_job_cancelled()));
    }
  };

  std::mutex mutex_;
  std::optional<Handler> handler_;  // empty once completed
  std::optional<Work> work_;
};

}  // namespace detail

class Runtime {
 public:
  using executor_type = asio::io_context::executor_type;

  // The process-wide runtime, created on first use. The first call fixes the
  // worker count: `worker_threads` when given and non-zero, otherwise
  // default_worker_count(), at most kMaxWorkerThreads. Later calls return the same runtime whatever they
  // pass. Thread-safe. When a worker (or the first blocking thread) cannot be
  // started, the threads already started are stopped and joined and the call
  // throws std::runtime_error; no runtime is kept, so a later call builds it again.
  static Runtime& instance(std::optional<std::size_t> worker_threads = std::nullopt);

  // max(2, the CPUs the process may run on): its affinity mask's count, or
  // std::thread::hardware_concurrency() where that cannot be read.
  static std::size_t default_worker_count() noexcept;
  static constexpr std::size_t kMaxWorkerThreads = 1024;

  // True on the runtime's worker and blocking threads.
  static bool on_runtime_thread() noexcept;
  // "vantrel-worker-<i>" / "vantrel-blocking-<i>" on runtime threads, "" elsewhere.
  static std::string_view current_thread_name() noexcept;

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The worker pool: coroutines and I/O of the library.
  executor_type executor() noexcept { return workers_.get_executor(); }
  // The blocking pool. Posting here directly does not grow the pool; prefer
  // spawn_blocking, which does.
  executor_type blocking_executor() noexcept { return blocking_.get_executor(); }

  std::size_t worker_count() const noexcept { return worker_count_; }
  std::size_t blocking_thread_count() const;
  static constexpr std::size_t kMaxBlockingThreads = 64;

  // Runs `job` on the blocking pool. Completion signature:
  //   void(std::error_code, detail::blocking_result_t<F>)
  // With the default token, `co_await rt.spawn_blocking(job)` yields
  // std::expected<R, Error> (or the job's own std::expected<U, Error>).
  // - The waiter resumes on its own executor, never on the blocking thread.
  // - An exception thrown by the job becomes an internal Config error value.
  // - Cancellation (the handler's slot) completes the wait at once with
  //   asio::error::operation_aborted; a job already queued or running still
  //   runs to its end and its result is discarded. So the job must own what
  //   it touches (capture by value), never refer to the waiting frame.
  // - The pool grows by one thread (up to kMaxBlockingThreads) whenever every
  //   blocking thread is busy, so blocking jobs do not wait for each other.
  template <typename F, typename Token = asio::use_awaitable_t<>>
  auto spawn_blocking(F job, Token&& token = Token{}) {
    using Result = detail::blocking_result_t<F>;
    return asio::async_initiate<Token, void(std::error_code, Result)>(
        [this](auto handler, F job) {
          using Call = detail::BlockingCall<std::decay_t<decltype(handler)>, Result>;
          auto call = std::make_shared<Call>(std::move(handler));
          call->watch_cancellation();
          job_queued();
          asio::post(blocking_, [this, call, job = std::move(job)]() mutable {
            Result result = detail::run_job<Result>(job);
            // In a child forked by the job, the waiter is a coroutine of the
            // parent's: never resumed there, nor destroyed (its frames hold
            // the parent's connections).
            if (in_child()) (void)new std::shared_ptr<Call>(std::move(call));
            leave_if_in_child();
            call->finish(std::error_code(), std::move(result));
            job_finished();
          });
        },
        token, std::move(job));
  }

  // Runs `job` on the blocking pool with nobody waiting for its end: what
  // spawn_blocking with asio::detached does, without a completion posted to
  // another executor (the system executor's thread, for a detached token) only
  // to be dropped there. The pool grows as it does for spawn_blocking. The job
  // must catch what it throws: an escaping exception is logged by the
  // blocking thread, which goes on serving. Throws what allocation throws.
  template <typename F>
  void post_blocking(F job) {
    job_queued();
    try {
      asio::post(blocking_, [this, job = std::move(job)]() mutable {
        struct Finished {
          Runtime* rt;
          ~Finished() { rt->job_finished(); }
        } finished{this};
        job();
        leave_if_in_child();
      });
    } catch (...) {
      job_finished();
      throw;
    }
  }

 private:
  explicit Runtime(std::size_t worker_threads);
  ~Runtime() = delete;  // never destroyed

  struct ThreadStartFailure {
    std::string_view pool;  // the thread-name prefix, a literal
    std::string error;
  };
  std::optional<ThreadStartFailure> start_thread(asio::io_context& context, std::vector<std::thread>& threads,
                                                 std::string_view prefix);
  static void warn_thread_not_started(const ThreadStartFailure& failure) noexcept;
  void job_queued();
  void job_finished() noexcept;
  // Whether this runtime is a forked child's copy of its parent's.
  bool in_child() const noexcept { return util::fork::inherited(born_); }
  // After a job, on its thread: throws detail::LeftInChild in a process
  // forked from inside the job, where the waiter it would complete and the
  // pool it would go back to serve are the parent's.
  void leave_if_in_child() const {
    if (in_child()) throw detail::LeftInChild{};
  }

  asio::io_context workers_;
  asio::io_context blocking_;
  asio::executor_work_guard<executor_type> workers_guard_;
  asio::executor_work_guard<executor_type> blocking_guard_;
  std::size_t worker_count_ = 0;

  mutable std::mutex threads_mutex_;  // guards the two thread lists
  std::vector<std::thread> worker_threads_;
  std::vector<std::thread> blocking_threads_;
  std::atomic<std::size_t> blocking_jobs_{0};  // queued or running spawn_blocking jobs
  const util::fork::Generation born_ = util::fork::generation();
};

}  // namespace vantrel::runtime
