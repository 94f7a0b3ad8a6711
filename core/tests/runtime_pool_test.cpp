// The Runtime: worker count fixed by the first caller, thread names, and
// spawn_blocking (result, errors, resumption, cancellation, pool growth).

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"
#include "observability/log.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/own_process.hpp"
#include "support/thread_names.hpp"
#include "util/secret_traces.hpp"
#include "util/tls_gate.hpp"

namespace runtime_pool_test {

namespace rt = vantrel::runtime;
namespace vlog = vantrel::observability::log;
using vantrel::error::Error;
using namespace std::chrono_literals;

namespace {

namespace tls_gate = vantrel::util::tls_gate;

// A rendezvous of blocking jobs; the wait cap only keeps a broken test finite.
struct Meeting {
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;

  // Returns whether all `n` arrived while this one waited.
  bool meet(int n) {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, 20s, [&] { return arrived >= n; });
  }
  void wait_all(int n) {
    std::unique_lock lock(m);
    cv.wait_for(lock, 20s, [&] { return arrived >= n; });
  }
};

// Runs `body` on `ctx` (driven by this thread) and returns its value. The cap
// only keeps a broken test from hanging.
template <typename T>
std::optional<T> run(asio::io_context& ctx, asio::awaitable<T> body) {
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e, T value) {
    if (!e) out.emplace(std::move(value));
  });
  ctx.run_for(20s);
  return out;
}

}  // namespace

// Needs a process of its own: the runtime of this test binary may already exist.
TEST(RuntimeInstanceDeathTest, FirstCallerFixesTheWorkerCount) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto& first = rt::Runtime::instance(3);
        auto& later = rt::Runtime::instance(5);
        auto& plain = rt::Runtime::instance();
        // Three jobs that meet prove three workers are up (and named).
        auto meeting = std::make_shared<Meeting>();
        for (int i = 0; i < 3; ++i) asio::post(first.executor(), [meeting] { meeting->meet(3); });
        meeting->wait_all(3);
        const int os_workers = static_cast<int>(vantrel::test::count_threads_named("vantrel-worker-"));
        std::fprintf(stderr, "workers=%zu os_workers=%d same=%d\n", later.worker_count(), os_workers,
                     int(&first == &later && &later == &plain));
        std::_Exit(&first == &later && &later == &plain && later.worker_count() == 3 && os_workers == 3 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "workers=3 os_workers=3 same=1");
}

// The default counts the CPUs the process may run on, not the machine's: a
// process confined to a few starts no more workers than it can run (and at
// least two).
TEST(RuntimeInstanceDeathTest, DefaultWorkerCountFollowsTheAffinityMask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  for (std::size_t keep : {std::size_t{1}, std::size_t{3}}) {
    if (keep > cpus.size()) continue;
    const std::size_t expected = keep < 2 ? 2 : keep;
    EXPECT_EXIT(
        {
          cpu_set_t some;
          CPU_ZERO(&some);
          for (std::size_t i = 0; i < keep; ++i) CPU_SET(cpus[i], &some);
          if (sched_setaffinity(0, sizeof some, &some) != 0) std::_Exit(2);
          auto& runtime = rt::Runtime::instance();
          std::fprintf(stderr, "default=%zu workers=%zu\n", rt::Runtime::default_worker_count(),
                       runtime.worker_count());
          std::_Exit(runtime.worker_count() == expected ? 0 : 1);
        },
        testing::ExitedWithCode(0), fmt::format("default={0} workers={0}", expected))
        << keep << " CPUs";
  }
}

