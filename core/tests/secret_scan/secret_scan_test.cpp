// A heap scan for secrets left in freed memory. This binary replaces the
// global operator new/delete and OpenSSL's allocator, and while the scan is
// armed it looks in every block freed through them for marker secrets: a
// password, an API key, a terminal key and a session id. Every block this
// library owns goes through one of the two (its own wiping allocators call
// operator new too). libcurl's own buffers come from malloc, out of the
// hooks' sight: after a login, the whole of the process's writable memory is
// read for the secrets the request carried.

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <curl/mprintf.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/creds.hpp"
#include "auth/curl_memory.hpp"
#include "auth/pellam.hpp"
#include "config/config.hpp"
#include "observability/log.hpp"
#include "grpc/channel.hpp"
#include "grpc_test_support.hpp"
#include "proto/beta_endpoints.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "strave/client.hpp"
#include "strave/connection.hpp"
#include "support/fake_login.hpp"
#include "support/fake_strave.hpp"
#include "support/streaming_checks.hpp"
#include "util/secret_traces.hpp"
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
    // The request's: the logins' answers leave copies of theirs in the
    // test's own memory (the scripts it sent the stand-in), out of a wipe's
    // reach and long kept where the allocator holds freed blocks back (the
    // sanitizers' quarantine).
    {"request session id", "5e55101d-5ca1-4e00-8a11-5e55101d9b03"},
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

// The blocking-pool threads that allocate while a row watches: the ones
// that ran its job, since no other job is queued meanwhile.
constexpr int kMaxWatched = 8;
std::atomic<bool> watching_the_pool{false};
std::atomic<pid_t> pool_threads_seen[kMaxWatched];
std::atomic<int> pool_threads_count{0};

void note_pool_thread() noexcept {
  if (!vantrel::runtime::Runtime::current_thread_name().starts_with("vantrel-blocking")) return;
  const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
  const int count = std::min(pool_threads_count.load(), kMaxWatched);
  for (int i = 0; i < count; ++i) {
    if (pool_threads_seen[i].load() == tid) return;
  }
  const int at = pool_threads_count.fetch_add(1);
  if (at < kMaxWatched) pool_threads_seen[at].store(tid);
}

void* acquire(std::size_t n) noexcept {
  if (watching_the_pool.load(std::memory_order_relaxed)) note_pool_thread();
  return blank(std::malloc(n == 0 ? 1 : n));
}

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

// Where a copy was found: the mapping, named by what it is (a thread's
// stack, the heap, a file's data), and how many copies it held.
struct Copies {
  std::size_t count = 0;
  std::string where;  // "2 in the stack of vantrel-blocking-0 (2544 bytes below its stack pointer), 1 in [heap]"
};

// The stack pointer of every other thread of the process, with its name.
struct ThreadAt {
  unsigned long sp = 0;
  std::string name;
};
std::vector<ThreadAt> thread_stack_pointers() {
  std::vector<ThreadAt> out;
  const std::string tasks = "/proc/self/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream syscall(task.path() / "syscall");
    std::string line;
    if (!std::getline(syscall, line)) continue;  // the thread ended meanwhile
    // "nr args... sp pc" for a thread in a system call, "-1 sp pc" for one
    // stopped elsewhere, "running" for this one.
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t end = std::min(line.find(' ', at), line.size());
      fields.emplace_back(line.substr(at, end - at));
      at = end + 1;
    }
    if (fields.size() < 3) continue;
    ThreadAt t;
    t.sp = std::strtoul(fields[fields.size() - 2].c_str(), nullptr, 16);
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, t.name);
    out.push_back(std::move(t));
  }
  return out;
}

