// The wipe of a thread's secret traces (util/secret_traces.hpp): what it
// clears of the stack, and where it leaves memory alone.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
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
// The top of the dead frame lies where the wipe's own frames go, which it
// does not clear: only the words below them are looked at.
constexpr std::size_t kTopWords = 128;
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
  out = {frame, kWords - kTopWords};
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

// A use of a secret is a unit of work by itself on a thread in none, and
// leaves the wipe to the unit it is in otherwise: a thread that goes back to
// its caller is unmarked either way.
TEST(UtilSecretTraces, AUseOutsideAnyUnitWipesAtItsEndAndInsideOneLeavesItToTheUnit) {
  std::thread([] {
    EXPECT_FALSE(traces::in_unit());
    {
      const traces::Use use;
      traces::mark();
    }
    EXPECT_FALSE(traces::marked()) << "a use on a thread in no unit of work left it marked";
    {
      const traces::Use outer;
      EXPECT_TRUE(traces::in_unit()) << "a use on a thread in no unit of work is not one";
      {
        const traces::Use inner;
        traces::mark();
      }
      EXPECT_TRUE(traces::marked()) << "a use nested in another wiped before the outer one's end";
    }
    EXPECT_FALSE(traces::in_unit());
    EXPECT_FALSE(traces::marked()) << "the outer use ended with the thread marked";
    {
      const traces::Boundary unit;
      EXPECT_TRUE(traces::in_unit());
      {
        const traces::Use use;
        traces::mark();
      }
      EXPECT_TRUE(traces::marked()) << "a use inside a unit wiped before the unit's end";
      {
        const traces::Boundary inner;
      }
      EXPECT_TRUE(traces::in_unit()) << "the end of a nested unit ended the outer one";
    }
    EXPECT_FALSE(traces::in_unit());
    EXPECT_FALSE(traces::marked()) << "the unit ended with the thread marked";
  }).join();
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

// A signal taken while a wipe runs: the kernel saves the register file in
// the signal's frame, below the stack pointer of the moment. The wipe must
// leave no copy there of what the registers held when it began.
namespace signal_during_wipe {

#if defined(__x86_64__)
// In read-only memory, out of the scan's reach.
alignas(16) constexpr unsigned char kPattern[16] = {'s', 'i', 'g', '-', 'w', '1', 'p', '3', '-', 'm', '4', 'r', 'k', '3', 'r', '#'};
constexpr int kSignal = SIGALRM;
constexpr int kWipes = 10000;
// Far more than a wipe's area and the frames below it.
constexpr std::size_t kScanned = 256 * 1024;

std::atomic<int> taken{0};
void on_signal(int) { taken.fetch_add(1, std::memory_order_relaxed); }

// Puts the pattern in registers 0-15 whole (both halves where the CPU has
// AVX) and leaves it there.
[[gnu::noinline]] void load_pattern() {
  if (__builtin_cpu_supports("avx")) {
    asm volatile(
        "vbroadcastf128 (%0), %%ymm0\n\tvbroadcastf128 (%0), %%ymm1\n\tvbroadcastf128 (%0), %%ymm2\n\t"
        "vbroadcastf128 (%0), %%ymm3\n\tvbroadcastf128 (%0), %%ymm4\n\tvbroadcastf128 (%0), %%ymm5\n\t"
        "vbroadcastf128 (%0), %%ymm6\n\tvbroadcastf128 (%0), %%ymm7\n\tvbroadcastf128 (%0), %%ymm8\n\t"
        "vbroadcastf128 (%0), %%ymm9\n\tvbroadcastf128 (%0), %%ymm10\n\tvbroadcastf128 (%0), %%ymm11\n\t"
        "vbroadcastf128 (%0), %%ymm12\n\tvbroadcastf128 (%0), %%ymm13\n\tvbroadcastf128 (%0), %%ymm14\n\t"
        "vbroadcastf128 (%0), %%ymm15"
        :
        : "r"(kPattern)
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
          "xmm13", "xmm14", "xmm15");
  } else {
    asm volatile(
        "movdqu (%0), %%xmm0\n\tmovdqu (%0), %%xmm1\n\tmovdqu (%0), %%xmm2\n\tmovdqu (%0), %%xmm3\n\t"
        "movdqu (%0), %%xmm4\n\tmovdqu (%0), %%xmm5\n\tmovdqu (%0), %%xmm6\n\tmovdqu (%0), %%xmm7\n\t"
        "movdqu (%0), %%xmm8\n\tmovdqu (%0), %%xmm9\n\tmovdqu (%0), %%xmm10\n\tmovdqu (%0), %%xmm11\n\t"
        "movdqu (%0), %%xmm12\n\tmovdqu (%0), %%xmm13\n\tmovdqu (%0), %%xmm14\n\tmovdqu (%0), %%xmm15"
        :
        : "r"(kPattern)
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
          "xmm13", "xmm14", "xmm15");
  }
}

// Copies of the pattern in the `bytes` below `top`, at the 16-byte
// alignment the kernel saves registers at. Compares complements, so that
// the pattern itself is never in a register here; not instrumented, since
// it reads dead frames.
[[gnu::noinline, gnu::no_sanitize_address]] std::size_t copies_below(const unsigned char* top, std::size_t bytes) {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::memcpy(&lo, kPattern, 8);
  std::memcpy(&hi, kPattern + 8, 8);
  lo = ~lo;
  hi = ~hi;
  const auto end = reinterpret_cast<std::uintptr_t>(top) & ~std::uintptr_t{15};
  const auto* words = reinterpret_cast<const volatile std::uint64_t*>(end - bytes);
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < bytes / 8; i += 2) n += (~words[i] == lo && ~words[i + 1] == hi);
  return n;
}

struct Handler {
  struct sigaction old {};
  Handler() {
    struct sigaction action {};
    action.sa_handler = &on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(kSignal, &action, &old);
  }
  ~Handler() { sigaction(kSignal, &old, nullptr); }
};

// A timer whose signal goes to the calling thread every `period`.
class ThreadTimer {
 public:
  explicit ThreadTimer(long period_ns) {
    sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = kSignal;
    event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
    armed_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    const itimerspec every{{0, period_ns}, {0, period_ns}};
    armed_ = armed_ && timer_settime(timer_, 0, &every, nullptr) == 0;
  }
  ~ThreadTimer() {
    if (armed_) timer_delete(timer_);
  }
  bool armed() const { return armed_; }

 private:
  timer_t timer_{};
  bool armed_ = false;
};

void block_signal(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kSignal);
  pthread_sigmask(how, &set, nullptr);
}

