#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/crypto_provider.hpp"

namespace util_crypto_provider_test {

// ctest runs every test in its own process, so this is the process's first
// installation.
TEST(UtilCryptoProvider, ExactlyOneRacingCallInstalls) {
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (vantrel::util::install_crypto_provider()) winners.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_FALSE(vantrel::util::install_crypto_provider());
}

}  // namespace util_crypto_provider_test
