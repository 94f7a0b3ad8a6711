#include "strave/io_loop/ping.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "observability/log.hpp"
#include "strave/io_loop/channel.hpp"

namespace strave_ping_test {

namespace {

using namespace std::chrono_literals;
namespace io = vantrel::strave::io_loop;
namespace ping = vantrel::strave::io_loop::ping;
namespace vlog = vantrel::observability::log;
using io::Instant;

// A clock that moves only when the loop sleeps; `at` runs hooks once the
// clock has reached their time.
struct FakeTime {
  Instant now = Instant{} + 1h;
  Instant start = now;
  std::vector<std::chrono::nanoseconds> slept;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> hooks;

  ping::Clock clock() {
    return [this] { return now; };
  }
  io::Sleep sleep() {
    return [this](std::chrono::nanoseconds d) {
      slept.push_back(d);
      now += d;
      for (auto& [when, hook] : hooks) {
        if (hook && now - start >= when) {
          auto run = std::move(hook);
          hook = nullptr;
          run();
        }
      }
    };
  }
  std::chrono::milliseconds elapsed() const { return std::chrono::duration_cast<std::chrono::milliseconds>(now - start); }
};

struct Pings {
  FakeTime& time;
  std::vector<std::chrono::milliseconds> at{};
  std::function<ping::Queued()> answer = [] { return ping::Queued::Yes; };
  ping::QueuePing queue() {
    return [this] {
      at.push_back(time.elapsed());
      return answer();
    };
  }
};

std::vector<std::chrono::milliseconds> every(std::chrono::milliseconds from, std::chrono::milliseconds to,
                                             std::chrono::milliseconds step) {
  std::vector<std::chrono::milliseconds> out;
  for (auto t = from; t <= to; t += step) out.push_back(t);
  return out;
}

TEST(StravePing, FirstPingAfterTwoSecondsThenEveryInterval) {
  struct Case {
    std::chrono::milliseconds interval;
    std::chrono::milliseconds stop_at;
    std::vector<std::chrono::milliseconds> pings;
  };
  const std::vector<Case> cases = {
      {100ms, 3050ms, every(2000ms, 3000ms, 100ms)},
      {250ms, 3100ms, every(2000ms, 3000ms, 250ms)},
      {100ms, 1990ms, {}},
  };
  for (const auto& c : cases) {
    FakeTime time;
    Pings pings{time};
    std::atomic<bool> stop{false}, authenticated{true};
    time.hooks.emplace_back(c.stop_at, [&] { stop = true; });
    ping::ping_loop(pings.queue(), stop, authenticated, c.interval, time.clock(), time.sleep());
    EXPECT_EQ(pings.at, c.pings) << c.interval.count();
    for (auto d : time.slept) EXPECT_LE(d, 100ms);
    // It ends within the slice in which the flag was set.
    EXPECT_LT(time.elapsed() - c.stop_at, 100ms);
  }
}

TEST(StravePing, NothingIsQueuedWhileNotLoggedIn) {
  FakeTime time;
  Pings pings{time};
  std::atomic<bool> stop{false}, authenticated{false};
  time.hooks.emplace_back(2550ms, [&] { authenticated = true; });  // a re-login completes
  time.hooks.emplace_back(2950ms, [&] { authenticated = false; });  // the connection drops
  time.hooks.emplace_back(4000ms, [&] { stop = true; });
  ping::ping_loop(pings.queue(), stop, authenticated, 200ms, time.clock(), time.sleep());
  EXPECT_EQ(pings.at, (std::vector<std::chrono::milliseconds>{2600ms, 2800ms}));
}

TEST(StravePing, AFullChannelLosesOnlyThatPing) {
  FakeTime time;
  Pings pings{time};
  int calls = 0;
  pings.answer = [&] { return ++calls == 2 ? ping::Queued::Full : ping::Queued::Yes; };
  std::atomic<bool> stop{false}, authenticated{true};
  time.hooks.emplace_back(2450ms, [&] { stop = true; });
  ping::ping_loop(pings.queue(), stop, authenticated, 100ms, time.clock(), time.sleep());
  EXPECT_EQ(pings.at, every(2000ms, 2400ms, 100ms));
}

TEST(StravePing, AGoneIoThreadEndsTheLoopAtTheNextPing) {
  FakeTime time;
  Pings pings{time};
  pings.answer = [] { return ping::Queued::Disconnected; };
  std::atomic<bool> stop{false}, authenticated{true};
  vlog::ScopedCapture capture;
  ping::ping_loop(pings.queue(), stop, authenticated, 100ms, time.clock(), time.sleep());
  EXPECT_EQ(pings.at, (std::vector<std::chrono::milliseconds>{2000ms}));
  EXPECT_EQ(time.elapsed(), 2000ms);
  const auto events = capture.events_with_target("vantrel::strave::io_loop::ping");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "strave-ping thread exiting");
  EXPECT_EQ(events[0].level, vlog::Level::Debug);
}

TEST(StravePing, AThrowingQueueEndsTheThreadQuietly) {
  FakeTime time;
  std::atomic<bool> stop{false}, authenticated{true};
  const ping::QueuePing broken = []() -> ping::Queued { throw std::bad_alloc(); };
  vlog::ScopedCapture capture;
  ping::ping_loop(broken, stop, authenticated, 100ms, time.clock(), time.sleep());
  EXPECT_EQ(capture.events_with_target("vantrel::strave::io_loop::ping").size(), 1u);
}

TEST(StravePing, TheRealLoopStopsWithinASlice) {
  std::atomic<bool> stop{false}, authenticated{true};
  std::atomic<int> queued{0};
  std::thread t([&] {
    ping::ping_loop([&] { return ++queued, ping::Queued::Yes; }, stop, authenticated, 100ms);
  });
  std::this_thread::sleep_for(50ms);
  stop = true;
  t.join();  // inside the first two seconds: it was still waiting
  EXPECT_EQ(queued.load(), 0);
}

TEST(StraveCommandChannel, BoundedFifoWithDisconnectionBothWays) {
  auto [tx, rx] = io::make_channel<std::string>(2);
  auto tx2 = tx;
  EXPECT_TRUE(tx.try_send("a").has_value());
  EXPECT_TRUE(tx2.try_send("b").has_value());
  EXPECT_EQ(tx.try_send("c").error(), io::SendError::Full);
  EXPECT_EQ(tx.pending(), 2u);
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_TRUE(tx.try_send("c").has_value());
  EXPECT_EQ(rx.try_recv().value(), "b");
  tx.release();
  EXPECT_EQ(rx.try_recv().value(), "c");
  EXPECT_EQ(rx.try_recv().error(), io::RecvError::Empty) << "one sender is left";
  tx2.release();
  EXPECT_EQ(rx.try_recv().error(), io::RecvError::Disconnected);

  auto [tx3, rx3] = io::make_channel<std::string>(4);
  EXPECT_TRUE(tx3.try_send("x").has_value());
  rx3.release();
  EXPECT_EQ(tx3.try_send("y").error(), io::SendError::Disconnected);
  EXPECT_EQ(tx3.pending(), 0u) << "what the receiver left behind is dropped";
}

TEST(StraveCommandChannel, ManySendersOneReceiver) {
  auto [tx, rx] = io::make_channel<int>(16384);
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([tx = tx, s]() mutable {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.try_send(s * 1000 + i).has_value());
    });
  }
  tx.release();
  std::vector<int> last(4, -1);
  int received = 0;
  for (;;) {
    auto v = rx.try_recv();
    if (!v) {
      if (v.error() == io::RecvError::Disconnected) break;
      std::this_thread::yield();
      continue;
    }
    const int s = *v / 1000;
    EXPECT_GT(*v % 1000, last[s]) << "each sender's order is kept";
    last[s] = *v % 1000;
    ++received;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(received, 4000);
}

}  // namespace

}  // namespace strave_ping_test
