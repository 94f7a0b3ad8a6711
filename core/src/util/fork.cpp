#include "util/fork.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vantrel::util::fork {

// Moved in the child, inside fork(), on its only thread: a relaxed load on
// that thread sees it.
constinit std::atomic<std::uint64_t> detail::g_generation{0};
constinit std::atomic<std::atomic<pid_t>*> detail::g_pid{nullptr};

pid_t detail::pid_asked() noexcept { return ::getpid(); }

namespace {

struct Hook {
  void (*run)(void*) = nullptr;
  void* arg = nullptr;
  std::atomic<bool> ready{false};
};

struct Guard {
  void (*prepare)(void*) = nullptr;
  void (*parent)(void*) = nullptr;
  void* arg = nullptr;
  std::atomic<bool> ready{false};
};

// Plain static storage: the child handler runs where no lock may be taken
// and nothing of the parent's threads can be waited for.
Hook g_hooks[kMaxHooks];
std::atomic<std::size_t> g_hook_count{0};
Guard g_guards[kMaxGuards];
std::atomic<std::size_t> g_guard_count{0};
// 0: no handler yet, 1: being registered, 2: registered. Never waited for:
// in a child whose parent forked while another thread registered, that
// thread is gone, and nothing was made before it that the handler would
// have told apart.
std::atomic<int> g_watch{0};

// The guards whose prepare ran before the forking thread's fork: only
// they run after it (a guard registered meanwhile prepared nothing).
thread_local unsigned t_prepared = 0;
static_assert(kMaxGuards <= sizeof(unsigned) * 8);

// detail::g_pid is on a page the kernel zeroes in every child, however
// made: the process id there is this process's own, or 0. Set up by the
// one thread that registers the handler; never unmapped.
void wipe_in_children() noexcept {
  if (detail::g_pid.load(std::memory_order_acquire) != nullptr) return;
  const long size = ::sysconf(_SC_PAGESIZE);
  if (size <= 0) return;
  void* const page = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return;
  // A kernel before 4.14 cannot: every check asks getpid() then.
  if (::madvise(page, static_cast<std::size_t>(size), MADV_WIPEONFORK) != 0) {
    ::munmap(page, static_cast<std::size_t>(size));
    return;
  }
  detail::g_pid.store(::new (page) std::atomic<pid_t>(::getpid()), std::memory_order_release);
}

// Where the page was wiped (a child made without the handlers), the child's
// id goes there.
void own_process() noexcept {
  std::atomic<pid_t>* const cell = detail::g_pid.load(std::memory_order_acquire);
  if (cell != nullptr && cell->load(std::memory_order_relaxed) == 0) cell->store(::getpid(), std::memory_order_relaxed);
}

void in_child() noexcept {
  own_process();
  t_prepared = 0;
  g_watch.store(2, std::memory_order_relaxed);
  detail::g_generation.fetch_add(1, std::memory_order_relaxed);
  const std::size_t n = g_hook_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n && i < kMaxHooks; ++i) {
    // A registration that the fork cut short is of an object the child
    // never got (its maker was a thread of the parent).
    if (g_hooks[i].ready.load(std::memory_order_acquire)) g_hooks[i].run(g_hooks[i].arg);
  }
}

void before_fork() noexcept {
  const std::size_t count = g_guard_count.load(std::memory_order_acquire);
  unsigned prepared = 0;
  for (std::size_t i = count < kMaxGuards ? count : kMaxGuards; i-- > 0;) {
    if (!g_guards[i].ready.load(std::memory_order_acquire)) continue;
    g_guards[i].prepare(g_guards[i].arg);
    prepared |= 1u << i;
  }
  t_prepared = prepared;
}

void in_parent() noexcept {
  const unsigned prepared = t_prepared;
  t_prepared = 0;
  for (std::size_t i = 0; i < kMaxGuards; ++i) {
    if ((prepared & (1u << i)) != 0) g_guards[i].parent(g_guards[i].arg);
  }
}

void watch() noexcept {
  if (g_watch.load(std::memory_order_acquire) == 2) return;
  int expected = 0;
  if (!g_watch.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
  wipe_in_children();
  g_watch.store(pthread_atfork(before_fork, in_parent, in_child) == 0 ? 2 : 0, std::memory_order_release);
}

}  // namespace

Generation generation() noexcept {
  watch();
  own_process();
  return detail::now();
}

bool on_child(void (*hook)(void*), void* arg) noexcept {
  watch();
  const std::size_t i = g_hook_count.fetch_add(1, std::memory_order_acq_rel);
  if (i >= kMaxHooks) return false;
  g_hooks[i].run = hook;
  g_hooks[i].arg = arg;
  g_hooks[i].ready.store(true, std::memory_order_release);
  return true;
}

bool around_fork(void (*prepare)(void*), void (*parent)(void*), void* arg) noexcept {
  watch();
  const std::size_t i = g_guard_count.fetch_add(1, std::memory_order_acq_rel);
  if (i >= kMaxGuards) return false;
  g_guards[i].prepare = prepare;
  g_guards[i].parent = parent;
  g_guards[i].arg = arg;
  g_guards[i].ready.store(true, std::memory_order_release);
  return true;
}

}  // namespace vantrel::util::fork
