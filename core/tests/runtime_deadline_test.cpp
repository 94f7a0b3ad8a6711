// with_deadline: the value when the operation is fast, nullopt when it is
// slow, and the loser is cancelled and unwound before the race returns.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/deadline.hpp"
#include "runtime/semaphore.hpp"

namespace runtime_deadline_test {

namespace rt = vantrel::runtime;
using namespace std::chrono_literals;

namespace {

// Spawns `body` and runs the context until it finishes. The 20 s cap only
// keeps a broken test from hanging; a correct run ends far sooner.
template <typename T>
T finish(asio::io_context& ctx, asio::awaitable<T> body) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e, T value) {
    error = e;
    out.emplace(std::move(value));
  });
  ctx.run_for(20s);
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("the operation did not finish");
  return std::move(*out);
}

// Holds a permit of `held`, then waits on `never` (no permits) until cancelled.
asio::awaitable<int> stuck(rt::AsyncSemaphore& held, rt::AsyncSemaphore& never) {
  auto permit = co_await held.acquire();
  auto other = co_await never.acquire();
  co_return 1;
}

asio::awaitable<int> after(std::chrono::milliseconds delay, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

}  // namespace

TEST(RuntimeDeadline, ValueWhenFastNulloptWhenSlow) {
  struct Case {
    const char* name;
    std::chrono::milliseconds op_delay;
    std::chrono::steady_clock::duration deadline;
    std::optional<int> expected;
  };
  // The fast cases would hang until the safety cap if the losing timer were
  // not cancelled; the slow one would hang if the operation were not.
  const Case cases[] = {
      {"immediate", 0ms, 1h, 42},
      {"short wait", 5ms, 1h, 42},
      {"slow", 1h, 10ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    EXPECT_EQ(finish(ctx, rt::with_deadline(after(c.op_delay, 42), c.deadline)), c.expected);
  }
}

TEST(RuntimeDeadline, TimedOutOperationHasReleasedWhatItHeld) {
  rt::AsyncSemaphore held(1), never(0);
  asio::io_context ctx;
  auto body = [&]() -> asio::awaitable<bool> {
    auto r = co_await rt::with_deadline(stuck(held, never), 10ms);
    // The loser has unwound by now, not at some later point.
    EXPECT_EQ(held.available(), 1u);
    EXPECT_EQ(never.waiting(), 0u);
    co_return r.has_value();
  };
  EXPECT_FALSE(finish(ctx, body()));
  EXPECT_EQ(held.available(), 1u);
}

TEST(RuntimeDeadline, ExceptionIsRethrownWithoutWaitingForTheTimer) {
  asio::io_context ctx;
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  try {
    finish(ctx, rt::with_deadline(failing(), 1h));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "boom");
  }
}

TEST(RuntimeDeadline, VoidOperationReportsWhetherItFinished) {
  auto sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  };
  asio::io_context ctx;
  EXPECT_TRUE(finish(ctx, rt::with_deadline(sleep(1ms), 1h)));
  asio::io_context ctx2;
  EXPECT_FALSE(finish(ctx2, rt::with_deadline(sleep(1h), 5ms)));
}

namespace {

// Both instants have passed before the context first polls its timers, so
// one poll finds the deadline and the body's own timer ready together, the
// deadline first (its instant is the earlier): its timer completes first,
// and the body ends in the same turn.
constexpr std::chrono::steady_clock::duration kPassedDeadline = -2h;

asio::awaitable<void> wait_for_a_passed_instant() {
  asio::steady_timer timer(co_await asio::this_coro::executor, -1h);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(RuntimeDeadline, ABodyThatEndedInTheSameTurnAsItsDeadlineDecidesTheResult) {
  auto valued = []() -> asio::awaitable<int> {
    co_await wait_for_a_passed_instant();
    co_return 42;
  };
  auto void_body = []() -> asio::awaitable<void> { co_await wait_for_a_passed_instant(); };
  // Its value comes one posted turn later, after the deadline has cancelled it.
  auto late = []() -> asio::awaitable<int> {
    co_await wait_for_a_passed_instant();
    co_await asio::post(asio::use_awaitable);
    co_return 42;
  };
  auto failing = []() -> asio::awaitable<int> {
    co_await wait_for_a_passed_instant();
    throw std::runtime_error("boom");
  };
  {
    asio::io_context ctx;
    EXPECT_EQ(finish(ctx, rt::with_deadline(valued(), kPassedDeadline)), 42) << "a value";
  }
  {
    asio::io_context ctx;
    EXPECT_TRUE(finish(ctx, rt::with_deadline(void_body(), kPassedDeadline))) << "a void body";
  }
  {
    asio::io_context ctx;
    EXPECT_EQ(finish(ctx, rt::with_deadline(late(), kPassedDeadline)), std::nullopt) << "a value after the cancellation";
  }
  {
    asio::io_context ctx;
    try {
      finish(ctx, rt::with_deadline(failing(), kPassedDeadline));
      ADD_FAILURE() << "an exception: none rethrown";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "boom");
    }
  }
}

TEST(RuntimeDeadline, CancellingTheAwaitingCoroutineGivesTheOperationsOwnOutcome) {
  struct Case {
    const char* name;
    bool swallows;  // the operation returns a value after its cancellation
  };
  const Case cases[] = {{"cancelled operation", false}, {"operation that returns after its cancellation", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::AsyncSemaphore never(0);
    auto op = [&never](bool swallows) -> asio::awaitable<int> {
      auto [ec, permit] = co_await never.acquire(asio::experimental::as_tuple(asio::use_awaitable));
      if (!ec) co_return 1;
      // It unwinds for a few turns after its cancellation, so that the
      // deadline's branch, cancelled with it, ends first.
      co_await asio::this_coro::reset_cancellation_state();
      for (int i = 0; i < 3; ++i) co_await asio::post(asio::use_awaitable);
      if (swallows) co_return 7;
      throw asio::system_error(ec);
    };
    asio::io_context ctx;
    asio::cancellation_signal cancel;
    std::exception_ptr error;
    std::optional<std::optional<int>> out;
    asio::co_spawn(ctx, rt::with_deadline(op(c.swallows), 1h),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<int> v) {
                     error = e;
                     out.emplace(v);
                   }));
    // Cancelled once the operation waits, with the deadline far away.
    std::function<void()> once_waiting = [&] {
      if (never.waiting() == 0) {
        asio::post(ctx, once_waiting);
        return;
      }
      cancel.emit(asio::cancellation_type::terminal);
    };
    asio::post(ctx, once_waiting);
    ctx.run_for(20s);
    ASSERT_TRUE(out.has_value()) << "the race did not finish";
    EXPECT_EQ(never.waiting(), 0u);
    if (c.swallows) {
      EXPECT_FALSE(error);
      EXPECT_EQ(*out, std::optional<int>(7)) << "the operation's value, not a timeout";
    } else {
      ASSERT_TRUE(error);
      try {
        std::rethrow_exception(error);
      } catch (const asio::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
      } catch (...) {
        ADD_FAILURE() << "another exception";
      }
    }
  }
}

}  // namespace runtime_deadline_test
