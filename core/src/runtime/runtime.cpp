#include "runtime/runtime.hpp"

#include <sched.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "observability/log.hpp"
#include "util/fork.hpp"
#include "util/library_thread.hpp"
#include "util/secret_traces.hpp"
#include "util/tls_gate.hpp"

namespace vantrel::runtime {

namespace {

constexpr std::string_view kRuntimeTarget = "vantrel::runtime";

thread_local bool t_on_runtime = false;
thread_local std::string t_thread_name;

// Serves `context` until the process ends. A task that throws is logged and
// the thread goes back to serving: nothing escapes a runtime thread.
void serve(asio::io_context& context, std::string name) noexcept {
  t_on_runtime = true;
  try {
    t_thread_name = std::move(name);
    util::library_thread::begin(t_thread_name);
  } catch (...) {
  }
  // The handlers take a token of the TLS gate for each OpenSSL step they
  // run (a channel's handshake step, a record it reads or writes); a thread
  // waiting in the context holds none, so neither a fork nor the exit waits
  // for it. The gate's closing stops the context (see the constructor): the
  // thread leaves the handler it is in and parks here.
  for (;;) {
    try {
      // One handler at a time, each a unit of work: a handler that copied a
      // secret (a login's exchange, a request's body) is wiped off this
      // thread as it returns or throws, from a frame above all of its own,
      // before the throw is logged.
      for (;;) {
        const util::secret_traces::Boundary boundary;
        if (context.run_one() == 0) break;
      }
      break;  // only when the context is stopped: by a failed start, or the gate's closing
    } catch (const detail::LeftInChild&) {
      // The unwind out of the scheduler takes none of its locks (the job's
      // handler runs with them let go), which a thread of the parent may
      // have held at the fork.
      return;
    } catch (const std::exception& e) {
      VANTREL_ERROR(kRuntimeTarget, "a runtime task threw", observability::log::field("thread", t_thread_name),
                    observability::log::field("error", e.what()));
    } catch (...) {
      VANTREL_ERROR(kRuntimeTarget, "a runtime task threw", observability::log::field("thread", t_thread_name),
                    observability::log::field("error", "unknown exception"));
    }
  }
  util::tls_gate::park_if_closed();
}

}  // namespace

namespace detail {

error::Error blocking_job_failed(const char* what) {
  if (what == nullptr) return error::Error::config_internal("blocking job failed: unknown exception");
  return error::Error::config_internal(fmt::format("blocking job failed: {}", what));
}

error::Error blocking_job_cancelled() { return error::Error::config_internal("blocking job cancelled"); }

}  // namespace detail

namespace {

// The process's runtime. A forked child has the parent's without its
// threads: the child handler lets it go (leaked, its threads' records and
// queued work with it), and the child's first use builds one of its own.
std::atomic<Runtime*> g_runtime{nullptr};
// Serialises first builds; made anew in a child, where a thread of the
// parent may have held it.
std::mutex g_build_mutex;

// The forking thread, a runtime thread of the parent's (a Python callback on
// the blocking pool forked), is none of the child's: its blocking calls
// there are not refused, and it carries no runtime thread's name.
void forget_runtime_in_child(void*) noexcept {
  g_runtime.store(nullptr, std::memory_order_relaxed);
  t_on_runtime = false;
  t_thread_name.clear();
}

// At load, so that no first use races a fork over a static's guard.
[[maybe_unused]] const bool g_runtime_watched = [] {
  util::fork::renew_in_child(g_build_mutex);
  return util::fork::on_child(forget_runtime_in_child, nullptr);
}();

}  // namespace

Runtime& Runtime::instance(std::optional<std::size_t> worker_threads) {
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  std::lock_guard lock(g_build_mutex);
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  const std::size_t count = worker_threads.value_or(0) != 0 ? *worker_threads : default_worker_count();
  // Never destroyed: its threads may outlive the interpreter and static
  // destruction.
  Runtime* rt = new Runtime(count < kMaxWorkerThreads ? count : kMaxWorkerThreads);
  g_runtime.store(rt, std::memory_order_release);
  return *rt;
}

std::size_t Runtime::default_worker_count() noexcept {
  // The CPUs this process may run on, not those of the machine: a process
  // confined to a few (taskset, a container's cpuset) would otherwise start
  // a worker per machine CPU, and every hand-off to the pool would wake one
  // of many threads contending for those few.
  std::size_t n = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) n = static_cast<std::size_t>(count);
  }
  return n < 2 ? 2 : n;
}