// Copies of `text` in the process's writable mappings (freed heap, live
// heap, stacks, data), read through /proc/self/mem so that an unreadable page
// ends its mapping's read instead of the process. `text` itself must live in
// read-only memory.
Copies copies_in_writable_memory(std::string_view text) {
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) throw std::runtime_error("cannot open /proc/self/mem");
  const std::vector<ThreadAt> threads = thread_stack_pointers();
  std::ifstream maps("/proc/self/maps");
  std::vector<char> chunk(1 << 20);
  Copies copies;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &from, &to, perms, &path_at) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    // So large a mapping is a reservation of address space (a sanitizer's
    // shadow), not data: reading it would only map zero pages.
    if (to - from > (1ul << 30)) continue;
    std::size_t here = 0;
    unsigned long lowest = 0;
    // Chunks overlap by one byte less than the text, so that a copy across
    // their boundary is seen once.
    for (unsigned long at = from; at < to;) {
      const std::size_t want = std::min<unsigned long>(chunk.size(), to - at);
      const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (got < static_cast<ssize_t>(text.size())) break;
      for (const char* p = chunk.data(); (p = static_cast<const char*>(::memmem(
                                              p, chunk.data() + got - p, text.data(), text.size()))) != nullptr;
           ++p) {
        if (here++ == 0) lowest = at + static_cast<unsigned long>(p - chunk.data());
      }
      if (at + static_cast<unsigned long>(got) >= to) break;
      at += static_cast<unsigned long>(got) - (text.size() - 1);
    }
    if (here == 0) continue;
    copies.count += here;
    std::string name = path_at > 0 && static_cast<std::size_t>(path_at) < line.size() ? line.substr(path_at) : "";
    if (name.empty()) name = "an anonymous mapping";
    for (const ThreadAt& t : threads) {
      if (t.sp < from || t.sp >= to) continue;
      name = "the stack of " + t.name +
             (lowest < t.sp ? " (" + std::to_string(t.sp - lowest) + " bytes below its stack pointer)" : " (in a live frame)");
    }
    copies.where += (copies.where.empty() ? "" : ", ") + std::to_string(here) + " in " + name;
  }
  ::close(mem);
  // What was read may hold a copy of `text`; a later scan must not find it.
  OPENSSL_cleanse(chunk.data(), chunk.size());
  return copies;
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
  // What each scan found: names, counts and places, never a secret.
  std::vector<std::string> left_behind;
  for (const bool by_key : {false, true}) {
    const std::string login = by_key ? "the login with an API key" : "the login with a password";
    SCOPED_TRACE(login);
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
        EXPECT_FALSE(util::secret_traces::marked()) << "building the credentials left the thread marked";
        auto r = runtime::run_blocking(auth::pellam::authenticate_at(url, creds, std::nullopt, settings));
        EXPECT_FALSE(util::secret_traces::marked()) << "the login went back to its caller with the thread marked";
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->session_id.expose_secret(), marker("session id"));
      }
      // The settings' own copy of the terminal key is the test's, not the library's.
      auth::creds::wipe_string(settings.terminal_key);
    }
    EXPECT_EQ(scan::hits.load(), 0) << hit_report();
    for (const char* name : {"password", "api key", "terminal key"}) {
      scan::Copies left;
      if (!test::eventually([&] { return (left = scan::copies_in_writable_memory(marker(name))).count == 0; }, 5s)) {
        left_behind.push_back("after " + login + ", " + std::to_string(left.count) + " copies of the " + name +
                              " in writable memory: " + left.where);
      }
    }
  }
  // The service's records of the logins hold the secrets: they are read
  // into this process only once every scan is done.
  if (!left_behind.empty()) {
    std::string report;
    for (const auto& line : left_behind) report += line + "\n";
    ADD_FAILURE() << report << "the logins went over " << protocols(fake);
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
  EXPECT_GE(scan::copies_in_writable_memory(kGrown).count, 1u);
  curl_free(text);
  const scan::Copies left = scan::copies_in_writable_memory(kGrown);
  EXPECT_EQ(left.count, 0u) << left.where;
}

// One call whose request carries `session` in its query info: the count of
// the answer's messages, or -1 when the call failed and -2 when its answer
// did.
asio::awaitable<std::expected<int, error::Error>> one_call(const grpc::channel::Channel& ch, std::string_view session) {
  proto::StockHistoryTradeRequest request;
  request.query_info =
      proto::make_query_info(auth::creds::SecretString(session), proto::client_metadata(), "cpp-test");
  auto s = co_await ch.server_streaming<grpc::stream::RawBytes>(
      std::move(request), proto::QueryMethod<proto::StockHistoryTradeRequestQuery>::path);
  if (!s) co_return -1;
  int n = 0;
  while (auto item = co_await s->next()) {
    if (!*item) co_return -2;
    ++n;
  }
  co_return n;
}

