// AsyncSemaphore, AsyncMutex and AsyncRwLock: arrival order, try_* not
// jumping the queue, cancellation, and delivery on the waiter's executor.

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/mutex.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/semaphore.hpp"

namespace runtime_sync_test {

namespace rt = vantrel::runtime;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// Runs `ctx` until `done()` holds. The limit only keeps a broken test from
// hanging; it measures nothing.
template <typename Pred>
bool run_until(asio::io_context& ctx, Pred done) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    ctx.restart();
    ctx.run_one_for(100ms);
  }
  return true;
}

// Runs the handlers that are ready now (restarting a context that ran dry).
void poll(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

enum class CancelBy { Signal, LosingOr };

const char* name(CancelBy c) { return c == CancelBy::Signal ? "signal" : "losing ||"; }

}  // namespace

TEST(RuntimeSemaphore, GrantsInArrivalOrder) {
  rt::AsyncSemaphore sem(1);
  asio::io_context ctx;
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);

  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          auto permit = co_await sem.acquire();
          order.push_back(i);
          // Hold the permit across a suspension so the others really wait.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        },
        asio::detached);
    poll(ctx);  // queue waiter i before spawning i + 1
  }
  ASSERT_EQ(sem.waiting(), 5u);
  held->release();
  ASSERT_TRUE(run_until(ctx, [&] { return order.size() == 5; }));
  poll(ctx);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(RuntimeSemaphore, TryAcquireDoesNotJumpQueuedWaiter) {
  rt::AsyncSemaphore sem(1);
  asio::io_context ctx;
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(sem.try_acquire());

  rt::SemaphorePermit got;
  sem.acquire(asio::bind_executor(ctx, [&](std::error_code ec, rt::SemaphorePermit p) {
    EXPECT_FALSE(ec);
    got = std::move(p);
  }));
  held->release();
  // The permit went to the waiter, not back to the pool, even though the
  // waiter has not run yet.
  EXPECT_EQ(sem.available(), 0u);
  EXPECT_FALSE(sem.try_acquire());
  poll(ctx);
  ASSERT_TRUE(got);
  got.release();
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_TRUE(sem.try_acquire());
}

TEST(RuntimeSemaphore, CancelledWaiterLeavesCountAndNextWaiterIsServed) {
  for (CancelBy by : {CancelBy::Signal, CancelBy::LosingOr}) {
    SCOPED_TRACE(name(by));
    rt::AsyncSemaphore sem(1);
    asio::io_context ctx;
    auto held = sem.try_acquire();
    asio::cancellation_signal signal;

    std::optional<std::error_code> first;  // the waiter that gets cancelled
    // The other side of the race wins only when the test says so, so that the
    // queue can be inspected before the loser is cancelled.
    rt::AsyncSemaphore trigger(0);
    if (by == CancelBy::Signal) {
      sem.acquire(asio::bind_cancellation_slot(
          signal.slot(), asio::bind_executor(ctx, [&](std::error_code ec, rt::SemaphorePermit p) {
            first = ec;
            EXPECT_FALSE(p);
          })));
    } else {
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            auto winner = co_await (sem.acquire() || trigger.acquire());
            first = winner.index() == 1 ? asio::error::operation_aborted : std::error_code();
          },
          asio::detached);
    }
    poll(ctx);

    bool second = false;
    sem.acquire(asio::bind_executor(ctx, [&](std::error_code ec, rt::SemaphorePermit) { second = !ec; }));
    ASSERT_EQ(sem.waiting(), 2u);

    if (by == CancelBy::Signal) {
      signal.emit(asio::cancellation_type::terminal);
    } else {
      trigger.add_permits(1);
    }
    ASSERT_TRUE(run_until(ctx, [&] { return first.has_value(); }));
    EXPECT_EQ(*first, asio::error::operation_aborted);
    EXPECT_EQ(sem.waiting(), 1u);
    EXPECT_EQ(sem.available(), 0u);

    held->release();
    ASSERT_TRUE(run_until(ctx, [&] { return second; }));
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(sem.waiting(), 0u);
  }
}

