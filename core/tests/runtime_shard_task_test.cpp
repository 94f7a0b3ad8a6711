// ShardTask: the output of a spawned task, its abnormal ends, and aborting it
// by dropping the handle, on the runtime's real worker threads.

#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/shard_task.hpp"
#include "support/eventually.hpp"

namespace vantrel::runtime_shard_task_test {
namespace {

namespace rt = runtime;
using namespace std::chrono_literals;
using Kind = rt::AbnormalEnd::Kind;

using test::eventually;

template <class O>
asio::awaitable<std::expected<std::expected<O, rt::AbnormalEnd>, error::Error>> wait_on(rt::ShardTask<O>& task) {
  auto waiting = task.wait();
  auto outcome = co_await std::move(waiting);
  co_return std::expected<std::expected<O, rt::AbnormalEnd>, error::Error>(std::in_place, std::move(outcome));
}

// Waits for the task from this (non-runtime) thread, as another task would.
template <class O>
std::expected<O, rt::AbnormalEnd> await_task(rt::ShardTask<O>& task) {
  const auto limit = std::chrono::steady_clock::now() + test::kWatchdog;
  auto r = rt::run_blocking(wait_on(task), [limit]() -> std::optional<error::Error> {
    if (std::chrono::steady_clock::now() > limit) return error::Error::config_internal("test limit reached");
    return std::nullopt;
  });
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// What a task body reports about itself.
struct Probe {
  std::atomic<bool> started{false};
  std::atomic<bool> unwound{false};      // its frame is gone, by any path
  std::atomic<bool> completed{false};    // it reached its end normally
  std::atomic<int> side_effects{0};
  std::atomic<int> stop_reason{0};       // the error code that stopped it, if any
};

// Marks the probe when the body's frame goes, however it goes.
struct Unwind {
  std::shared_ptr<Probe> probe;
  ~Unwind() { probe->unwound = true; }
};

asio::awaitable<void> yield_once() {
  auto ex = co_await asio::this_coro::executor;
  auto posted = asio::post(ex, asio::use_awaitable);
  co_await std::move(posted);
}

enum class Blocker { Semaphore, Timer, TickingTimer };
const char* name(Blocker b) {
  switch (b) {
    case Blocker::Semaphore: return "semaphore";
    case Blocker::Timer: return "timer";
    case Blocker::TickingTimer: return "ticking timer";
  }
  return "?";
}

asio::awaitable<int> blocked_body(std::shared_ptr<Probe> probe, Blocker blocker, std::shared_ptr<rt::AsyncSemaphore> sem) {
  Unwind unwind{probe};
  probe->started = true;
  try {
    for (;;) {
      if (blocker == Blocker::Semaphore) {
        auto acquiring = sem->acquire();
        auto permit = co_await std::move(acquiring);
      } else {
        asio::steady_timer timer(co_await asio::this_coro::executor, blocker == Blocker::Timer ? 1h : 1ms);
        auto waiting = timer.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
      }
      ++probe->side_effects;
      if (blocker != Blocker::TickingTimer) break;
    }
  } catch (const std::system_error& e) {
    probe->stop_reason = e.code().value();
    throw;
  }
  probe->completed = true;
  co_return 1;
}

TEST(RuntimeShardTask, YieldsTheOutput) {
  auto number = rt::spawn_task([]() -> asio::awaitable<int> {
    co_await yield_once();
    co_return 42;
  }());
  auto text = rt::spawn_task([]() -> asio::awaitable<std::string> {
    co_await yield_once();
    co_return std::string("band rows");
  }());
  // Move-only outputs travel too.
  auto owned = rt::spawn_task([]() -> asio::awaitable<std::unique_ptr<int>> {
    co_await yield_once();
    co_return std::make_unique<int>(7);
  }());
  EXPECT_NE(number.id(), text.id());
  auto n = await_task(number);
  auto t = await_task(text);
  auto o = await_task(owned);
  ASSERT_TRUE(n);
  ASSERT_TRUE(t);
  ASSERT_TRUE(o);
  EXPECT_EQ(*n, 42);
  EXPECT_EQ(*t, "band rows");
  ASSERT_NE(*o, nullptr);
  EXPECT_EQ(**o, 7);
  EXPECT_TRUE(number.is_finished());
}

TEST(RuntimeShardTask, UnhandledExceptionIsAnAbnormalEndNamingTheTask) {
  struct Case {
    const char* name;
    bool standard;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"std_exception", true, "ended with an unhandled exception: band exploded"},
      {"other_exception", false, "ended with an unhandled exception of unknown type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = rt::spawn_task([](bool standard) -> asio::awaitable<int> {
      co_await yield_once();
      if (standard) throw std::runtime_error("band exploded");
      throw 7;
    }(c.standard));
    auto outcome = await_task(task);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, Kind::Failed);
    EXPECT_EQ(outcome.error().task_id, task.id());
    EXPECT_EQ(outcome.error().description, "task " + std::to_string(task.id()) + " " + c.tail);
  }
}

