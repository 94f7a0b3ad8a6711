#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/crypto_provider.hpp"
#include "util/random_id.hpp"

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

// Whichever of the library's OpenSSL calls comes first in a process (here a
// random draw, not a TLS set-up), OpenSSL is initialised without its exit
// handler: once exit() has begun, a thread of the library may still build a
// TLS context (an exit handler registered first runs last, after any that
// OpenSSL would have registered).
TEST(UtilCryptoProviderDeathTest, OpenSslOutlivesTheExitWhicheverLibraryCallCameFirst) {
  EXPECT_EXIT(
      {
        std::atexit([] {
          SSL_CTX* context = SSL_CTX_new(TLS_client_method());
          const bool built = context != nullptr;
          SSL_CTX_free(context);
          std::_Exit(built ? 0 : 3);
        });
        (void)vantrel::util::random_id::random_u64();
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace util_crypto_provider_test
