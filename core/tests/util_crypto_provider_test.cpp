#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/crypto_provider.hpp"
#include "util/random_id.hpp"

namespace util_crypto_provider_test {

// The race must be the process's first installation, whatever the tests
// run before it in this process installed: it runs in a child of its own,
// which the threadsafe style starts afresh from the test binary and runs
// this test alone in.
TEST(UtilCryptoProviderDeathTest, ExactlyOneRacingCallInstalls) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
          threads.emplace_back([&] {
            if (vantrel::util::install_crypto_provider()) winners.fetch_add(1);
          });
        }
        for (auto& t : threads) t.join();
        const bool again = vantrel::util::install_crypto_provider();
        std::fprintf(stderr, "installed by %d of 8 racing calls, then by %s later one\n", winners.load(),
                     again ? "a" : "no");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "installed by 1 of 8 racing calls, then by no later one");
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
