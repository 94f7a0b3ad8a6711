#pragma once
// Shared helpers of the gRPC transport tests: driving awaitables from a test
// thread and running the Python peers.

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
#include "support/subprocess.hpp"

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

inline constexpr auto kPeerWait = std::chrono::seconds(20);  // a safety limit only

// A peer script under tests/peers, started with the venv Python; the first
// stdout line is {"event": "ready", "port": N}.
class Peer {
 public:
  Peer(const std::string& script, const nlohmann::json& scenario, const std::string& extra_arg = {})
      : proc_(extra_arg.empty()
                  ? std::vector<std::string>{VANTREL_TEST_PYTHON, std::string(VANTREL_TEST_PEERS_DIR) + "/" + script,
                                             scenario.dump()}
                  : std::vector<std::string>{VANTREL_TEST_PYTHON, std::string(VANTREL_TEST_PEERS_DIR) + "/" + script,
                                             scenario.dump(), extra_arg}) {
    auto ready = next_event("ready");
    if (!ready) throw std::runtime_error("peer did not start: " + script);
    port_ = (*ready)["port"].get<std::uint16_t>();
  }

  std::uint16_t port() const noexcept { return port_; }

  // One control line to the peer's stdin (fake_market_data.py reads them,
  // e.g. {"session": id}); false when the peer is gone.
  bool send(const nlohmann::json& command) { return proc_.write_line(command.dump()); }

  // The next event of this name; other events are kept in the log.
  std::optional<nlohmann::json> next_event(const std::string& name,
                                           std::chrono::milliseconds timeout = kPeerWait) {
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if ((*it)["event"] == name) {
        auto ev = *it;
        seen_.erase(it);
        return ev;
      }
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = proc_.read_line(left);
      if (!line) return std::nullopt;
      auto ev = nlohmann::json::parse(*line, nullptr, false);
      if (ev.is_discarded()) continue;
      if (ev["event"] == name) return ev;
      seen_.push_back(std::move(ev));
    }
  }

 private:
  Subprocess proc_;
  std::uint16_t port_ = 0;
  std::vector<nlohmann::json> seen_;
};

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