// A request carries the session id: neither the freed blocks nor the
// stacks and registers of the threads that encoded it (the caller's, in a
// blocking call) and sent it (a runtime thread's) keep a copy.
TEST(SecretScan, ARequestLeavesNoSessionIdInFreedMemory) {
  test::Peer peer("raw_h2_peer.py", {{"calls", json::array({{{"messages", {"0a01"}}}})}});
  {
    scan::Armed armed;
    {
      auto ch = test::connect_plain(peer.port());
      auto read = runtime::run_blocking(one_call(ch, marker("request session id")));
      EXPECT_FALSE(util::secret_traces::marked()) << "the call went back to its caller with the thread marked";
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(*read, 1);
    }
    // The channel is gone: its connection closes, and with it nghttp2's
    // session and buffers.
    ASSERT_TRUE(peer.next_event("closed"));
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(scan::hits.load(), 0) << hit_report();
  scan::Copies left;
  EXPECT_TRUE(test::eventually([&] { return (left = scan::copies_in_writable_memory(marker("request session id"))).count == 0; }, 5s))
      << left.count << " copies of the session id in writable memory: " << left.where;
  auto req = peer.next_event("request");
  ASSERT_TRUE(req);
  EXPECT_NE((*req)["body"].get<std::string>().find(test::hex(marker("request session id"))), std::string::npos)
      << "the session id was not sent";
}


// What a thread of the library keeps in its registers and leaves on its
// stack, whatever the CPU and however anything was linked: a marker is put
// into vector registers, and a signal saves them on the thread's stack at
// once, as the loader's lazy binding would. Once the unit of work returns,
// the thread's clean-up must have cleared the spilled frame, and the
// registers too: a second signal, taken between units of work, saves them
// again.
namespace spill {

#if defined(__x86_64__)
// Sixteen bytes: one register of any x86-64 CPU holds them whole, and they
// live in read-only memory, out of the scan's reach.
alignas(16) constexpr char kMarker[16] = {'r', 'e', 'g', '-', '5', 'c', '4', 'n', '-', 'm', '4', 'r', 'k', '3', 'r', '!'};
alignas(16) constexpr char kControl[16] = {'c', 't', 'l', '-', '5', 'c', '4', 'n', '-', 'm', '4', 'r', 'k', '3', 'r', '?'};

std::atomic<int> taken{0};
void on_signal(int) { taken.fetch_add(1, std::memory_order_relaxed); }

void install_handler() {
  struct sigaction action {};
  action.sa_handler = &on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &action, nullptr), 0);
}