TEST(RuntimeSemaphore, GrantRacingCancellationIsReturned) {
  // The grant is recorded, then cancellation arrives before the waiter runs.
  {
    rt::AsyncSemaphore sem(1);
    asio::io_context ctx;
    auto held = sem.try_acquire();
    asio::cancellation_signal signal;
    std::optional<std::error_code> result;
    sem.acquire(asio::bind_cancellation_slot(
        signal.slot(), asio::bind_executor(ctx, [&](std::error_code ec, rt::SemaphorePermit) { result = ec; })));
    held->release();
    signal.emit(asio::cancellation_type::terminal);
    poll(ctx);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);  // the grant won; the handler dropped the permit
    EXPECT_EQ(sem.available(), 1u);
  }
  // The granted completion is never run: destroying it returns the permit.
  {
    rt::AsyncSemaphore sem(1);
    auto held = sem.try_acquire();
    {
      asio::io_context ctx;
      sem.acquire(asio::bind_executor(ctx, [](std::error_code, rt::SemaphorePermit) { ADD_FAILURE(); }));
      held->release();
      EXPECT_EQ(sem.available(), 0u);
    }
    EXPECT_EQ(sem.available(), 1u);
  }
  // Both branches of `||` are granted in the same turn: the loser's permit
  // is returned while the winner's is still held.
  {
    rt::AsyncSemaphore a(1), b(1), gate(0);
    asio::io_context ctx;
    auto held_a = a.try_acquire();
    auto held_b = b.try_acquire();
    std::optional<std::size_t> winner;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto won = co_await (a.acquire() || b.acquire());
          winner = won.index();
          co_await gate.acquire();  // keep the winner's permit until the test is done looking
        },
        asio::detached);
    poll(ctx);
    ASSERT_EQ(a.waiting(), 1u);
    ASSERT_EQ(b.waiting(), 1u);
    held_a->release();
    held_b->release();
    ASSERT_TRUE(run_until(ctx, [&] { return winner.has_value(); }));
    EXPECT_EQ(*winner, 0u);
    EXPECT_EQ(a.available(), 0u);  // held by the coroutine
    EXPECT_EQ(b.available(), 1u);  // the loser's grant came back
    gate.add_permits(1);
    ctx.run_for(20s);
    EXPECT_EQ(a.available(), 1u);
  }
}

TEST(RuntimeSemaphore, CompletesOnTheWaitersExecutorNotTheReleasingThread) {
  rt::AsyncSemaphore sem(1);
  asio::io_context ctx;

  // Even an immediate grant is posted, not run inside acquire().
  bool immediate = false;
  sem.acquire(asio::bind_executor(ctx, [&](std::error_code, rt::SemaphorePermit p) {
    immediate = true;
    p.forget();
  }));
  EXPECT_FALSE(immediate);
  poll(ctx);
  EXPECT_TRUE(immediate);
  EXPECT_EQ(sem.available(), 0u);  // forgotten: the capacity shrank
  sem.add_permits(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);

  std::thread::id resumed_on;
  bool in_executor = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto permit = co_await sem.acquire();
        resumed_on = std::this_thread::get_id();
        in_executor = ctx.get_executor().running_in_this_thread();
      },
      asio::detached);
  poll(ctx);
  ASSERT_EQ(sem.waiting(), 1u);

  std::thread::id releaser_id;
  std::thread releaser([&] {
    releaser_id = std::this_thread::get_id();
    held->release();
  });
  releaser.join();
  EXPECT_EQ(resumed_on, std::thread::id());  // not resumed by the releaser
  ASSERT_TRUE(run_until(ctx, [&] { return resumed_on != std::thread::id(); }));
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_NE(resumed_on, releaser_id);
  EXPECT_TRUE(in_executor);
}

TEST(RuntimeSemaphore, ManyThreadsNeverExceedThePermits) {
  // Waiters on a multi-threaded pool, each on its own strand; the count of
  // holders never exceeds the permits and every waiter is served.
  rt::AsyncSemaphore sem(3);
  asio::io_context ctx(4);
  std::atomic<int> holders{0}, peak{0}, done{0};
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        asio::make_strand(ctx),
        [&]() -> asio::awaitable<void> {
          auto permit = co_await sem.acquire();
          int now = ++holders;
          int seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          --holders;
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run_for(20s); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(RuntimeMutex, ExcludesAndServesInArrivalOrder) {
  rt::AsyncMutex mutex;
  asio::io_context ctx;
  std::vector<std::string> log;
  std::optional<bool> jumped;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          log.push_back("enter " + std::to_string(i));
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          log.push_back("leave " + std::to_string(i));
          guard.unlock();
          // The lock passed to the next queued locker, which has not run yet.
          if (i == 0) jumped = mutex.try_lock().has_value();
        },
        asio::detached);
  }
  ASSERT_TRUE(run_until(ctx, [&] { return log.size() == 6; }));
  EXPECT_EQ(log, (std::vector<std::string>{"enter 0", "leave 0", "enter 1", "leave 1", "enter 2", "leave 2"}));
  ASSERT_TRUE(jumped);
  EXPECT_FALSE(*jumped);
  EXPECT_FALSE(mutex.is_locked());
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(mutex.try_lock());
  guard->unlock();
  EXPECT_FALSE(mutex.is_locked());
}

