// Task-local values: they follow a task across worker threads, stay out of
// tasks spawned inside a scope, and are restored however a scope ends.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_local.hpp"

namespace vantrel::runtime::runtime_task_local_test {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TaskLocal<std::string> g_value;

// Runs a coroutine as a task of the runtime's multi-threaded worker pool.
template <typename T>
T on_workers(asio::awaitable<T> op) {
  auto f = asio::co_spawn(Runtime::instance().executor(), std::move(op), asio::use_future);
  if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the task did not finish");
  return f.get();
}

asio::awaitable<std::string> read_value() {
  auto r = g_value.get();
  co_return (co_await std::move(r)).value_or("<absent>");
}

TEST(RuntimeTaskLocal, FollowsTheTaskAcrossThreadsAndEndsWithTheScope) {
  auto seen = on_workers([]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto before = read_value();
    out.push_back(co_await std::move(before));
    auto scoped = g_value.scope("outer", []() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> in;
      auto ex = co_await asio::this_coro::executor;
      // Hops between workers: each post may resume on another thread.
      for (int i = 0; i < 200; ++i) {
        co_await asio::post(ex, asio::use_awaitable);
        auto r = read_value();
        const std::string v = co_await std::move(r);
        if (v != "outer") in.push_back("lost at hop " + std::to_string(i) + ": " + v);
      }
      auto nested = g_value.scope("inner", read_value());
      in.push_back(co_await std::move(nested));
      auto again = read_value();
      in.push_back(co_await std::move(again));
      co_return in;
    }());
    auto inner = co_await std::move(scoped);
    out.insert(out.end(), inner.begin(), inner.end());
    auto after = read_value();
    out.push_back(co_await std::move(after));
    co_return out;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"<absent>", "inner", "outer", "<absent>"}));
  EXPECT_EQ(g_value.live_entries(), 0u);
}

TEST(RuntimeTaskLocal, SpawnedTasksAndOperatorBranchesDoNotInheritTheDeadlineCarries) {
  auto seen = on_workers(g_value.scope("handler", []() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto ex = co_await asio::this_coro::executor;
    auto spawned = asio::co_spawn(ex, read_value(), asio::use_awaitable);
    out.push_back(co_await std::move(spawned));
    asio::steady_timer t(ex, 10s);
    auto race = read_value() || t.async_wait(asio::use_awaitable);
    auto which = co_await std::move(race);
    out.push_back(which.index() == 0 ? std::get<0>(which) : "timer");
    // The runtime's deadline runs the caller's own operation: it carries.
    auto bounded = with_deadline(read_value(), 10s);
    out.push_back((co_await std::move(bounded)).value_or("timed out"));
    auto own = read_value();
    out.push_back(co_await std::move(own));
    co_return out;
  }()));
  EXPECT_EQ(seen, (std::vector<std::string>{"<absent>", "<absent>", "handler", "handler"}));
  EXPECT_EQ(g_value.live_entries(), 0u);
}

TEST(RuntimeTaskLocal, ThrowingOrDroppedScopeLeavesNothingBehind) {
  auto outcome = on_workers([]() -> asio::awaitable<std::string> {
    std::string out;
    try {
      auto failing = g_value.scope("doomed", []() -> asio::awaitable<void> {
        throw std::runtime_error("handler failed");
        co_return;
      }());
      co_await std::move(failing);
    } catch (const std::runtime_error& e) {
      out = e.what();
    }
    auto after = read_value();
    out += " / " + co_await std::move(after);
    // A scope dropped with its task: the losing branch of a race.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer forever(ex, 1h);
    asio::steady_timer soon(ex, 20ms);
    auto race = g_value.scope("dropped", forever.async_wait(asio::use_awaitable)) ||
                soon.async_wait(asio::use_awaitable);
    auto which = co_await std::move(race);
    out += which.index() == 1 ? " / dropped" : " / not dropped";
    co_return out;
  }());
  EXPECT_EQ(outcome, "handler failed / <absent> / dropped");
  // The dropped branch's frames are destroyed through the executor.
  for (int i = 0; i < 200 && g_value.live_entries() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(g_value.live_entries(), 0u);
}

}  // namespace
}  // namespace vantrel::runtime::runtime_task_local_test