// Loads the marker into eight registers and signals the thread itself in
// the same breath: the signal is taken on the way back from the system
// call, so the kernel saves exactly those registers in the signal's frame,
// which is dead once the handler returns.
[[gnu::noinline]] void load_and_take_signal(const char* marker) {
  long result = SYS_tgkill;
  asm volatile(
      "movdqu (%[m]), %%xmm8\n\tmovdqu (%[m]), %%xmm9\n\tmovdqu (%[m]), %%xmm10\n\tmovdqu (%[m]), %%xmm11\n\t"
      "movdqu (%[m]), %%xmm12\n\tmovdqu (%[m]), %%xmm13\n\tmovdqu (%[m]), %%xmm14\n\tmovdqu (%[m]), %%xmm15\n\t"
      "syscall"
      : "+a"(result)
      : "D"(static_cast<long>(::getpid())), "S"(static_cast<long>(::gettid())), "d"(static_cast<long>(SIGUSR2)),
        [m] "r"(marker)
      : "rcx", "r11", "memory", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

// A unit of secret work: it marks the thread, as the library's do, and
// spills several kilobytes below its caller, where the waits that follow it
// never reach: only a clean-up clears that frame.
[[gnu::noinline]] void secret_work(const char* marker) {
  volatile unsigned char depth[8192];
  depth[0] = 0;
  depth[sizeof depth - 1] = 0;
  util::secret_traces::mark();
  load_and_take_signal(marker);
  asm volatile("" : : "r"(depth) : "memory");
}

// Makes `thread`, between units of work, save its registers on its stack.
void spill_registers_of(pthread_t thread) {
  const int before = taken.load();
  ASSERT_EQ(::pthread_kill(thread, SIGUSR2), 0);
  ASSERT_TRUE(test::eventually([&] { return taken.load() > before; }, 5s));
}

// A thread of the test's own that runs `work` and then idles until the
// row is done with it.
class IdleAfter {
 public:
  explicit IdleAfter(std::function<void()> work)
      : thread_([this, work = std::move(work)] {
          work();
          std::unique_lock lock(mu_);
          worked_ = true;
          cv_.notify_all();
          cv_.wait(lock, [this] { return done_; });
        }) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return worked_; });
  }
  ~IdleAfter() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  pthread_t handle() { return thread_.native_handle(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool worked_ = false;
  bool done_ = false;
  std::thread thread_;
};

// Whether a kind whose thread goes back to its caller left it marked.
std::atomic<bool> back_marked{false};

struct ThreadKind {
  const char* name;
  // Runs secret_work(marker) as a unit of work of a thread of this kind and
  // returns that thread, with what keeps it alive until the row ends.
  std::function<std::pair<pthread_t, std::shared_ptr<void>>(const char* marker)> run;
};

const ThreadKind kThreadKinds[] = {
    {"a blocking-pool job",
     [](const char* marker) -> std::pair<pthread_t, std::shared_ptr<void>> {
       auto job = [marker] {
         secret_work(marker);
         return pthread_self();
       };
       auto r = runtime::run_blocking([](decltype(job) job) -> asio::awaitable<std::expected<pthread_t, error::Error>> {
         auto running = runtime::Runtime::instance().spawn_blocking(std::move(job));
         co_return co_await std::move(running);
       }(std::move(job)));
       if (!r) throw std::runtime_error(r.error().to_string());
       return {*r, nullptr};
     }},
    {"a runtime worker's handler",
     [](const char* marker) -> std::pair<pthread_t, std::shared_ptr<void>> {
       std::promise<pthread_t> ran;
       auto done = ran.get_future();
       asio::post(runtime::Runtime::instance().executor(), [marker, &ran] {
         secret_work(marker);
         ran.set_value(pthread_self());
       });
       return {done.get(), nullptr};
     }},
    {"the caller of a blocking call",
     [](const char* marker) -> std::pair<pthread_t, std::shared_ptr<void>> {
       auto idle = std::make_shared<IdleAfter>([marker] {
         auto r = runtime::run_blocking([](const char* marker) -> asio::awaitable<std::expected<int, error::Error>> {
           secret_work(marker);
           co_return 0;
         }(marker));
         if (!r) std::abort();
         back_marked = util::secret_traces::marked();
       });
       return {idle->handle(), idle};
     }},
    {"a scope that ends in a boundary (a streaming login's)",
     [](const char* marker) -> std::pair<pthread_t, std::shared_ptr<void>> {
       auto idle = std::make_shared<IdleAfter>([marker] {
         {
           const util::secret_traces::Boundary boundary;
           secret_work(marker);
         }
         back_marked = util::secret_traces::marked();
       });
       return {idle->handle(), idle};
     }},
};
#endif

}  // namespace spill

TEST(SecretScan, ALibraryThreadLeavesNoSpilledRegisterOfASecretBehind) {
#if defined(__x86_64__)
  spill::install_handler();
  using spill::kControl;
  using spill::kMarker;
  const std::string_view control(kControl, sizeof kControl), secret(kMarker, sizeof kMarker);
  {
    // The control: a thread that does not clean up keeps the spilled frame.
    spill::IdleAfter plain([] { spill::secret_work(kControl); });
    const scan::Copies seen = scan::copies_in_writable_memory(control);
    EXPECT_GE(seen.count, 1u) << "a signal's frame on a plain thread's stack was not seen";
  }
  for (const auto& kind : spill::kThreadKinds) {
    SCOPED_TRACE(kind.name);
    spill::back_marked = false;
    const auto [thread, keep] = kind.run(kMarker);
    EXPECT_FALSE(spill::back_marked.load()) << "the thread went back to its caller marked";
    scan::Copies left;
    // The thread wipes itself as the unit of work returns to it.
    EXPECT_TRUE(test::eventually([&] { return (left = scan::copies_in_writable_memory(secret)).count == 0; }, 5s))
        << "after the work, " << left.count << " copies of the marker: " << left.where;
    // And its registers were cleared: saved again now, they hold nothing.
    EXPECT_TRUE(test::eventually(
        [&] {
          spill::spill_registers_of(thread);
          return (left = scan::copies_in_writable_memory(secret)).count == 0;
        },
        5s))
        << "once the thread idles, " << left.count << " copies of the marker: " << left.where;
  }
#else
  GTEST_SKIP() << "the marker is put into registers by x86-64 instructions";
#endif
}