TEST(RuntimeMutex, CancelledLockerDoesNotTakeTheLock) {
  for (CancelBy by : {CancelBy::Signal, CancelBy::LosingOr}) {
    SCOPED_TRACE(name(by));
    rt::AsyncMutex mutex;
    asio::io_context ctx;
    auto held = mutex.try_lock();
    asio::cancellation_signal signal;
    std::optional<bool> got_lock;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          if (by == CancelBy::Signal) {
            auto [ec, guard] = co_await mutex.lock(asio::experimental::as_tuple(asio::use_awaitable));
            got_lock = !ec && guard;
          } else {
            asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
            auto won = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
            got_lock = won.index() == 0;
          }
        },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
    poll(ctx);
    if (by == CancelBy::Signal) signal.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until(ctx, [&] { return got_lock.has_value(); }));
    EXPECT_FALSE(*got_lock);
    held->unlock();
    EXPECT_TRUE(mutex.try_lock());  // nobody left in the queue
  }
}

namespace {

// Drives readers and writers by hand: each request records when it is granted
// and keeps its guard until the test releases it.
struct RwScript {
  rt::AsyncRwLock lock;
  asio::io_context ctx;
  std::map<std::string, rt::ReadGuard> readers;
  std::map<std::string, rt::WriteGuard> writers;
  std::vector<std::string> granted;

  void request(const std::string& who) {
    if (who[0] == 'R') {
      lock.read(asio::bind_executor(ctx, [this, who](std::error_code ec, rt::ReadGuard g) {
        if (ec) return;
        granted.push_back(who);
        readers.emplace(who, std::move(g));
      }));
    } else {
      lock.write(asio::bind_executor(ctx, [this, who](std::error_code ec, rt::WriteGuard g) {
        if (ec) return;
        granted.push_back(who);
        writers.emplace(who, std::move(g));
      }));
    }
  }

  // Runs what is ready; returns who was granted since the last call.
  std::set<std::string> step() {
    granted.clear();
    ctx.restart();
    poll(ctx);
    return {granted.begin(), granted.end()};
  }

  void release_all() {
    readers.clear();
    writers.clear();
  }
};

}  // namespace

TEST(RuntimeRwLock, ServesInArrivalOrderBatchingConsecutiveReaders) {
  struct Case {
    std::vector<std::string> arrivals;  // queued behind an initial writer W0
    std::vector<std::set<std::string>> batches;
  };
  const Case cases[] = {
      {{"R1", "R2", "W3", "R4", "R5", "W6"}, {{"R1", "R2"}, {"W3"}, {"R4", "R5"}, {"W6"}}},
      {{"W1", "W2", "R3"}, {{"W1"}, {"W2"}, {"R3"}}},
      {{"R1", "W2", "R3", "W4", "R5", "R6"}, {{"R1"}, {"W2"}, {"R3"}, {"W4"}, {"R5", "R6"}}},
  };
  for (const auto& c : cases) {
    RwScript s;
    s.request("W0");
    ASSERT_EQ(s.step(), std::set<std::string>{"W0"});
    for (const auto& who : c.arrivals) s.request(who);
    EXPECT_TRUE(s.step().empty());
    for (const auto& batch : c.batches) {
      s.release_all();
      EXPECT_EQ(s.step(), batch);
    }
    s.release_all();
    EXPECT_EQ(s.lock.readers(), 0u);
    EXPECT_FALSE(s.lock.write_locked());
  }
}

TEST(RuntimeRwLock, QueuedWriterHoldsBackLaterReaders) {
  RwScript s;
  s.request("R1");
  ASSERT_EQ(s.step(), std::set<std::string>{"R1"});
  EXPECT_TRUE(s.lock.try_read());  // nobody queued: readers share
  s.request("W2");
  s.request("R3");
  EXPECT_TRUE(s.step().empty());  // R3 waits behind W2 although R1 only reads
  EXPECT_FALSE(s.lock.try_read());
  EXPECT_FALSE(s.lock.try_write());
  s.release_all();
  EXPECT_EQ(s.step(), std::set<std::string>{"W2"});
  s.release_all();
  EXPECT_EQ(s.step(), std::set<std::string>{"R3"});
}

TEST(RuntimeRwLock, CancelledWriterReleasesReadersQueuedBehindIt) {
  RwScript s;
  s.request("R1");
  ASSERT_EQ(s.step(), std::set<std::string>{"R1"});
  asio::cancellation_signal signal;
  std::optional<std::error_code> writer;
  s.lock.write(asio::bind_cancellation_slot(
      signal.slot(), asio::bind_executor(s.ctx, [&](std::error_code ec, rt::WriteGuard) { writer = ec; })));
  s.request("R2");
  EXPECT_TRUE(s.step().empty());
  signal.emit(asio::cancellation_type::terminal);
  // R2 now shares with R1; the writer never held the lock.
  EXPECT_EQ(s.step(), std::set<std::string>{"R2"});
  ASSERT_TRUE(writer);
  EXPECT_EQ(*writer, asio::error::operation_aborted);
  EXPECT_EQ(s.lock.readers(), 2u);
  s.release_all();
  EXPECT_TRUE(s.lock.try_write());
}

}  // namespace runtime_sync_test
