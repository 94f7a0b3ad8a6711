#include "util/tls_gate.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "observability/log.hpp"
#include "util/fork.hpp"

namespace vantrel::util::tls_gate {

namespace {

constexpr std::string_view kTlsGateTarget = "vantrel::util::tls_gate";

// Never destroyed: threads use them while exit() runs the destructors.
// Both sides store one variable and then load the other, sequentially
// consistent, so a token taken as the gate closes is either counted by the
// closer or sees the gate closed, and a first token taken as a fork
// prepares is either counted by the fork or sees it and steps back.
struct State {
  std::atomic<int> held{0};
  std::atomic<bool> shut{false};
  // Forks between their prepare and parent handlers (forks of two threads
  // may overlap).
  std::atomic<int> forking{0};
  std::atomic<std::thread::id> closer{};
  std::atomic<std::size_t> parked{0};
  std::atomic<long long> exit_bound_ms{2000};
  std::atomic<long long> fork_bound_ms{2000};
  // Whether a fork's overrun waits for report_fork_overrun(), and the forks
  // that ran out of their bound since the last report (high half) with the
  // most steps any of them left in progress (low half).
  std::atomic<bool> defer_reports{false};
  std::atomic<std::uint64_t> unreported{0};
  std::atomic<bool> exit_handler{false};
  std::mutex hooks_mutex;
  std::vector<std::function<void()>> hooks;
};

// The tokens the calling thread holds.
thread_local int t_held = 0;

// Of the forking thread: the tokens other threads still held when its
// fork's wait ran out of its bound, for the parent handler to log.
thread_local int t_fork_left = 0;

// The poll of a wait on the other side: a fork, or a step, lasts well under
// a millisecond to a few.
constexpr std::chrono::microseconds kPoll{50};

// A forked child has the tokens of the parent's threads counted, and their
// hooks, none of which the child has; only the forking thread's own
// tokens are the child's. Its exit then waits for no one but itself.
void forget_parent_tokens(void* p) noexcept {
  auto* s = static_cast<State*>(p);
  ::new (&s->hooks_mutex) std::mutex();
  // The parent's hooks stop pools the child does not run; leaked, since
  // what they captured belongs to the parent.
  ::new (&s->hooks) std::vector<std::function<void()>>();
  s->held.store(t_held, std::memory_order_relaxed);
  s->forking.store(0, std::memory_order_relaxed);
  s->parked.store(0, std::memory_order_relaxed);
  // The parent's forks, the parent's to report.
  s->unreported.store(0, std::memory_order_relaxed);
  t_fork_left = 0;
}

// The fork's prepare handler: from here on a first token waits, and the
// fork waits, bounded, for the tokens other threads hold.
void hold_out_for_fork(void* p) noexcept {
  auto* s = static_cast<State*>(p);
  s->forking.fetch_add(1, std::memory_order_seq_cst);
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(s->fork_bound_ms.load(std::memory_order_relaxed));
  int others = 0;
  while ((others = s->held.load(std::memory_order_seq_cst) - t_held) > 0) {
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(kPoll);
  }
  t_fork_left = others > 0 ? others : 0;
}

void log_overrun(const State& s, std::uint64_t forks, std::uint64_t left) {
  VANTREL_WARN(kTlsGateTarget,
               "a fork went on while other threads were still inside the library's OpenSSL or libcurl work; the "
               "child may wait for good at its first TLS set-up",
               observability::log::field("steps_in_progress", left),
               observability::log::field("waited_ms", static_cast<std::uint64_t>(
                                                          s.fork_bound_ms.load(std::memory_order_relaxed))),
               observability::log::field("forks", forks));
}

// One more fork to report, with the steps it left.
void add_unreported(State& s, int left) noexcept {
  std::uint64_t was = s.unreported.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t forks = (was >> 32) + 1;
    const std::uint64_t most = std::max<std::uint64_t>(was & 0xffffffffu, static_cast<std::uint32_t>(left));
    if (forks > 0xffffffffu) return;  // saturated: the report says as many as it can
    if (s.unreported.compare_exchange_weak(was, (forks << 32) | most, std::memory_order_acq_rel)) return;
  }
}

// The parent handler: the steps held out go on, and a wait that ran out of
// its bound says so, now that the prepare handler's rule is over; or, where
// the subscriber may not be called from inside fork() at all, is kept for
// report_fork_overrun().
void let_in_after_fork(void* p) noexcept {
  auto* s = static_cast<State*>(p);
  s->forking.fetch_sub(1, std::memory_order_seq_cst);
  const int left = std::exchange(t_fork_left, 0);
  if (left == 0) return;
  if (s->defer_reports.load(std::memory_order_acquire)) {
    add_unreported(*s, left);
    return;
  }
  log_overrun(*s, 1, static_cast<std::uint64_t>(left));
}

State& state() noexcept {
  static auto* s = [] {
    auto* made = new State();
    (void)fork::on_child(forget_parent_tokens, made);
    (void)fork::around_fork(hold_out_for_fork, let_in_after_fork, made);
    return made;
  }();
  return *s;
}

// At load, before any thread could fork while another was making it (the
// child would wait for the static's guard for good).
[[maybe_unused]] const bool g_state_made = (state(), true);

// A thread's first token: it steps back out while a fork prepares, so that
// the fork waits only for threads already inside a step.
void enter(State& s) noexcept {
  for (;;) {
    s.held.fetch_add(1, std::memory_order_seq_cst);
    if (s.forking.load(std::memory_order_seq_cst) == 0) return;
    s.held.fetch_sub(1, std::memory_order_seq_cst);
    while (s.forking.load(std::memory_order_seq_cst) != 0) std::this_thread::sleep_for(kPoll);
  }
}

bool is_closer() noexcept {
  return state().closer.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void park_unless_closer() noexcept {
  if (!state().shut.load(std::memory_order_seq_cst)) return;
  if (is_closer()) return;
  park();
}

void close_for_exit() noexcept { (void)close_and_wait(exit_bound()); }

}  // namespace

Token::Token() noexcept {
  State& s = state();
  if (t_held++ == 0) {
    enter(s);
  } else {
    s.held.fetch_add(1, std::memory_order_seq_cst);
  }
  park_unless_closer();
}

Token::~Token() {
  --t_held;
  state().held.fetch_sub(1, std::memory_order_seq_cst);
  park_unless_closer();
}

void park() noexcept {
  State& s = state();
  // Not counted while parked: the closer does not wait for this thread.
  if (const int own = std::exchange(t_held, 0); own != 0) s.held.fetch_sub(own, std::memory_order_seq_cst);
  s.parked.fetch_add(1, std::memory_order_seq_cst);
  // Only the program's end closes the gate, so the thread may sleep for
  // good: the process ends around it.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::size_t parked() noexcept { return state().parked.load(std::memory_order_seq_cst); }

bool closed() noexcept { return state().shut.load(std::memory_order_acquire); }

void park_if_closed() noexcept { park_unless_closer(); }

bool close_and_wait(std::chrono::milliseconds bound) noexcept {
  State& s = state();
  s.closer.store(std::this_thread::get_id(), std::memory_order_release);
  s.shut.store(true, std::memory_order_seq_cst);
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(s.hooks_mutex);
    hooks.swap(s.hooks);
  }
  for (auto& hook : hooks) {
    try {
      hook();
    } catch (...) {
      // The bound below still ends the wait.
    }
  }
  // The closer's own tokens are its own business.
  const auto end = std::chrono::steady_clock::now() + bound;
  while (s.held.load(std::memory_order_seq_cst) > t_held) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void on_close(std::function<void()> hook) {
  State& s = state();
  std::lock_guard lock(s.hooks_mutex);
  if (s.shut.load(std::memory_order_seq_cst)) return;
  s.hooks.push_back(std::move(hook));
}

void close_at_exit() noexcept {
  if (state().exit_handler.exchange(true)) return;
  if (std::atexit(close_for_exit) != 0) state().exit_handler.store(false);
}

std::chrono::milliseconds exit_bound() noexcept {
  return std::chrono::milliseconds(state().exit_bound_ms.load(std::memory_order_relaxed));
}

void set_exit_bound(std::chrono::milliseconds bound) noexcept {
  state().exit_bound_ms.store(bound.count(), std::memory_order_relaxed);
}

void defer_fork_reports() noexcept { state().defer_reports.store(true, std::memory_order_release); }

void report_fork_overrun() noexcept {
  State& s = state();
  // One relaxed load where there is nothing to report: every record and
  // every call's entry asks.
  if (s.unreported.load(std::memory_order_relaxed) == 0) return;
  if (const std::uint64_t held = s.unreported.exchange(0, std::memory_order_acq_rel); held != 0) {
    log_overrun(s, held >> 32, held & 0xffffffffu);
  }
}

std::chrono::milliseconds fork_bound() noexcept {
  return std::chrono::milliseconds(state().fork_bound_ms.load(std::memory_order_relaxed));
}

void set_fork_bound(std::chrono::milliseconds bound) noexcept {
  state().fork_bound_ms.store(bound.count(), std::memory_order_relaxed);
}

}  // namespace vantrel::util::tls_gate