// The real logins, each scanned on the thread that ran it: its stack, where
// the dead frames of the exchange lie, and its registers, saved there by a
// signal. A register holds a piece of what it copied, so any eight bytes of
// a secret in a row count as a copy (a control shows that such pieces are
// not found by chance).
namespace login_threads {

#if defined(__x86_64__)
constexpr std::string_view kPassword = "pw-9q2x-l0g1n-7hr34d-5c4n-m4rk3r-0f-f1fty-s1x-by7e5-x";
constexpr std::string_view kApiKey = "ak-m8v4-api-k3y-c4rr13d-by-th3-s3nd1ng-7hr34d-6k0p-y";
constexpr std::string_view kSessionId = "d1a7e0c3-8b4f-4a92-9c6e-3f0b7d2a5e18";
constexpr std::string_view kRequestSessionId = "a3c9e2f1-6d0b-4e7a-b5c8-9f1e2d3c4b5a";
// The controls' own, which no login sends.
constexpr std::string_view kLeftOnPurpose = "c7-n0t-4-l0g1n-bu7-4-c0py-l3f7-0n-purp05e-zz";
constexpr std::size_t kPiece = 8;

pid_t tid_now() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The stack pointer of the thread `tid`, stopped in a system call or
// elsewhere; 0 when it is not to be read.
unsigned long stack_pointer_of(pid_t tid) {
  if (tid == tid_now()) {
    unsigned char here = 0;
    asm volatile("" : : "r"(&here) : "memory");
    return reinterpret_cast<unsigned long>(&here);
  }
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string line;
  if (!std::getline(syscall, line)) return 0;
  const std::size_t last = line.rfind(' ');
  if (last == std::string::npos || last == 0) return 0;
  const std::size_t before = line.rfind(' ', last - 1);
  return std::strtoul(line.substr(before + 1, last - before - 1).c_str(), nullptr, 16);
}

// Pieces of `secret` (kPiece bytes of it in a row; pieces that overlap are
// one copy) in the mapping that holds the stack of the thread `tid`; -1 when
// that stack was not found.
long pieces_on_the_stack_of(pid_t tid, std::string_view secret) {
  const unsigned long sp = stack_pointer_of(tid);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2 || sp < from || sp >= to) continue;
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) return -1;
    std::vector<char> stack(to - from);
    const ssize_t got = ::pread(mem, stack.data(), stack.size(), static_cast<off_t>(from));
    ::close(mem);
    if (got != static_cast<ssize_t>(stack.size())) return -1;
    // One pass: every eight bytes of the stack against every piece.
    std::vector<std::uint64_t> wanted;
    for (std::size_t i = 0; i + kPiece <= secret.size(); ++i) {
      std::uint64_t word = 0;
      std::memcpy(&word, secret.data() + i, kPiece);
      wanted.push_back(word);
    }
    std::sort(wanted.begin(), wanted.end());
    long pieces = 0;
    std::size_t last = 0;
    for (std::size_t at = 0; at + kPiece <= stack.size(); ++at) {
      if (stack[at] == 0) continue;
      std::uint64_t word = 0;
      std::memcpy(&word, stack.data() + at, kPiece);
      if (!std::binary_search(wanted.begin(), wanted.end(), word)) continue;
      if (pieces == 0 || at >= last + kPiece) ++pieces;
      last = at;
    }
    OPENSSL_cleanse(&wanted.front(), wanted.size() * sizeof wanted.front());
    OPENSSL_cleanse(stack.data(), stack.size());
    return pieces;
  }
  return -1;
}

// What the calling thread holds of `secret`: its registers, saved on its
// stack by a signal it sends itself, and its stack. Names and counts, never
// a secret.
std::string left_here(std::string_view secret) {
  const int before = spill::taken.load();
  ::syscall(SYS_tgkill, ::getpid(), tid_now(), SIGUSR2);
  if (spill::taken.load() == before) return "the signal was not taken";
  const long pieces = pieces_on_the_stack_of(tid_now(), secret);
  return pieces == 0 ? "" : std::to_string(pieces) + " piece(s) on its stack or in its registers";
}

// left_here, whose own traces of the secret (the scan compares its pieces
// in registers) are then wiped off this thread: a later scan finds only
// what the login left.
[[gnu::noinline]] std::string scanned_here(std::string_view secret) {
  std::string left = left_here(secret);
  util::secret_traces::mark();
  util::secret_traces::wipe();
  return left;
}