struct Outcome {
  std::size_t copies = 0;
  int signals = 0;
  bool armed = false;
};

// The control: the pattern loaded, a signal taken at once, no wipe.
[[gnu::noinline]] Outcome spilled_without_a_wipe() {
  const int before = taken.load();
  load_pattern();
  ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), kSignal);
  unsigned char here = 0;
  return {copies_below(&here, kScanned), taken.load() - before, true};
}

// Wipes, each after loading the pattern, under a fast timer; then scans
// what lies below, the timer's signal held back.
[[gnu::noinline]] Outcome wiped_under_a_timer() {
  const int before = taken.load();
  Outcome out;
  {
    const ThreadTimer timer(40'000);
    out.armed = timer.armed();
    for (int i = 0; i < kWipes && out.armed; ++i) {
      load_pattern();
      traces::mark();
      traces::wipe();
    }
    block_signal(SIG_BLOCK);
  }
  unsigned char here = 0;
  out.copies = copies_below(&here, kScanned);
  out.signals = taken.load() - before;
  return out;
}
#endif

}  // namespace signal_during_wipe

TEST(UtilSecretTraces, ASignalDuringAWipeLeavesNoCopyOfTheRegistersBelowTheStack) {
#if defined(__x86_64__)
  using namespace signal_during_wipe;
  __builtin_cpu_init();
  const Handler handler;
  Outcome control;
  std::thread([&] { control = spilled_without_a_wipe(); }).join();
  ASSERT_EQ(control.signals, 1);
  ASSERT_GE(control.copies, 1u) << "a signal's frame holding the registers was not seen";

  Outcome wiped;
  std::thread([&] { wiped = wiped_under_a_timer(); }).join();
  ASSERT_TRUE(wiped.armed);
  EXPECT_EQ(wiped.copies, 0u) << "copies of the registers below the stack after " << kWipes << " wipes and "
                              << wiped.signals << " signals";
#else
  GTEST_SKIP() << "the pattern is put into registers by x86-64 instructions";
#endif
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
