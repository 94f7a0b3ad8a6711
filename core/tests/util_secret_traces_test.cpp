// The wipe of a thread's secret traces (util/secret_traces.hpp): what it
// clears of the stack, and where it leaves memory alone.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "util/secret_traces.hpp"

namespace util_secret_traces_test {

namespace traces = vantrel::util::secret_traces;

// Runs `body` on a thread whose stack is `stack` (at least 1 MiB): the
// test's own memory, so that what lies next to it is known.
void run_on_stack(void* stack, std::size_t size, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstack(&attr, stack, size), 0);
  pthread_t thread;
  auto run = [](void* b) -> void* {
    (*static_cast<const std::function<void()>*>(b))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// A dead frame full of a known word, left below the caller's frame.
namespace dead_frame {

constexpr std::size_t kWords = 2048;
constexpr std::uint64_t kWord = 0x7e5a1c3d5ca14e00;

struct Span {
  const volatile std::uint64_t* at = nullptr;
  std::size_t words = 0;
};

// Not instrumented: the frame must lie on the thread's stack (not on a
// sanitizer's stand-in for it), and is read once dead.
[[gnu::noinline, gnu::no_sanitize_address]] void leave(Span& out) {
  volatile std::uint64_t frame[kWords];
  for (std::size_t i = 0; i < kWords; ++i) frame[i] = kWord;
  out = {frame, kWords};
}

// Compares complements, so that the word itself is never loaded here.
[[gnu::noinline, gnu::no_sanitize_address]] std::size_t words_left(Span span) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < span.words; ++i) n += ~span.at[i] == ~kWord;
  return n;
}

[[gnu::noinline]] std::size_t left_after_a_wipe() {
  Span span;
  leave(span);
  traces::mark();
  traces::wipe();
  return words_left(span);
}

}  // namespace dead_frame

// On a thread's own stack the dead frames below the wiping frame go, on the
// main thread (whose extent glibc reads from /proc) as on another.
TEST(UtilSecretTraces, AWipeClearsTheDeadFramesBelowItsCallerOnTheThreadsOwnStack) {
  EXPECT_EQ(dead_frame::left_after_a_wipe(), 0u) << "on the main thread";
  std::size_t left = 0;
  std::thread([&] { left = dead_frame::left_after_a_wipe(); }).join();
  EXPECT_EQ(left, 0u) << "on a thread of the program's";
}

// A fiber (makecontext) whose stack is mapped above its thread's, with a
// buffer of the program's just below it: the wipe it makes must not reach
// below the fiber's stack, which is no part of the thread's.
namespace fiber {

constexpr std::size_t kThreadStack = 1 << 20;
constexpr std::size_t kBuffer = 128 * 1024;
constexpr std::size_t kFiberStack = 32 * 1024;
constexpr unsigned char kFill = 0xa5;

ucontext_t g_thread_context;
ucontext_t g_fiber_context;
bool g_marked_after = true;

void body() {
  traces::mark();
  traces::wipe();
  g_marked_after = traces::marked();
}

}  // namespace fiber

TEST(UtilSecretTraces, AWipeOnAFibersStackLeavesTheMemoryBelowThatStackAlone) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a switch of stacks by swapcontext";
#endif
  using namespace fiber;
  // Low to high: the thread's stack, the buffer, the fiber's stack.
  const std::size_t total = kThreadStack + kBuffer + kFiberStack;
  void* mapped = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* base = static_cast<unsigned char*>(mapped);
  unsigned char* buffer = base + kThreadStack;
  unsigned char* fiber_stack = buffer + kBuffer;
  std::memset(buffer, kFill, kBuffer);

  g_marked_after = true;
  run_on_stack(base, kThreadStack, [&] {
    ASSERT_EQ(getcontext(&g_fiber_context), 0);
    g_fiber_context.uc_stack.ss_sp = fiber_stack;
    g_fiber_context.uc_stack.ss_size = kFiberStack;
    g_fiber_context.uc_link = &g_thread_context;
    makecontext(&g_fiber_context, &fiber::body, 0);
    ASSERT_EQ(swapcontext(&g_thread_context, &g_fiber_context), 0);
  });

  std::size_t changed = 0;
  for (std::size_t i = 0; i < kBuffer; ++i) changed += buffer[i] != kFill;
  EXPECT_EQ(changed, 0u) << "bytes of the program's buffer below the fiber's stack changed by the wipe";
  EXPECT_FALSE(g_marked_after) << "the wipe on the fiber left the thread marked";
  munmap(mapped, total);
}

// A program that wipes from a global object's constructor (a login made
// there), before any of the library's own initialisers has run: priority
// 101 runs ahead of every initialiser without one, whatever the link order.
// Only in the child that the test below starts.
namespace at_load {

constexpr const char* kVariable = "VANTREL_TEST_WIPE_AT_LOAD";

struct WipesAtLoad {
  WipesAtLoad() {
    if (std::getenv(kVariable) == nullptr) return;
    traces::mark();
    traces::wipe();
    std::_Exit(traces::marked() ? 2 : 0);
  }
};
[[gnu::init_priority(101)]] WipesAtLoad g_wipes_at_load;

// This binary again, with the variable set: its exit code, 128 and the
// signal's number when a signal ended it.
int run_child() {
  std::string variable = std::string(kVariable) + "=1";
  char* const env[] = {variable.data(), nullptr};
  char self[] = "/proc/self/exe";
  char* const argv[] = {self, nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    execve(self, argv, env);
    std::_Exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace at_load

TEST(UtilSecretTraces, AWipeBeforeTheLibrarysOwnInitialisersEndsNormally) {
  // 0: wiped and unmarked; 2: still marked; 128 + 11: the wipe crashed.
  EXPECT_EQ(at_load::run_child(), 0);
}

}  // namespace util_secret_traces_test