// The same for the thread `tid`, which idles: its stack as it is, and then
// its registers, which a signal saves there.
std::string left_on(pid_t tid, std::string_view secret) {
  std::string out;
  const long on_stack = pieces_on_the_stack_of(tid, secret);
  if (on_stack != 0) out += std::to_string(on_stack) + " piece(s) on its stack";
  const int before = spill::taken.load();
  if (::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR2) != 0 ||
      !test::eventually([&] { return spill::taken.load() > before; }, 5s)) {
    return out + (out.empty() ? "" : "; ") + "its registers were not saved";
  }
  const long spilled = pieces_on_the_stack_of(tid, secret) - on_stack;
  if (spilled != 0) out += (out.empty() ? "" : "; ") + std::to_string(spilled) + " piece(s) in its registers";
  return out;
}

// left_on once the thread has gone back to idling (the caller may see the
// thread's job end before the thread's own wipe after it): "" as soon as
// the thread holds nothing, else what it still held after 5 s.
std::string left_once_idle(pid_t tid, std::string_view secret) {
  std::string left;
  test::eventually([&] { return (left = left_on(tid, secret)).empty(); }, 5s);
  return left;
}

// Whether a copy of `secret` is found on the thread `tid` once it idles.
bool found_once_idle(pid_t tid, std::string_view secret) {
  return test::eventually(
      [&] {
        const std::string left = left_on(tid, secret);
        return !left.empty() && left[0] != '-' && left.find("not saved") == std::string::npos;
      },
      5s);
}

// The controls' copy: what a thread that forgets its wipe leaves behind,
// kilobytes below its caller, where the waits that follow never reach.
[[gnu::noinline]] void copy_to_the_stack(std::string_view secret) {
  volatile char copy[128] = {};
  for (std::size_t i = 0; i < secret.size() && i < sizeof copy; ++i) copy[i] = secret[i];
  asm volatile("" : : "r"(copy) : "memory");
}
template <std::size_t kDepth = 8192>
[[gnu::noinline]] void leave_on_the_stack(std::string_view secret) {
  volatile unsigned char depth[kDepth];
  depth[0] = 0;
  depth[sizeof depth - 1] = 0;
  copy_to_the_stack(secret);
  asm volatile("" : : "r"(depth) : "memory");
}

struct Login {
  const char* name;
  std::string_view secret;
  auth::creds::Credentials (*credentials)();
};
const Login kLogins[] = {
    {"with a password", kPassword,
     [] { return auth::creds::Credentials::create("someone@example.com", kPassword); }},
    {"with an API key", kApiKey, [] { return auth::creds::Credentials::api_key(kApiKey); }},
};

// Scans the thread that sends a streaming login's credentials at the first
// event it logs once they are sent: the wipe is due by then, and the thread
// has done the least other work over the dead frames.
class AtTheSentLogin : public observability::log::Subscriber {
 public:
  observability::log::Level max_level() const noexcept override { return observability::log::Level::Debug; }
  bool enabled(observability::log::Level, std::string_view target) const noexcept override {
    return target == "vantrel::strave";
  }
  void on_event(const observability::log::Event& event) noexcept override {
    if (event.message.rfind("sent CREDENTIALS", 0) != 0 || watched.load() != tid_now()) return;
    try {
      left = scanned_here(secret);
      seen = true;
    } catch (...) {
      left = "the scan failed";
    }
  }
  std::atomic<pid_t> watched{0};
  std::string_view secret;
  std::atomic<bool> seen{false};
  std::string left;
};
#endif

}  // namespace login_threads

