// A heap scan for secrets left in freed memory. This binary replaces the
// global operator new/delete and OpenSSL's allocator, and while the scan is
// armed it looks in every block freed through them for marker secrets: a
// password, an API key, a terminal key and a session id. Every block this
// library owns goes through one of the two (its own wiping allocators call
// operator new too). libcurl's own buffers come from malloc, out of the
// hooks' sight: after a login, the whole of the process's writable memory is
// read for the secrets the request carried.

#include <gtest/gtest.h>

#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <curl/mprintf.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/creds.hpp"
#include "auth/curl_memory.hpp"
#include "auth/pellam.hpp"
#include "grpc/channel.hpp"
#include "grpc_test_support.hpp"
#include "proto/beta_endpoints.hpp"
#include "runtime/blocking.hpp"
#include "support/fake_login.hpp"
#include "support/streaming_checks.hpp"
#include "util/trust.hpp"

namespace scan {

struct Marker {
  const char* name;
  std::string_view text;
};

// Long and distinctive enough never to occur by chance; the session id and
// the terminal key are lower-case UUIDs, as the service's are.
constexpr Marker kMarkers[] = {
    {"password", "pw-5c4n-m4rk3r-0b7e1d"},
    {"api key", "ak-5c4n-m4rk3r-9f2c44"},
    {"terminal key", "7e5a1c3d-5ca1-4e00-8a11-7e5a1c3d9b01"},
    {"session id", "5e55101d-5ca1-4e00-8a11-5e55101d9b02"},
};

std::atomic<bool> armed{false};
std::atomic<int> hits{0};
std::atomic<const char*> first_hit{nullptr};
bool trace = false;  // VANTREL_SECRET_SCAN_TRACE=1 prints where each hit was freed

// Runs inside the allocator: no allocation, no locks.
void check(const void* block, std::size_t size) noexcept {
  if (block == nullptr || !armed.load(std::memory_order_relaxed)) return;
  for (const auto& m : kMarkers) {
    if (::memmem(block, size, m.text.data(), m.text.size()) != nullptr) {
      const char* expected = nullptr;
      first_hit.compare_exchange_strong(expected, m.name);
      hits.fetch_add(1, std::memory_order_relaxed);
      if (trace) {
        // Where the block was freed, for whoever chases the leak.
        void* frames[32];
        const int n = ::backtrace(frames, 32);
        ::write(STDERR_FILENO, m.name, std::strlen(m.name));
        ::write(STDERR_FILENO, " left in a freed block:\n", 24);
        ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
      }
    }
  }
}

// Blocks start zeroed, so a marker found at release was written during the
// block's own life, not left by an earlier user of the memory (libcurl frees
// its buffers unwiped, and malloc hands them out again).
void* blank(void* p) noexcept {
  if (p != nullptr) std::memset(p, 0, ::malloc_usable_size(p));
  return p;
}

void* acquire(std::size_t n) noexcept { return blank(std::malloc(n == 0 ? 1 : n)); }

void release(void* p) noexcept {
  if (p == nullptr) return;
  check(p, ::malloc_usable_size(p));
  std::free(p);
}

void* openssl_malloc(std::size_t n, const char*, int) { return acquire(n); }
void* openssl_realloc(void* p, std::size_t n, const char*, int) {
  if (p == nullptr) return acquire(n);
  void* fresh = acquire(n);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, p, std::min(n, ::malloc_usable_size(p)));
  release(p);
  return fresh;
}
void openssl_free(void* p, const char*, int) { release(p); }

// Before OpenSSL allocates anything.
__attribute__((constructor(101))) void hook_openssl() {
  if (CRYPTO_set_mem_functions(&openssl_malloc, &openssl_realloc, &openssl_free) != 1) std::abort();
  if (const char* t = std::getenv("VANTREL_SECRET_SCAN_TRACE"); t != nullptr && *t == '1') {
    trace = true;
    void* warm[1];
    ::backtrace(warm, 1);  // loads the unwinder now, not inside the allocator
  }
}

