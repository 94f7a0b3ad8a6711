// run_blocking: drives an operation on the calling thread, honours
// interruption by cancelling and draining, refuses runtime threads.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "util/secret_traces.hpp"

namespace runtime_blocking_test {

namespace rt = vantrel::runtime;
using vantrel::error::Error;
using namespace std::chrono_literals;

namespace {

template <typename T>
using Result = std::expected<T, Error>;

// Sets a flag when destroyed: proof that a coroutine frame has unwound.
struct SetOnDestroy {
  bool& flag;
  ~SetOnDestroy() { flag = true; }
};

}  // namespace

TEST(RuntimeBlocking, ReturnsTheOperationsResultRunOnTheCallingThread) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<Result<int>>()> op;
    std::optional<int> value;
    std::string error_contains;
  };
  const Case cases[] = {
      {"value",
       []() -> asio::awaitable<Result<int>> {
         asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
         co_await timer.async_wait(asio::use_awaitable);
         co_return 7;
       },
       7, ""},
      {"error value",
       []() -> asio::awaitable<Result<int>> { co_return std::unexpected(Error::config_internal("bad thing")); },
       std::nullopt, "bad thing"},
      {"exception",
       []() -> asio::awaitable<Result<int>> {
         throw std::runtime_error("kaput");
         co_return 0;
       },
       std::nullopt, "kaput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread::id ran_on;
    auto op = [&]() -> asio::awaitable<Result<int>> {
      ran_on = std::this_thread::get_id();
      co_return co_await c.op();
    };
    Result<int> r = rt::run_blocking(op());
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().to_string().find(c.error_contains), std::string::npos) << r.error().to_string();
    }
  }
}

TEST(RuntimeBlocking, VoidOperation) {
  bool ran = false;
  auto op = [&]() -> asio::awaitable<Result<void>> {
    ran = true;
    co_return Result<void>{};
  };
  EXPECT_TRUE(rt::run_blocking(op()).has_value());
  EXPECT_TRUE(ran);
}

TEST(RuntimeBlocking, InterruptCancelsAndDrainsUntilTheOperationHasFinished) {
  struct Case {
    const char* name;
    rt::Interrupt::result_type (*verdict)();
    std::string expected;
  };
  const Case cases[] = {
      {"interrupt error", [] { return std::optional<Error>(Error::config_internal("KeyboardInterrupt")); },
       "KeyboardInterrupt"},
      {"interrupt throws", []() -> std::optional<Error> { throw std::runtime_error("signal check failed"); },
       "blocking call interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool unwound = false;
    bool cleaned_up = false;
    auto op = [&]() -> asio::awaitable<Result<int>> {
      SetOnDestroy guard{unwound};
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex, 1h);
      bool cancelled = false;
      try {
        co_await timer.async_wait(asio::use_awaitable);
      } catch (const std::system_error&) {
        cancelled = true;
      }
      if (cancelled) {
        // Asynchronous cleanup after cancellation: only finishes if the
        // caller keeps running the context after interrupting.
        co_await asio::this_coro::reset_cancellation_state();
        asio::steady_timer pause(ex, 3 * rt::kSlice);
        co_await pause.async_wait(asio::use_awaitable);
        cleaned_up = true;
      }
      co_return 1;
    };
    int checks = 0;
    std::thread::id checked_on;
    Result<int> r = rt::run_blocking(op(), [&]() -> std::optional<Error> {
      checked_on = std::this_thread::get_id();
      if (++checks < 3) return std::nullopt;
      return c.verdict();
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find(c.expected), std::string::npos) << r.error().to_string();
    EXPECT_EQ(checks, 3);  // not consulted again once the operation was cancelled
    EXPECT_EQ(checked_on, std::this_thread::get_id());
    EXPECT_TRUE(cleaned_up);
    EXPECT_TRUE(unwound);
  }
}

TEST(RuntimeBlocking, ACallAfterAnotherOrInsideAnothersOperationRunsToItsOwnEnd) {
  auto after_a_turn = [](int value) -> asio::awaitable<Result<int>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return value;
  };
  auto forever = []() -> asio::awaitable<Result<int>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 0;
  };
  // A call made while the thread's first call runs: it has a context of its
  // own, and the outer operation goes on once it has returned.
  auto nesting = [&]() -> asio::awaitable<Result<int>> {
    Result<int> inner = rt::run_blocking(after_a_turn(2));
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return inner.value_or(-1) * 10;
  };
  struct Step {
    const char* name;
    std::function<Result<int>()> call;
    std::optional<int> value;  // nullopt: the interruption's error
  };
  const Step steps[] = {
      {"first", [&] { return rt::run_blocking(after_a_turn(1)); }, 1},
      {"second", [&] { return rt::run_blocking(after_a_turn(2)); }, 2},
      {"interrupted",
       [&] {
         return rt::run_blocking(forever(), [] { return std::optional<Error>(Error::config_internal("stop")); });
       },
       std::nullopt},
      {"after the interrupted one", [&] { return rt::run_blocking(after_a_turn(3)); }, 3},
      {"nested", [&] { return rt::run_blocking(nesting()); }, 20},
      {"after the nested one", [&] { return rt::run_blocking(after_a_turn(4)); }, 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Result<int> r = step.call();
    if (step.value) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, *step.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().to_string().find("stop"), std::string::npos) << r.error().to_string();
    }
  }
}

TEST(RuntimeBlocking, RefusedOnRuntimeThreads) {
  auto& runtime = rt::Runtime::instance();
  for (auto executor : {runtime.executor(), runtime.blocking_executor()}) {
    std::promise<Result<int>> answer;
    bool ran = false;
    asio::post(executor, [&] {
      auto op = [&]() -> asio::awaitable<Result<int>> {
        ran = true;
        co_return 1;
      };
      answer.set_value(rt::run_blocking(op()));
    });
    auto future = answer.get_future();
    // A deadlock would leave the future unset; the cap keeps the test finite.
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    Result<int> r = future.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("blocking call made from a runtime thread"), std::string::npos)
        << r.error().to_string();
    EXPECT_FALSE(ran);
  }
  EXPECT_FALSE(rt::Runtime::on_runtime_thread());
}

TEST(RuntimeBlocking, AwaitsWorkCompletedByTheRuntime) {
  // The operation waits for a job on the blocking pool; its completion is
  // posted back into the caller's context.
  auto op = []() -> asio::awaitable<Result<std::string>> {
    auto name = co_await rt::Runtime::instance().spawn_blocking(
        [] { return std::string(rt::Runtime::current_thread_name()); });
    co_return name;
  };
  Result<std::string> r = rt::run_blocking(op());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->rfind("vantrel-blocking-", 0), 0u) << *r;
}

// The call is the caller's unit of work: a handler on its context that
// copied a secret and threw ends the call, and the caller is wiped as the
// call returns, as the pools' threads are after a handler that threw.
TEST(RuntimeBlocking, AHandlerThatThrowsEndsTheCallWithTheCallerWiped) {
  auto op = []() -> asio::awaitable<Result<int>> {
    auto executor = co_await asio::this_coro::executor;
    asio::post(executor, [] {
      vantrel::util::secret_traces::mark();
      throw std::runtime_error("a handler that copied a secret");
    });
    asio::steady_timer long_wait(executor, 60s);
    co_await long_wait.async_wait(asio::use_awaitable);
    co_return 1;
  };
  const Result<int> got = rt::run_blocking(op());
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().to_string().find("a handler that copied a secret"), std::string::npos) << got.error().to_string();
  EXPECT_FALSE(vantrel::util::secret_traces::marked());
}

}  // namespace runtime_blocking_test