// A streaming login runs on the thread that starts the session, which goes
// on with the caller's own work: the login wipes it once the credentials are
// sent.
TEST(SecretScan, AStreamingLoginLeavesNoPieceOfItsSecretOnTheThreadThatLoggedIn) {
#if defined(__x86_64__)
  using namespace login_threads;
  spill::install_handler();
  {
    // The control: a copy left on a thread's stack is found there, at once
    // and once the thread idles.
    std::string here;
    pid_t tid = 0;
    spill::IdleAfter forgetful([&] {
      tid = tid_now();
      leave_on_the_stack(kLeftOnPurpose);
      here = left_here(kLeftOnPurpose);
    });
    EXPECT_NE(here, "") << "a copy on the thread's own stack was not seen";
    EXPECT_TRUE(found_once_idle(tid, kLeftOnPurpose)) << "a copy on an idle thread's stack was not seen";
  }
  static const auto at_the_login = std::make_shared<AtTheSentLogin>();
  static const bool subscribed = observability::log::set_global_subscriber(at_the_login);
  ASSERT_TRUE(subscribed) << "the scan's log subscriber was not installed";
  test::FakeStrave fake("good");
  util::trust::TrustPolicy policy;
  policy.streaming_hosts = {"127.0.0.1"};
  policy.spki_sha256_pin = fake.pin();
  ASSERT_TRUE(util::trust::install_trust_policy(std::move(policy)).has_value());
  struct RestoreTrust {
    ~RestoreTrust() { util::trust::restore_production_trust(); }
  } restore_trust;
  const config::HostList hosts = {config::HostPort{"127.0.0.1", fake.port("good")}};
  auto streaming = config::strave::StreamingConfig::production_defaults();
  streaming.connect_timeout_ms = 5000;
  streaming.ping_interval_ms = 300000;
  streaming.io_read_slice_ms = 10;
  streaming.ring_size = 1024;
  for (const auto& login : kLogins) {
    SCOPED_TRACE(login.name);
    const auto credentials = login.credentials();
    at_the_login->secret = login.secret;
    at_the_login->seen = false;
    at_the_login->left.clear();
    std::shared_ptr<strave::StreamingClient> client;
    std::string failure, before, returned;
    bool marked_as_returned = true;
    pid_t tid = 0;
    spill::IdleAfter thread([&] {
      tid = tid_now();
      // No piece is found by chance on a thread that did not see the secret.
      before = scanned_here(login.secret);
      auto connected = strave::connection::connect_to_servers(hosts, 5s, 20s, 20s, strave::connection::KeepAlive{}, {});
      if (!connected) {
        failure = connected.error().to_string();
        return;
      }
      at_the_login->watched = tid;
      auto started = strave::StreamingClient::connect_with_stream(
          std::move(*connected), credentials, strave::SessionSettings::from(hosts, streaming, config::ReconnectConfig{}));
      // A copy made outside a wipe, whatever the registers show of it.
      marked_as_returned = util::secret_traces::marked();
      returned = scanned_here(login.secret);
      at_the_login->watched = 0;
      if (started) client = std::move(*started);
      else failure = started.error().to_string();
    });
    ASSERT_TRUE(client) << failure;
    EXPECT_EQ(before, "") << "before the login";
    ASSERT_TRUE(at_the_login->seen.load()) << "the login's thread was not scanned once the credentials were sent";
    EXPECT_EQ(at_the_login->left, "") << "once the credentials were sent";
    EXPECT_FALSE(marked_as_returned) << "the login went back to its caller with the thread marked";
    EXPECT_EQ(returned, "") << "as the login returned";
    EXPECT_EQ(left_once_idle(tid, login.secret), "") << "once the thread idles";
    client.reset();
  }
#else
  GTEST_SKIP() << "the registers are saved by a signal on x86-64 only";
#endif
}