// Copies of `text` in the process's writable mappings (freed heap, live
// heap, stacks, data), read through /proc/self/mem so that an unreadable page
// ends its mapping's read instead of the process. `text` itself must live in
// read-only memory.
std::size_t copies_in_writable_memory(std::string_view text) {
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) throw std::runtime_error("cannot open /proc/self/mem");
  std::ifstream maps("/proc/self/maps");
  std::vector<char> chunk(1 << 20);
  std::size_t found = 0;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    // So large a mapping is a reservation of address space (a sanitizer's
    // shadow), not data: reading it would only map zero pages.
    if (to - from > (1ul << 30)) continue;
    // Chunks overlap by one byte less than the text, so that a copy across
    // their boundary is seen once.
    for (unsigned long at = from; at < to;) {
      const std::size_t want = std::min<unsigned long>(chunk.size(), to - at);
      const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (got < static_cast<ssize_t>(text.size())) break;
      for (const char* p = chunk.data(); (p = static_cast<const char*>(::memmem(
                                              p, chunk.data() + got - p, text.data(), text.size()))) != nullptr;
           ++p) {
        ++found;
      }
      if (at + static_cast<unsigned long>(got) >= to) break;
      at += static_cast<unsigned long>(got) - (text.size() - 1);
    }
  }
  ::close(mem);
  // What was read may hold a copy of `text`; a later scan must not find it.
  OPENSSL_cleanse(chunk.data(), chunk.size());
  return found;
}

struct Armed {
  Armed() {
    hits = 0;
    first_hit = nullptr;
    armed = true;
  }
  ~Armed() { armed = false; }
};

}  // namespace scan

