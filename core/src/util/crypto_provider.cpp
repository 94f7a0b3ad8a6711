#include "util/crypto_provider.hpp"

#include <asio/ssl/detail/openssl_init.hpp>
#include <openssl/ssl.h>

#include <mutex>
#include <new>

namespace vantrel::util {

namespace {

// Asio's user held for good (see the header), taken as the program starts,
// before any of its threads can be in exit(); made in place and never
// destroyed.
using AsioOpensslUser = asio::ssl::detail::openssl_init<>;
alignas(AsioOpensslUser) unsigned char g_asio_openssl_user[sizeof(AsioOpensslUser)];
[[maybe_unused]] const auto* const g_asio_openssl_user_taken =
    ::new (static_cast<void*>(g_asio_openssl_user)) AsioOpensslUser();

// OpenSSL registers its exit handler at its first initialisation unless
// told not to, and any of its calls initialises it: a first call of the
// library's that is no TLS set-up (a random draw, a pin's hash, a trust
// root's parsing) would register it. Initialised here, as the program
// loads the library, no call of the library's can come first.
[[maybe_unused]] const int g_openssl_initialised_at_load = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

}  // namespace

bool install_crypto_provider() noexcept {
  static std::once_flag once;
  bool installed = false;
  try {
    std::call_once(once, [&] {
      // A zero result leaves OpenSSL's own error queue set; the first TLS
      // configuration then fails with that error, which is where it is
      // reported. Without OpenSSL's exit handler (see the header).
      (void)OPENSSL_init_ssl(
          OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);
      installed = true;
    });
  } catch (...) {
    // call_once reports a system error only when threads are unusable.
  }
  return installed;
}

}  // namespace vantrel::util
