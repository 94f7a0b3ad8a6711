#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/own_process.hpp"
#include "util/tls_gate.hpp"

namespace util_tls_gate_test {

using namespace std::chrono_literals;
namespace tls_gate = vantrel::util::tls_gate;

// Waits until `n` threads have met the closed gate; false past a watchdog
// far above what parking takes.
bool parked_at_least(std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (tls_gate::parked() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The gate's closing is process-wide and for good: each test that closes it
// runs in a process of its own, where the threads it parks stay asleep.
TEST(UtilTlsGate, TheExitWaitsForTheTokenHeldAndNoThreadGoesOnPastTheClosedGate) {
  vantrel::test::in_own_process([&] {
    std::atomic<bool> inside{false};
    std::atomic<bool> let_go{false};
    std::atomic<bool> holder_went_on{false};
    std::thread holder([&] {
      {
        const tls_gate::Token token;
        inside.store(true);
        while (!let_go.load()) std::this_thread::sleep_for(1ms);
      }
      holder_went_on.store(true);
    });
    while (!inside.load()) std::this_thread::sleep_for(1ms);

    EXPECT_FALSE(tls_gate::closed());
    EXPECT_FALSE(tls_gate::close_and_wait(50ms));  // the bound, with the token held
    EXPECT_TRUE(tls_gate::closed());
    let_go.store(true);
    EXPECT_TRUE(tls_gate::close_and_wait(30s));
    ASSERT_TRUE(parked_at_least(1));

    std::atomic<bool> latecomer_went_on{false};
    std::thread latecomer([&] {
      const tls_gate::Token token;
      latecomer_went_on.store(true);
    });
    ASSERT_TRUE(parked_at_least(2));
    // Neither the parked threads nor the closer's own token hold a count.
    {
      const tls_gate::Token own;  // the closing thread itself goes on
      EXPECT_TRUE(tls_gate::close_and_wait(50ms));
    }
    EXPECT_TRUE(tls_gate::close_and_wait(50ms));
    EXPECT_FALSE(holder_went_on.load());
    EXPECT_FALSE(latecomer_went_on.load());
    holder.detach();
    latecomer.detach();
  });
}

// A thread inside nested tokens that meets the closed gate at the inner one,
// and a thread that parks for the program's end inside a token: neither is
// waited for.
TEST(UtilTlsGate, AThreadThatParksGivesBackEveryTokenItHolds) {
  vantrel::test::in_own_process([&] {
    std::atomic<bool> inside{false};
    std::atomic<bool> go_deeper{false};
    std::thread nested([&] {
      const tls_gate::Token outer;
      inside.store(true);
      while (!go_deeper.load()) std::this_thread::sleep_for(1ms);
      const tls_gate::Token inner;  // parks: the gate is closed
    });
    std::atomic<bool> parking_inside{false};
    std::thread parking([&] {
      const tls_gate::Token held;
      parking_inside.store(true);
      while (!tls_gate::closed()) std::this_thread::sleep_for(1ms);
      tls_gate::park();
    });
    while (!inside.load() || !parking_inside.load()) std::this_thread::sleep_for(1ms);

    EXPECT_FALSE(tls_gate::close_and_wait(50ms));  // both hold their tokens
    go_deeper.store(true);
    ASSERT_TRUE(parked_at_least(2));
    EXPECT_TRUE(tls_gate::close_and_wait(50ms));
    nested.detach();
    parking.detach();
  });
}

// What registers with the gate (the runtime, its contexts' stop) is run by
// the closing, before the wait: a thread that holds a token while it serves
// is let go by its hook and parks.
TEST(UtilTlsGate, TheClosingRunsTheHooksBeforeItWaits) {
  vantrel::test::in_own_process([&] {
    std::atomic<bool> serving{false};
    std::atomic<bool> stop{false};
    std::thread server([&] {
      const tls_gate::Token serves;
      serving.store(true);
      while (!stop.load()) std::this_thread::sleep_for(1ms);
    });
    while (!serving.load()) std::this_thread::sleep_for(1ms);
    int runs = 0;
    tls_gate::on_close([&] {
      ++runs;
      stop.store(true);
    });
    EXPECT_TRUE(tls_gate::close_and_wait(20s));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(parked_at_least(1));
    tls_gate::on_close([&] { ++runs; });  // too late: not run
    EXPECT_TRUE(tls_gate::close_and_wait(50ms));
    EXPECT_EQ(runs, 1);
    server.detach();
  });
}

TEST(UtilTlsGate, TheExitBoundIsTwoSecondsUnlessATestMakesItAnother) {
  EXPECT_EQ(tls_gate::exit_bound(), 2000ms);
  tls_gate::set_exit_bound(60s);
  EXPECT_EQ(tls_gate::exit_bound(), 60000ms);
  tls_gate::set_exit_bound(2000ms);
  EXPECT_FALSE(tls_gate::closed());
}

}  // namespace util_tls_gate_test
