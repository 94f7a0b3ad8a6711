#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "util/tls_gate.hpp"

namespace util_tls_gate_test {

using namespace std::chrono_literals;
namespace tls_gate = vantrel::util::tls_gate;

// ctest runs every test in its own process, so the gate closes for this
// test alone; the threads it parks stay asleep until the process ends.
TEST(UtilTlsGate, TheExitWaitsForTheTokenHeldAndNoThreadGoesOnPastTheClosedGate) {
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

  std::atomic<bool> latecomer_went_on{false};
  std::thread latecomer([&] {
    const tls_gate::Token token;
    latecomer_went_on.store(true);
  });
  // The closing thread itself goes on.
  { const tls_gate::Token own; }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(holder_went_on.load());
  EXPECT_FALSE(latecomer_went_on.load());
  holder.detach();
  latecomer.detach();
}

}  // namespace util_tls_gate_test