// The HTTPS login runs libcurl on a blocking-pool thread, which the pool
// wipes after the job: it idles clean of the request's secret and of the
// answer's session id.
TEST(SecretScan, AnHttpsLoginLeavesNoPieceOfItsSecretOnThePoolThreadThatRanIt) {
#if defined(__x86_64__)
  using namespace login_threads;
  spill::install_handler();
  {
    // The control: a job that copies a secret without marking its thread
    // is not wiped, and the copy is found on its pool thread.
    auto job = [] {
      leave_on_the_stack(kLeftOnPurpose);
      return tid_now();
    };
    auto ran = runtime::run_blocking([](decltype(job) job) -> asio::awaitable<std::expected<pid_t, error::Error>> {
      co_return co_await runtime::Runtime::instance().spawn_blocking(std::move(job));
    }(std::move(job)));
    ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
    EXPECT_TRUE(found_once_idle(*ran, kLeftOnPurpose)) << "a copy on a pool thread's stack was not seen";
  }
  test::FakeLogin fake(true);
  fake.set_default({{"status", 200},
                    {"body", json{{"sessionId", std::string(kSessionId)},
                                  {"user", {{"stockSubscription", 1}}},
                                  {"sessionCreated", "2024-05-01T12:00:00Z"}}
                                 .dump()}});
  ASSERT_TRUE(util::trust::install_trust_policy({{test::read_text_file(fake.ca_pem_path())}}).has_value());
  struct RestoreTrust {
    ~RestoreTrust() { util::trust::restore_production_trust(); }
  } restore_trust;
  auth::pellam::ExchangeSettings settings;
  settings.attempt_timeout = 10s;
  settings.connect_timeout = 5s;
  settings.attempts = 1;
  for (const auto& login : kLogins) {
    SCOPED_TRACE(login.name);
    const auto credentials = login.credentials();
    scan::pool_threads_count = 0;
    scan::watching_the_pool = true;
    auto r = runtime::run_blocking(auth::pellam::authenticate_at(fake.url(), credentials, std::nullopt, settings));
    scan::watching_the_pool = false;
    EXPECT_FALSE(util::secret_traces::marked()) << "the login went back to its caller with the thread marked";
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const int seen = scan::pool_threads_count.load();
    ASSERT_GE(seen, 1) << "no pool thread ran the login's exchange";
    ASSERT_LE(seen, scan::kMaxWatched) << "more pool threads than were noted";
    for (int i = 0; i < seen; ++i) {
      const pid_t tid = scan::pool_threads_seen[i].load();
      EXPECT_EQ(left_once_idle(tid, login.secret), "") << "the secret, on pool thread " << tid;
      EXPECT_EQ(left_once_idle(tid, kSessionId), "") << "the session id, on pool thread " << tid;
    }
  }
#else
  GTEST_SKIP() << "the registers are saved by a signal on x86-64 only";
#endif
}

// A request's body, which carries the session id, is copied into
// nghttp2's frame by the runtime thread that sends it. Where flow control
// holds the body back, that is a later turn than the one that built the
// request (the turn that reads the window's opening), and that thread is
// wiped after it too: no runtime thread idles with a piece of the session
// id on its stack or in its registers. Where the CPU's copies leave nothing
// there that later work does not overwrite (no AVX-512), the wipe itself is
// seen: a mark put deep in every runtime thread's dead stack beforehand,
// below any frame of the call's turns and within a wipe's reach, is gone
// from the thread that sent the body.
TEST(SecretScan, ARequestBodyThatFlowControlHeldBackLeavesNoPieceOfTheSessionIdOnTheRuntimeThreads) {
#if defined(__x86_64__)
  using namespace login_threads;
  spill::install_handler();
  test::Peer peer("raw_h2_peer.py", {{"request_window", 0}, {"calls", json::array({{{"messages", {"0a01"}}}})}});
  auto ch = test::connect_plain(peer.port());
  // Each worker runs one of these handlers at once, and so leaves its mark.
  runtime::Runtime& rt = runtime::Runtime::instance();
  const auto workers = static_cast<std::ptrdiff_t>(rt.worker_count());
  std::latch all_in(workers);
  std::latch marked(workers);
  std::mutex mu;
  std::vector<pid_t> tids;
  for (std::ptrdiff_t i = 0; i < workers; ++i) {
    asio::post(rt.executor(), [&] {
      all_in.arrive_and_wait();
      leave_on_the_stack<24 * 1024>(kLeftOnPurpose);
      {
        const std::lock_guard lock(mu);
        tids.push_back(tid_now());
      }
      marked.count_down();
    });
  }
  marked.wait();
  for (const pid_t tid : tids) ASSERT_TRUE(found_once_idle(tid, kLeftOnPurpose)) << "no mark on worker " << tid;

  auto read = runtime::run_blocking(one_call(ch, kRequestSessionId));
  EXPECT_FALSE(util::secret_traces::marked()) << "the call went back to its caller with the thread marked";
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, 1);
  std::size_t wiped = 0;
  for (const pid_t tid : tids) {
    EXPECT_EQ(left_once_idle(tid, kRequestSessionId), "") << "the session id, on worker " << tid;
    wiped += pieces_on_the_stack_of(tid, kLeftOnPurpose) == 0 ? 1 : 0;
  }
  EXPECT_GE(wiped, 1u) << "no runtime thread was wiped after the call";
  // The body went out, whole, once the window opened.
  auto req = peer.next_event("request");
  ASSERT_TRUE(req);
  EXPECT_NE((*req)["body"].get<std::string>().find(test::hex(kRequestSessionId)), std::string::npos)
      << "the session id was not sent";
#else
  GTEST_SKIP() << "the registers are saved by a signal on x86-64 only";
#endif
}

}  // namespace
}  // namespace vantrel