// A thread the pool cannot start is reported after the pool's lock is let
// go: the subscriber here reads the pool (taking that lock), so a report made
// under it would deadlock, and the alarm would end the child.
TEST(RuntimeInstanceDeathTest, FailedThreadStartIsLoggedOutsideThePoolLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(20);
        auto& runtime = rt::Runtime::instance(1);

        struct Probe : vlog::Subscriber {
          std::atomic<int> warned{0};
          std::atomic<std::size_t> threads_seen{0};
          vlog::Level max_level() const noexcept override { return vlog::Level::Warn; }
          void on_event(const vlog::Event& event) noexcept override {
            if (event.message != "could not start a runtime thread") return;
            threads_seen = rt::Runtime::instance().blocking_thread_count();
            ++warned;
          }
        };
        auto probe = std::make_shared<Probe>();
        vlog::set_global_subscriber(probe);

        // From here on no thread can start: its stack cannot be mapped.
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, std::size_t{1} << 48);
        pthread_setattr_default_np(&attr);

        // The second job finds the one blocking thread busy with the first
        // and asks for another thread.
        std::promise<void> gate;
        std::shared_future<void> open = gate.get_future().share();
        asio::io_context never_run;
        auto ignore = asio::bind_executor(never_run, [](std::error_code, std::expected<void, Error>) {});
        for (int i = 0; i < 2; ++i) runtime.spawn_blocking([open] { open.wait(); }, ignore);

        std::fprintf(stderr, "warned=%d threads=%zu\n", probe->warned.load(), probe->threads_seen.load());
        std::_Exit(probe->warned == 1 && probe->threads_seen == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "warned=1 threads=1");
}

TEST(RuntimeInstance, ThreadsAreNamedAndMarked) {
  auto& runtime = rt::Runtime::instance();
  EXPECT_GE(runtime.worker_count(), 1u);
  EXPECT_FALSE(rt::Runtime::on_runtime_thread());
  EXPECT_EQ(rt::Runtime::current_thread_name(), "");

  struct Seen {
    bool on_runtime;
    std::string name;
  };
  for (auto [executor, prefix] : {std::pair{runtime.executor(), "vantrel-worker-"},
                                  std::pair{runtime.blocking_executor(), "vantrel-blocking-"}}) {
    std::promise<Seen> seen;
    asio::post(executor, [&] {
      seen.set_value({rt::Runtime::on_runtime_thread(), std::string(rt::Runtime::current_thread_name())});
    });
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    Seen s = future.get();
    EXPECT_TRUE(s.on_runtime);
    EXPECT_EQ(s.name.rfind(prefix, 0), 0u) << s.name;
  }
}

TEST(RuntimeSpawnBlocking, ResultsAndErrorsResumingOnTheCallersExecutor) {
  auto& runtime = rt::Runtime::instance();
  asio::io_context ctx;
  const auto caller = std::this_thread::get_id();
  std::thread::id job_thread;

  auto body = [&]() -> asio::awaitable<bool> {
    // A plain value, run on a blocking thread.
    auto value = co_await runtime.spawn_blocking([&] {
      job_thread = std::this_thread::get_id();
      return 5;
    });
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_NE(job_thread, caller);
    EXPECT_TRUE(ctx.get_executor().running_in_this_thread());
    EXPECT_TRUE(value.has_value() && *value == 5);

    // A job that already returns an expected is not wrapped twice.
    std::expected<int, Error> failed =
        co_await runtime.spawn_blocking([]() -> std::expected<int, Error> {
          return std::unexpected(Error::config_internal("no file"));
        });
    EXPECT_FALSE(failed.has_value());
    if (!failed) {
      EXPECT_NE(failed.error().to_string().find("no file"), std::string::npos);
    }

    // An exception becomes an error value.
    std::expected<void, Error> thrown = co_await runtime.spawn_blocking([] { throw std::runtime_error("disk on fire"); });
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_FALSE(thrown.has_value());
    if (!thrown) {
      EXPECT_NE(thrown.error().to_string().find("disk on fire"), std::string::npos);
    }

    auto unknown = co_await runtime.spawn_blocking([]() -> int { throw 42; });
    EXPECT_FALSE(unknown.has_value());
    co_return true;
  };
  EXPECT_EQ(run(ctx, body()), std::optional<bool>(true));
}