void* operator new(std::size_t n) {
  if (void* p = scan::acquire(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return scan::acquire(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return scan::acquire(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  const auto al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return scan::blank(p);
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void operator delete(void* p) noexcept { scan::release(p); }
void operator delete[](void* p) noexcept { scan::release(p); }
void operator delete(void* p, std::size_t) noexcept { scan::release(p); }
void operator delete[](void* p, std::size_t) noexcept { scan::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { scan::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { scan::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { scan::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { scan::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { scan::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { scan::release(p); }

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// libcurl is this library's to initialise here, as in a host that leaves it
// to the library: before the fakes' control clients, which use libcurl too.
class LibcurlFromTheLibrary : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(auth::curl_memory::initialise_libcurl(), CURLE_OK); }
};
const auto* const kLibcurlFromTheLibrary = ::testing::AddGlobalTestEnvironment(new LibcurlFromTheLibrary);

using nlohmann::json;

std::string_view marker(const char* name) {
  for (const auto& m : scan::kMarkers) {
    if (std::string_view(m.name) == name) return m.text;
  }
  throw std::logic_error("no such marker");
}

// The protocol of each login the service recorded, for a failure's message.
std::string protocols(test::FakeLogin& fake) {
  std::string out;
  for (const auto& request : fake.requests()) {
    if (request.value("path", "") != test::FakeLogin::kLoginPath) continue;
    out += (out.empty() ? "" : ", ") + request.value("protocol", std::string("?"));
  }
  return out;
}

std::string hit_report() {
  const char* first = scan::first_hit.load();
  return std::to_string(scan::hits.load()) + " freed block(s) held a secret, first the " + (first ? first : "-");
}

// The control of every other test here: a block freed with a marker in it
// is seen.
TEST(SecretScan, SeesAMarkerInAFreedBlock) {
  {
    scan::Armed armed;
    auto* block = new std::string(marker("session id"));
    asm volatile("" : : "r"(block) : "memory");
    delete block;
  }
  EXPECT_EQ(scan::hits.load(), 1);
  EXPECT_STREQ(scan::first_hit.load(), "session id");
}

// A login with a password, then one with a key, at `fake`. After each, no
// freed block of this library or OpenSSL held a secret, and no copy of the
// request's secrets is left in writable memory: in no block, freed or live,
// of libcurl's or the libraries it calls either. Each login is scanned on
// its own, so that the second cannot cover the first's leftovers.
void expect_logins_leave_no_secret(test::FakeLogin& fake) {
  fake.set_default({{"status", 200},
                    {"body", json{{"sessionId", std::string(marker("session id"))},
                                  {"user", {{"stockSubscription", 1}}},
                                  {"sessionCreated", "2024-05-01T12:00:00Z"}}
                                 .dump()}});
  ASSERT_TRUE(util::trust::install_trust_policy({{test::read_text_file(fake.ca_pem_path())}}).has_value());
  struct RestoreTrust {
    ~RestoreTrust() { util::trust::restore_production_trust(); }
  } restore_trust;
  const std::string url = fake.url();
  for (const bool by_key : {false, true}) {
    SCOPED_TRACE(by_key ? "a login with an API key" : "a login with a password");
    auth::pellam::ExchangeSettings settings;
    settings.terminal_key = std::string(marker("terminal key"));
    settings.attempt_timeout = 10s;
    settings.connect_timeout = 5s;
    settings.attempts = 1;
    {
      scan::Armed armed;
      {
        const auto creds = by_key ? auth::creds::Credentials::api_key(marker("api key"))
                                  : auth::creds::Credentials::create("someone@example.com", marker("password"));
        auto r = runtime::run_blocking(auth::pellam::authenticate_at(url, creds, std::nullopt, settings));
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->session_id.expose_secret(), marker("session id"));
      }
      // The settings' own copy of the terminal key is the test's, not the library's.
      auth::creds::wipe_string(settings.terminal_key);
    }
    EXPECT_EQ(scan::hits.load(), 0) << hit_report();
    for (const char* name : {"password", "api key", "terminal key"}) {
      std::size_t left = 0;
      EXPECT_TRUE(test::eventually([&] { return (left = scan::copies_in_writable_memory(marker(name))) == 0; }, 5s))
          << left << " copies of the " << name << " in writable memory, the logins over " << protocols(fake);
    }
  }
}

TEST(SecretScan, LoginOverTlsLeavesNoSecretInFreedMemory) {
  test::FakeLogin fake(true);
  expect_logins_leave_no_secret(fake);
}

// A login to a service that offers HTTP/2 leaves nothing behind either: over
// HTTP/2, libcurl's request would sit in nghttp2's buffers, which no
// allocator of this library reaches (curl_memory.hpp).
TEST(SecretScan, LoginToAnHttp2ServiceLeavesNoSecretInMemory) {
  test::FakeLogin fake(true, test::FakeLogin::Protocols::Http2AndHttp1);
  expect_logins_leave_no_secret(fake);
}

// libcurl grows a buffer by realloc: the blocks it moves away from are wiped
// as well as the last one it frees.
TEST(SecretScan, LibcurlLeavesNoCopyOfAGrownBuffer) {
  // Past the first block libcurl allocates, and padding that doubles the
  // buffer a dozen times after it.
  static constexpr char kLead[] = "lead-past-the-first-block-of-the-buffer:";
  static constexpr char kGrown[] = "gr0wn-5c4n-m4rk3r-c1e0a7";
  const std::string padding(64 * 1024, '.');
  char* text = curl_maprintf("%s%s%s", kLead, kGrown, padding.c_str());
  ASSERT_NE(text, nullptr);
  ASSERT_EQ(std::string_view(text).find(kGrown), sizeof kLead - 1);
  // The control: the scan sees libcurl's live buffer.
  EXPECT_GE(scan::copies_in_writable_memory(kGrown), 1u);
  curl_free(text);
  EXPECT_EQ(scan::copies_in_writable_memory(kGrown), 0u);
}

TEST(SecretScan, ARequestLeavesNoSessionIdInFreedMemory) {
  test::Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"messages", {"0a01"}}}})}});
  {
    scan::Armed armed;
    {
      auto ch = test::connect_plain(peer.port());
      proto::StockHistoryTradeRequest request;
      request.query_info = proto::make_query_info(auth::creds::SecretString(marker("session id")),
                                                  proto::client_metadata(), "cpp-test");
      auto read = test::block_on([](const grpc::channel::Channel& ch, proto::StockHistoryTradeRequest request)
                                     -> asio::awaitable<int> {
        auto s = co_await ch.server_streaming<grpc::stream::RawBytes>(std::move(request),
                                                                        proto::QueryMethod<proto::StockHistoryTradeRequestQuery>::path);
        if (!s) co_return -1;
        int n = 0;
        while (auto item = co_await s->next()) {
          if (!*item) co_return -2;
          ++n;
        }
        co_return n;
      }(ch, std::move(request)));
      EXPECT_EQ(read, 1);
    }
    // The channel is gone: its connection closes, and with it nghttp2's
    // session and buffers.
    ASSERT_TRUE(peer.next_event("closed"));
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(scan::hits.load(), 0) << hit_report();
  auto req = peer.next_event("request");
  ASSERT_TRUE(req);
  EXPECT_NE((*req)["body"].get<std::string>().find(test::hex(marker("session id"))), std::string::npos)
      << "the session id was not sent";
}

}  // namespace
}  // namespace vantrel
