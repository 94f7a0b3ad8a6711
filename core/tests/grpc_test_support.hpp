#pragma once
// Shared helpers of the gRPC transport tests: driving awaitables from a test
// thread, and the peers they run (support/event_peer.hpp).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "grpc/channel.hpp"
#include "support/event_peer.hpp"

namespace vantrel::test {

template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// Runs `op` to its end on a context owned by the calling thread.
template <typename T>
T block_on(asio::awaitable<T> op) {
  asio::io_context ctx;
  auto guard = asio::make_work_guard(ctx);
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(ctx, as_optional(std::move(op)), [&](std::exception_ptr e, std::optional<T> v) {
    failure = e;
    if (!e) out = std::move(v);
    guard.reset();
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Runs `op` like block_on, but gives up after `limit`: an empty optional
// means the operation was still running then (and has been cancelled). For
// tests whose fault would otherwise show only as a hang.
template <typename T>
std::optional<T> block_on_within(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  return block_on([](asio::awaitable<T> op, std::chrono::steady_clock::duration limit)
                      -> asio::awaitable<std::optional<T>> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto race = std::move(op) || timer.async_wait(asio::use_awaitable);
    auto which = co_await std::move(race);
    if (which.index() == 1) co_return std::nullopt;
    co_return std::optional<T>(std::move(std::get<0>(which)));
  }(std::move(op), limit));
}

inline grpc::channel::ChannelTuning test_tuning() {
  grpc::channel::ChannelTuning t;
  t.keepalive_interval = std::chrono::seconds(30);
  t.keepalive_timeout = std::chrono::seconds(10);
  return t;
}

inline grpc::channel::Channel connect_plain(std::uint16_t port, std::size_t max_message_size = 4 * 1024 * 1024,
                                            grpc::channel::ChannelTuning tuning = test_tuning()) {
  auto ch = block_on(grpc::channel::Channel::connect_h2c_tuned("127.0.0.1", port, max_message_size, tuning,
                                                               std::chrono::seconds(10)));
  if (!ch) throw std::runtime_error("connect failed: " + ch.error().to_string());
  return std::move(*ch);
}

inline std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace vantrel::test
