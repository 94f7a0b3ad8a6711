#include "util/fork.hpp"

#include <pthread.h>

namespace vantrel::util::fork {

// Moved in the child, inside fork(), on its only thread: a relaxed load on
// that thread sees it.
constinit std::atomic<Generation> detail::g_generation{0};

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

void in_child() noexcept {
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
  g_watch.store(pthread_atfork(before_fork, in_parent, in_child) == 0 ? 2 : 0, std::memory_order_release);
}

}  // namespace

Generation generation() noexcept {
  watch();
  return detail::g_generation.load(std::memory_order_relaxed);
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