TEST(RuntimeShardTask, DroppingTheHandleAbortsABlockedTask) {
  for (Blocker blocker : {Blocker::Semaphore, Blocker::Timer, Blocker::TickingTimer}) {
    SCOPED_TRACE(name(blocker));
    auto probe = std::make_shared<Probe>();
    auto sem = std::make_shared<rt::AsyncSemaphore>(0);
    {
      auto task = rt::spawn_task(blocked_body(probe, blocker, sem));
      ASSERT_TRUE(eventually([&] { return probe->started.load(); }));
      if (blocker == Blocker::Semaphore) {
        ASSERT_TRUE(eventually([&] { return sem->waiting() == 1; }));
      }
    }
    ASSERT_TRUE(eventually([&] { return probe->unwound.load(); }));
    EXPECT_FALSE(probe->completed);
    EXPECT_EQ(probe->stop_reason, asio::error::operation_aborted);
    if (blocker != Blocker::TickingTimer) {
      EXPECT_EQ(probe->side_effects, 0);
    }
    if (blocker == Blocker::Semaphore) {
      // The wait was withdrawn: a permit given now stays free.
      EXPECT_EQ(sem->waiting(), 0u);
      sem->add_permits(1);
      EXPECT_EQ(sem->available(), 1u);
    }
  }
}

TEST(RuntimeShardTask, AnAbortedTaskCannotGoOnAwaiting) {
  // The body swallows the cancellation of its pending wait and tries to
  // carry on; its next await throws, so the work after it never happens.
  auto probe = std::make_shared<Probe>();
  auto sem = std::make_shared<rt::AsyncSemaphore>(0);
  auto task = rt::spawn_task([](std::shared_ptr<Probe> probe, std::shared_ptr<rt::AsyncSemaphore> sem)
                                 -> asio::awaitable<int> {
    Unwind unwind{probe};
    probe->started = true;
    try {
      auto acquiring = sem->acquire();
      auto permit = co_await std::move(acquiring);
    } catch (const std::system_error&) {
    }
    co_await yield_once();
    ++probe->side_effects;
    co_return 0;
  }(probe, sem));
  ASSERT_TRUE(eventually([&] { return sem->waiting() == 1; }));
  task.abort();
  auto outcome = await_task(task);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, Kind::Aborted);
  EXPECT_EQ(outcome.error().description, "task " + std::to_string(task.id()) + " was aborted");
  EXPECT_TRUE(probe->unwound);
  EXPECT_EQ(probe->side_effects, 0);
}