TEST(RuntimeSpawnBlocking, CancellationResumesTheWaiterWhileTheJobFinishesDetached) {
  auto& runtime = rt::Runtime::instance();
  asio::io_context ctx;
  asio::cancellation_signal signal;

  auto release = std::make_shared<std::promise<void>>();
  auto job_done = std::make_shared<std::promise<void>>();
  std::optional<std::error_code> outcome;
  runtime.spawn_blocking(
      [gate = release->get_future().share(), job_done] {
        gate.wait();
        job_done->set_value();
        return 1;
      },
      asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(ctx, [&](std::error_code ec, auto) {
                                     outcome = ec;
                                   })));
  ctx.restart();
  ctx.poll();
  EXPECT_FALSE(outcome);  // the job is blocked
  signal.emit(asio::cancellation_type::terminal);
  ctx.run_for(20s);  // returns once the completion ran: nothing else keeps ctx busy
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, asio::error::operation_aborted);

  release->set_value();
  EXPECT_EQ(job_done->get_future().wait_for(20s), std::future_status::ready);
}

TEST(RuntimeSpawnBlocking, PoolGrowsSoBlockingJobsDoNotWaitForEachOther) {
  // Each job waits until all of them run at once; with a pool that did not
  // grow, the jobs would time out instead of meeting.
  constexpr int kJobs = 6;
  auto& runtime = rt::Runtime::instance();
  auto meeting = std::make_shared<Meeting>();
  asio::io_context ctx;
  int met = 0;
  for (int i = 0; i < kJobs; ++i) {
    runtime.spawn_blocking(
        [meeting] { return meeting->meet(kJobs); },
        asio::bind_executor(ctx, [&](std::error_code ec, std::expected<bool, Error> r) {
          if (!ec && r && *r) ++met;
        }));
  }
  ctx.run_for(60s);
  EXPECT_EQ(met, kJobs);
  EXPECT_GE(runtime.blocking_thread_count(), static_cast<std::size_t>(kJobs));
}