bool Runtime::on_runtime_thread() noexcept { return t_on_runtime; }

std::string_view Runtime::current_thread_name() noexcept { return t_thread_name; }

Runtime::Runtime(std::size_t worker_threads)
    : workers_(static_cast<int>(worker_threads)),
      workers_guard_(workers_.get_executor()),
      blocking_guard_(blocking_.get_executor()) {
  std::vector<ThreadStartFailure> failures;
  {
    std::lock_guard lock(threads_mutex_);
    worker_threads_.reserve(worker_threads);
    blocking_threads_.reserve(kMaxBlockingThreads);
    for (std::size_t i = 0; i < worker_threads; ++i) {
      if (auto failure = start_thread(workers_, worker_threads_, "vantrel-worker-")) {
        failures.push_back(std::move(*failure));
      }
    }
    if (auto failure = start_thread(blocking_, blocking_threads_, "vantrel-blocking-")) {
      failures.push_back(std::move(*failure));
    }
    worker_count_ = worker_threads_.size();
  }
  if (failures.empty()) {
    try {
      // Never undone: the runtime lives as long as the process.
      util::tls_gate::on_close([this] {
        workers_.stop();
        blocking_.stop();
      });
    } catch (...) {
      // Out of memory: a closing gate then waits its bound for idle threads.
    }
    return;
  }
  // A runtime short of its threads would leave work waiting for ever: stop
  // what started and fail, so that a later call can build it again.
  workers_guard_.reset();
  blocking_guard_.reset();
  workers_.stop();
  blocking_.stop();
  for (auto& t : worker_threads_) t.join();
  for (auto& t : blocking_threads_) t.join();
  throw std::runtime_error(
      fmt::format("could not start a runtime thread ({}): {}", failures.front().pool, failures.front().error));
}

// Caller holds threads_mutex_; `threads` has capacity for one more. A failure
// is returned rather than logged, so that the caller logs it once the lock is
// released; the pool goes on with the threads it has.
std::optional<Runtime::ThreadStartFailure> Runtime::start_thread(asio::io_context& context,
                                                                 std::vector<std::thread>& threads,
                                                                 std::string_view prefix) {
  try {
    std::string name = fmt::format("{}{}", prefix, threads.size());
    threads.emplace_back(serve, std::ref(context), std::move(name));
    return std::nullopt;
  } catch (const std::exception& e) {
    return ThreadStartFailure{prefix, e.what()};
  }
}

void Runtime::warn_thread_not_started(const ThreadStartFailure& failure) noexcept {
  VANTREL_WARN(kRuntimeTarget, "could not start a runtime thread", observability::log::field("pool", failure.pool),
               observability::log::field("error", failure.error));
}

std::size_t Runtime::blocking_thread_count() const {
  std::lock_guard lock(threads_mutex_);
  return blocking_threads_.size();
}

void Runtime::job_queued() {
  const std::size_t jobs = blocking_jobs_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::optional<ThreadStartFailure> failure;
  {
    std::lock_guard lock(threads_mutex_);
    if (jobs > blocking_threads_.size() && blocking_threads_.size() < kMaxBlockingThreads) {
      failure = start_thread(blocking_, blocking_threads_, "vantrel-blocking-");
    }
  }
  if (failure) warn_thread_not_started(*failure);
}

void Runtime::job_finished() noexcept { blocking_jobs_.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace vantrel::runtime