TEST(RuntimeShardTask, DropReturnsWithoutWaitingForTheTaskToStop) {
  // This body outlives its abort on purpose: it resets the cancellation and
  // waits on a second gate that only the test opens, after the drop.
  auto probe = std::make_shared<Probe>();
  auto first = std::make_shared<rt::AsyncSemaphore>(0);
  auto second = std::make_shared<rt::AsyncSemaphore>(0);
  auto body = [](std::shared_ptr<Probe> probe, std::shared_ptr<rt::AsyncSemaphore> first,
                 std::shared_ptr<rt::AsyncSemaphore> second) -> asio::awaitable<int> {
    Unwind unwind{probe};
    probe->started = true;
    try {
      auto acquiring = first->acquire();
      auto permit = co_await std::move(acquiring);
    } catch (const std::system_error&) {
    }
    co_await asio::this_coro::reset_cancellation_state();
    auto acquiring = second->acquire();
    auto permit = co_await std::move(acquiring);
    probe->completed = true;
    co_return 0;
  };
  {
    auto task = rt::spawn_task(body(probe, first, second));
    ASSERT_TRUE(eventually([&] { return first->waiting() == 1; }));
  }
  EXPECT_FALSE(probe->unwound);
  ASSERT_TRUE(eventually([&] { return second->waiting() == 1; }));
  second->add_permits(1);
  ASSERT_TRUE(eventually([&] { return probe->unwound.load(); }));
  EXPECT_TRUE(probe->completed);
}

TEST(RuntimeShardTask, AbortBeforeStartNeverRunsTheBody) {
  for (bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "dropped" : "aborted");
    // A context nobody runs yet: the task cannot have started.
    asio::io_context ctx;
    auto probe = std::make_shared<Probe>();
    std::optional<rt::ShardTask<int>> task;
    task.emplace(rt::spawn_task(ctx.get_executor(), blocked_body(probe, Blocker::Timer, nullptr)));
    std::optional<std::expected<int, rt::AbnormalEnd>> outcome;
    if (drop) {
      task.reset();
    } else {
      task->abort();
      task->wait(asio::bind_executor(ctx, [&](std::error_code ec, std::expected<int, rt::AbnormalEnd> o) {
        EXPECT_FALSE(ec);
        outcome = std::move(o);
      }));
    }
    ctx.run();
    EXPECT_FALSE(probe->started);
    if (!drop) {
      ASSERT_TRUE(outcome);
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error().kind, Kind::Aborted);
      EXPECT_TRUE(task->is_finished());
    }
  }
}

TEST(RuntimeShardTask, AwaitingAfterCompletion) {
  auto task = rt::spawn_task([]() -> asio::awaitable<int> { co_return 5; }());
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  auto first = await_task(task);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 5);
  // The output went to the first wait; a second one is told so.
  auto second = await_task(task);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Kind::Taken);
  EXPECT_EQ(second.error().description, "task " + std::to_string(task.id()) + ": output already taken by another wait");
  // Aborting a finished task changes nothing.
  task.abort();
  EXPECT_TRUE(task.is_finished());
}

TEST(RuntimeShardTask, EmptyHandleHasNoOutput) {
  rt::ShardTask<int> empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.id(), 0u);
  auto outcome = await_task(empty);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, Kind::Taken);
}

TEST(RuntimeShardTask, CancelledWaitLeavesTheTaskRunning) {
  auto probe = std::make_shared<Probe>();
  auto sem = std::make_shared<rt::AsyncSemaphore>(0);
  auto task = rt::spawn_task(blocked_body(probe, Blocker::Semaphore, sem));
  ASSERT_TRUE(eventually([&] { return sem->waiting() == 1; }));
  // The waiter gives up once the task is parked.
  auto given_up = rt::run_blocking(wait_on(task), []() -> std::optional<error::Error> {
    return error::Error::config_internal("waiter gave up");
  });
  ASSERT_FALSE(given_up);
  EXPECT_FALSE(probe->unwound);
  sem->add_permits(1);
  auto outcome = await_task(task);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 1);
  EXPECT_TRUE(probe->completed);
}

TEST(RuntimeShardTask, ManyTasksEachYieldTheirOwnOutput) {
  constexpr int kTasks = 300;
  std::vector<rt::ShardTask<std::int64_t>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(rt::spawn_task([](std::int64_t i) -> asio::awaitable<std::int64_t> {
      co_await yield_once();
      co_return i * i;
    }(i)));
  }
  // Awaited from the last to the first: completion order does not matter.
  for (int i = kTasks - 1; i >= 0; --i) {
    auto outcome = await_task(tasks[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(outcome) << i;
    EXPECT_EQ(*outcome, std::int64_t{i} * i);
  }
}

}  // namespace
}  // namespace vantrel::runtime_shard_task_test
