// Request permits and the delivery-handler re-entrancy rule.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <string>

#include "korvi/client.hpp"
#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::korvi::client::korvi_client_test {
namespace {

using namespace std::chrono_literals;
using runtime::AsyncSemaphore;

template <typename T>
T on_workers(asio::awaitable<T> op) {
  auto f = asio::co_spawn(runtime::Runtime::instance().executor(), std::move(op), asio::use_future);
  if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the task did not finish");
  return f.get();
}

// What one permit request does within 100 ms: "permit", "reentrancy" or
// "waits". The deadline keeps the request in the calling task's scopes.
asio::awaitable<std::string> try_request(AsyncSemaphore& sem) {
  auto bounded = runtime::with_deadline(acquire_request_permit(sem), 100ms);
  auto r = co_await std::move(bounded);
  if (!r) co_return "waits";
  if (*r) co_return "permit";
  co_return r->error().is<error::Error::HandlerReentrancy>() ? "reentrancy" : r->error().to_string();
}

// A streamed request of `sem` holds one permit while its handler issues a
// request on `target`.
asio::awaitable<std::string> from_handler(AsyncSemaphore& sem, AsyncSemaphore& target) {
  auto held = co_await acquire_request_permit(sem);
  if (!held) co_return "no permit for the stream";
  co_return co_await in_delivery_scope(semaphore_identity(sem), try_request(target));
}

TEST(KorviClientPermits, WhatARequestFromADeliveryHandlerGets) {
  struct Case {
    const char* name;
    std::size_t pool;
    bool other_client;
    const char* outcome;
  };
  const Case cases[] = {
      {"pool 1, same client: fails at once", 1, false, "reentrancy"},
      {"pool 4, same client: takes a free permit", 4, false, "permit"},
      {"pool 1, another client with none free: waits", 1, true, "waits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncSemaphore sem(c.pool);
    AsyncSemaphore other(1);
    auto busy = other.try_acquire();  // the other client's one permit is taken
    ASSERT_TRUE(busy);
    EXPECT_EQ(on_workers(from_handler(sem, c.other_client ? other : sem)), c.outcome);
    EXPECT_EQ(sem.available(), c.pool);  // every permit went back
  }
}

TEST(KorviClientPermits, ATaskSpawnedByTheHandlerWaitsInstead) {
  AsyncSemaphore sem(1);
  auto outcome = on_workers([](AsyncSemaphore& s) -> asio::awaitable<std::string> {
    auto held = co_await acquire_request_permit(s);
    if (!held) co_return "no permit for the stream";
    co_return co_await in_delivery_scope(semaphore_identity(s), [](AsyncSemaphore& s) -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      co_return co_await asio::co_spawn(ex, try_request(s), asio::use_awaitable);
    }(s));
  }(sem));
  EXPECT_EQ(outcome, "waits");
}

TEST(KorviClientPermits, NestedScopesOfTwoClientsNeverWait) {
  AsyncSemaphore a(1);
  AsyncSemaphore b(1);
  auto outcome = on_workers([](AsyncSemaphore& a, AsyncSemaphore& b) -> asio::awaitable<std::string> {
    auto pa = co_await acquire_request_permit(a);
    auto pb = co_await acquire_request_permit(b);
    if (!pa || !pb) co_return "no permits for the streams";
    auto inner = [](AsyncSemaphore& a, AsyncSemaphore& b) -> asio::awaitable<std::string> {
      const std::string ra = co_await try_request(a);
      const std::string rb = co_await try_request(b);
      co_return ra + " " + rb;
    };
    co_return co_await in_delivery_scope(semaphore_identity(a),
                                         in_delivery_scope(semaphore_identity(b), inner(a, b)));
  }(a, b));
  EXPECT_EQ(outcome, "reentrancy reentrancy");
}

TEST(KorviClientPermits, OutsideAHandlerTheExtraRequestWaitsItsTurn) {
  AsyncSemaphore sem(2);
  auto outcome = on_workers([](AsyncSemaphore& s) -> asio::awaitable<std::string> {
    auto p1 = co_await acquire_request_permit(s);
    auto p2 = co_await acquire_request_permit(s);
    if (!p1 || !p2) co_return "no permits";
    std::string out = co_await try_request(s);
    const bool inside = co_await in_delivery_handler(s);
    p1->release();
    out += " " + co_await try_request(s);
    co_return out + (inside ? " inside" : " outside");
  }(sem));
  EXPECT_EQ(outcome, "waits permit outside");
}

}  // namespace
}  // namespace vantrel::korvi::client::korvi_client_test