TEST(RuntimePostBlocking, JobsRunOnBlockingThreadsThatGrowAndOutliveAThrowingJob) {
  // As for spawn_blocking, the jobs meet only if the pool grew for them.
  constexpr int kJobs = 6;
  auto& runtime = rt::Runtime::instance();
  auto meeting = std::make_shared<Meeting>();
  auto met = std::make_shared<std::atomic<int>>(0);
  auto on_blocking_thread = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::latch>(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    runtime.post_blocking([meeting, met, on_blocking_thread, done] {
      if (rt::Runtime::current_thread_name().starts_with("vantrel-blocking-")) ++*on_blocking_thread;
      if (meeting->meet(kJobs)) ++*met;
      done->count_down();
    });
  }
  done->wait();  // each job's meeting gives up after 20 s
  // A job that throws is logged by its thread, which goes on serving.
  runtime.post_blocking([] { throw std::runtime_error("a job that throws"); });
  std::promise<std::string> after;
  auto seen = after.get_future();
  runtime.post_blocking([&after] { after.set_value(std::string(rt::Runtime::current_thread_name())); });
  ASSERT_EQ(seen.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(seen.get().starts_with("vantrel-blocking-"));
  EXPECT_EQ(met->load(), kJobs);
  EXPECT_EQ(on_blocking_thread->load(), kJobs);
  EXPECT_GE(runtime.blocking_thread_count(), static_cast<std::size_t>(kJobs));
}

// The gate's closing stops both pools, but a handler inside a step of TLS
// work goes on to the step's end: the closer waits for the step before it
// lets OpenSSL's tables go. The closing is for good, so the test runs in a
// process of its own.
TEST(RuntimeInstance, TheGatesClosingWaitsForTheStepEachPoolsHandlerIsInAndParksEveryThread) {
  vantrel::test::in_own_process([&] {
    auto& runtime = rt::Runtime::instance();
    struct Handler {
      const char* pool;
      rt::Runtime::executor_type executor;
      std::atomic<bool> started{false};
      std::atomic<bool> finished{false};
    };
    // Never freed: the handlers may outlive the body if the closer does
    // not wait for them.
    auto* handlers = new std::array<Handler, 2>{Handler{"worker", runtime.executor()},
                                                 Handler{"blocking", runtime.blocking_executor()}};
    for (auto& h : *handlers) {
      asio::post(h.executor, [&h] {
        const tls_gate::Token step;
        h.started.store(true);
        std::this_thread::sleep_for(500ms);
        h.finished.store(true);
      });
    }
    for (auto& h : *handlers) ASSERT_TRUE(vantrel::test::eventually([&] { return h.started.load(); })) << h.pool;
    // A bound well past the steps' sleep: what ends the wait is their end.
    EXPECT_TRUE(tls_gate::close_and_wait(2s));
    for (auto& h : *handlers) EXPECT_TRUE(h.finished.load()) << h.pool;
    // Every thread of both pools leaves its stopped context and parks.
    const std::size_t threads = runtime.worker_count() + runtime.blocking_thread_count();
    EXPECT_TRUE(vantrel::test::eventually([&] { return tls_gate::parked() >= threads; }));
    EXPECT_EQ(tls_gate::parked(), threads);
  });
}

// A handler that copied a secret and then threw: its thread is wiped as the
// handler ends, as after one that returned, and not only by whichever
// handler comes next (on an idle pool, much later). What the thread does
// first after the throw is to log it, on that thread: the subscriber looks
// at the thread's mark there. The subscriber is for good, so the test runs
// in a process of its own.
TEST(RuntimeInstance, AHandlerThatThrowsLeavesItsThreadWipedAsItEnds) {
  vantrel::test::in_own_process([&] {
    auto& runtime = rt::Runtime::instance();
    constexpr std::string_view kThrown = "a handler that copied a secret";
    struct Probe : vlog::Subscriber {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<bool> marked;  // at the record of the throw, on the thread that threw
      std::string thread;
      vlog::Level max_level() const noexcept override { return vlog::Level::Error; }
      void on_event(const vlog::Event& event) noexcept override {
        const vlog::Value* error = event.field("error");
        if (error == nullptr || vlog::to_string(*error) != "a handler that copied a secret") return;
        std::lock_guard lock(mu);
        marked = vantrel::util::secret_traces::marked();
        thread = std::string(rt::Runtime::current_thread_name());
        cv.notify_all();
      }
      std::optional<bool> wait() {
        std::unique_lock lock(mu);
        cv.wait_for(lock, vantrel::test::kWatchdog, [&] { return marked.has_value(); });
        return std::exchange(marked, std::nullopt);
      }
    };
    auto probe = std::make_shared<Probe>();
    ASSERT_TRUE(vlog::set_global_subscriber(probe));
    auto marks_and_throws = [kThrown] {
      vantrel::util::secret_traces::mark();
      throw std::runtime_error(std::string(kThrown));
    };
    struct Row {
      const char* where;
      std::function<void()> post;
      std::string_view thread_prefix;
    };
    const Row rows[] = {
        {"a worker's handler", [&] { asio::post(runtime.executor(), marks_and_throws); }, "vantrel-worker-"},
        {"a blocking job", [&] { runtime.post_blocking(marks_and_throws); }, "vantrel-blocking-"},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.where);
      row.post();
      const std::optional<bool> marked = probe->wait();
      ASSERT_TRUE(marked.has_value()) << "the throw was not logged";
      EXPECT_FALSE(*marked) << "the thread was still marked after its handler threw";
      EXPECT_TRUE(probe->thread.starts_with(row.thread_prefix)) << probe->thread;
    }
  });
}

}  // namespace runtime_pool_test
