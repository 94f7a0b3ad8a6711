#include "auth/curl_memory.hpp"

#include <curl/mprintf.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "observability/log.hpp"
#include "util/crypto_provider.hpp"
#include "util/secret.hpp"
#include "util/tls_gate.hpp"

namespace vantrel::auth::curl_memory {

namespace {

constexpr std::string_view kCurlMemoryTarget = "vantrel::auth::curl_memory";

// Set by the functions below while initialise_libcurl asks libcurl for a
// block on this thread: whether libcurl allocates through them.
thread_local bool t_probing = false;
thread_local bool t_seen = false;

void note() noexcept {
  if (t_probing) t_seen = true;
}

void wiping_free(void* p) {
  if (p == nullptr) return;
  util::secure_wipe(p, ::malloc_usable_size(p));
  std::free(p);
}

void* passing_malloc(std::size_t n) {
  note();
  return std::malloc(n);
}

// Always a new block, so that the old one is wiped before it goes back.
void* wiping_realloc(void* p, std::size_t n) {
  note();
  if (p == nullptr) return std::malloc(n);
  void* fresh = std::malloc(n == 0 ? 1 : n);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, p, std::min(n, ::malloc_usable_size(p)));
  wiping_free(p);
  return fresh;
}

char* passing_strdup(const char* s) {
  note();
  return ::strdup(s);
}

void* passing_calloc(std::size_t count, std::size_t size) {
  note();
  return std::calloc(count, size);
}

struct Initialised {
  CURLcode code = CURLE_OK;
  bool wiping = false;
};

Initialised initialise_once() noexcept {
  Initialised out;
  // libcurl's own initialisation of OpenSSL would register OpenSSL's exit
  // handler, were it the first in the process.
  util::install_crypto_provider();
  out.code = curl_global_init_mem(CURL_GLOBAL_DEFAULT, &passing_malloc, &wiping_free, &wiping_realloc,
                                  &passing_strdup, &passing_calloc);
  if (out.code != CURLE_OK) return out;
  // An earlier initialisation keeps its functions without a word: ask
  // libcurl for a block and see whose functions serve it.
  t_probing = true;
  t_seen = false;
  char* probe = curl_maprintf("%s", "probe");
  out.wiping = t_seen;
  t_probing = false;
  curl_free(probe);
  return out;
}

}  // namespace

CURLcode initialise_libcurl() noexcept {
  static std::once_flag once;
  static Initialised result;
  static std::atomic<bool> reported{false};
  {
    // libcurl's initialisation and OpenSSL's: one step (util/tls_gate.hpp).
    const util::tls_gate::Token token;
    std::call_once(once, [] { result = initialise_once(); });
  }
  if (result.code == CURLE_OK && !result.wiping && !reported.exchange(true)) {
    VANTREL_DEBUG(kCurlMemoryTarget, "libcurl was initialised before this library; its buffers are freed without wiping");
  }
  return result.code;
}

}  // namespace vantrel::auth::curl_memory
