#pragma once
// The consumer of the event ring (strave/ring.hpp) and its loop.
//
// The consumer drains everything available in one pass, hands each event to
// its handler by reference straight from the slot, isolates every handler
// call (an escaping exception is caught and counted, delivery goes on) and
// releases the whole run with one cursor store. Between empty passes it
// idles by one of four wait modes (strave/ring_wait.hpp).
//
// Guarantees:
// - At most one thread drains at a time; a second one (or a handler that
//   drains from inside a delivery) is told the consumer is busy.
// - In a process forked from inside a handler call (the draining thread is
//   then the child's only one), the session is the parent's: the drain
//   delivers nothing more there, and every drain there reports Inherited,
//   which ends the consumer loop.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "strave/affinity.hpp"
#include "strave/clock.hpp"
#include "strave/events.hpp"
#include "strave/ring.hpp"
#include "strave/ring_wait.hpp"
#include "util/fork.hpp"

namespace vantrel::strave::ring {

inline constexpr std::string_view kLogTarget = "vantrel::strave::poller";

namespace detail {

// WARN "user poller handler panicked; event skipped, drain continuing".
void log_handler_panic(std::uint64_t panic_count) noexcept;

}  // namespace detail

// Outcome of one drain step. Running: the ring is live (the count may be 0);
// Ended: the ring ended after everything was delivered; EndedAbnormally: the
// same, and the I/O thread ended by a panic; Busy: another drain holds the
// consumer state (also a drain attempted from inside a handler); Inherited:
// the drain runs in a forked child of the process whose session it drains.
enum class PollStatus : std::uint8_t { Running = 0, Ended = 1, EndedAbnormally = 2, Busy = 3, Inherited = 4 };

struct PollOutcome {
  PollStatus status = PollStatus::Running;
  std::uint64_t delivered = 0;  // events handed to the handler in this step
};

inline bool is_terminal(PollStatus s) noexcept {
  return s == PollStatus::Ended || s == PollStatus::EndedAbnormally || s == PollStatus::Inherited;
}

// One drain pass, handed to a scope: calling it delivers the pass (once; a
// second call does nothing). A scope is entered only when the ring has new
// slots (which may all be unparseable markers), so a scope that takes an
// expensive lock (the interpreter's) pays nothing for an empty pass. A drain
// step that must run on every pass, empty or not, wraps poll_batch in its own
// step for run_consumer_loop instead.
class DrainPass {
 public:
  void operator()() {
    if (fn_ == nullptr) return;
    auto fn = fn_;
    fn_ = nullptr;
    fn(ctx_);
  }

 private:
  template <class>
  friend class Consumer;
  DrainPass(void (*fn)(void*), void* ctx) noexcept : fn_(fn), ctx_(ctx) {}
  void (*fn_)(void*);
  void* ctx_;
};

// The scope that just runs the pass.
struct RunPass {
  void operator()(DrainPass& pass) const { pass(); }
};

// The consumer state of one session with the shared counters its drains use.
// Owned by the session; any thread may call it, one drains at a time.
template <class Event>
class Consumer {
 public:
  Consumer(PollerState<Event> state, std::optional<std::size_t> consumer_core,
           std::shared_ptr<std::atomic<std::uint64_t>> panic_count, std::shared_ptr<std::atomic<bool>> io_panicked)
      : state_(std::move(state)),
        consumer_core_(consumer_core),
        panic_count_(std::move(panic_count)),
        io_panicked_(std::move(io_panicked)) {}
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // One attempt to deliver everything available. Each handler call is
  // isolated: anything it throws is caught, counted in the panic counter and
  // the drain goes on with the next slot.
  template <class Handler>
  PollOutcome poll_batch(Handler&& handler) {
    return poll_batch_scoped(std::forward<Handler>(handler), RunPass{});
  }

  // The same, with `scope(DrainPass&)` wrapping the delivery. The scope runs
  // on the draining thread with the consumer state held and only when new
  // slots are available. An exception escaping the scope (outside the
  // handler calls) marks the consumer state broken, as a poisoned lock: it
  // propagates to the caller and every later drain reports the end.
  template <class Handler, class Scope>
  PollOutcome poll_batch_scoped(Handler&& handler, Scope&& scope);

  // The consumer loop: drains until the ring ends, idling between empty (or
  // busy) drains by the wait mode. Returns the terminal outcome.
  template <class Handler, class Scope = RunPass>
  PollOutcome for_each_scoped(Handler&& handler, WaitSettings settings, Scope&& scope = RunPass{},
                              const clock::Clock& clock = clock::system_clock(), Idler& idler = system_idler());

  // Ended, or EndedAbnormally when the I/O thread ended by a panic.
  PollStatus terminal_poll_outcome() const noexcept {
    return (io_panicked_ && io_panicked_->load()) ? PollStatus::EndedAbnormally : PollStatus::Ended;
  }

  // Records the calling thread as the drainer and, with a consumer core
  // configured, pins each distinct draining thread once (its outcome only
  // logs). Called by every drain that holds the consumer state.
  void record_drainer_and_pin() noexcept;

  // The thread that last drained, if any.
  std::optional<std::thread::id> drainer_thread() const {
    std::lock_guard lock(drainer_mutex_);
    return drainer_;
  }

  // Drops the reader (the session is going away); later drains report the
  // end. Waits for a drain in progress on another thread; on the draining
  // thread itself (a handler) the reader goes when that drain returns.
  void release_state();

  std::uint64_t panic_count() const noexcept { return panic_count_ ? panic_count_->load() : 0; }

 private:
  // What a drain logs, emitted once the consumer state is released: the log
  // subscriber may take other locks (the interpreter's), never under ours.
  struct AfterDrain {
    std::vector<std::uint64_t> panic_warnings;
    std::optional<std::pair<std::size_t, affinity::PinOutcome>> pin;
    AfterDrain() = default;
    AfterDrain(const AfterDrain&) = delete;
    AfterDrain& operator=(const AfterDrain&) = delete;
    ~AfterDrain() {
      if (pin) affinity::log_pin_outcome(pin->first, pin->second);
      for (const std::uint64_t n : panic_warnings) detail::log_handler_panic(n);
    }
  };

  // Delivers what the ring holds; false when a handler call returned in a
  // forked child, where the run stops with nothing released.
  template <class Handler>
  bool deliver_available(Handler& handler, std::uint64_t& delivered);
  void on_handler_panic() noexcept;

  mutable std::mutex state_mutex_;
  // The thread holding state_mutex_ for a drain: a second drain on the same
  // thread must not try_lock a mutex it owns.
  std::atomic<std::thread::id> state_owner_{};
  std::optional<PollerState<Event>> state_;
  bool poisoned_ = false;
  bool release_requested_ = false;
  AfterDrain* after_ = nullptr;  // the running drain's, under state_mutex_

  const util::fork::Generation born_ = util::fork::generation();
  const std::optional<std::size_t> consumer_core_;
  std::shared_ptr<std::atomic<std::uint64_t>> panic_count_;
  std::shared_ptr<std::atomic<bool>> io_panicked_;

  mutable std::mutex drainer_mutex_;
  std::optional<std::thread::id> drainer_;
  std::mutex pinned_mutex_;
  std::optional<std::thread::id> pinned_;
};

// The consumer loop over any drain step (`step()` → PollOutcome): a drain
// that delivered is followed at once by the next; an empty or busy one by one
// idle step. Ends with the first terminal outcome, which it returns.
template <class Step>
PollOutcome run_consumer_loop(Step&& step, WaitSettings settings, const clock::Clock& clock = clock::system_clock(),
                              Idler& idler = system_idler()) {
  IdleWaiter waiter(settings, clock, idler);
  for (;;) {
    const PollOutcome outcome = step();
    if (is_terminal(outcome.status)) return outcome;
    if (outcome.status == PollStatus::Running && outcome.delivered > 0) {
      waiter.reset();
      continue;
    }
    waiter.idle_step();
  }
}

// ---------------------------------------------------------------------------
// Implementation.

template <class Event>
template <class Handler>
bool Consumer<Event>::deliver_available(Handler& handler, std::uint64_t& delivered) {
  PollerState<Event>& st = *state_;
  detail::RingShared<Event>& ring = *st.reader.ring;
  const std::int64_t next = detail::seq_add(ring.consumer_cursor.load(std::memory_order_relaxed), 1);
  const std::int64_t p = ring.producer_cursor.load(std::memory_order_acquire);
  if (detail::seq_diff(p, next) < 0) return true;
  const auto n = static_cast<std::uint64_t>(detail::seq_diff(p, next)) + 1;
  const util::fork::Generation born = born_;
  for (std::uint64_t i = 0; i < n; ++i) {
    const RingEvent<Event>& slot = ring.slot(detail::seq_add(next, i));
    if ((slot.tag != RingTag::Data && slot.tag != RingTag::Control) || !slot.event) continue;
    ++delivered;
    try {
      handler(*slot.event);
    } catch (...) {
      on_handler_panic();
    }
    // Any call may have forked: one inline load per event, no call.
    if (util::fork::inherited(born)) return false;
  }
  st.total = detail::seq_add(st.total, n);
  st.reader.cursors->consumed.store(st.total, std::memory_order_relaxed);
  ring.consumer_cursor.store(p, std::memory_order_release);
  return true;
}

template <class Event>
template <class Handler, class Scope>
PollOutcome Consumer<Event>::poll_batch_scoped(Handler&& handler, Scope&& scope) {
  if (util::fork::inherited(born_)) return {PollStatus::Inherited, 0};
  // Declared before the lock: logs after it is released.
  AfterDrain after;
  const std::thread::id me = std::this_thread::get_id();
  if (state_owner_.load(std::memory_order_relaxed) == me) return {PollStatus::Busy, 0};
  std::unique_lock lock(state_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return {PollStatus::Busy, 0};
  state_owner_.store(me, std::memory_order_relaxed);
  struct OwnerReset {
    Consumer* c;
    ~OwnerReset() {
      if (c->release_requested_) {
        c->state_.reset();
        c->release_requested_ = false;
      }
      c->after_ = nullptr;
      c->state_owner_.store(std::thread::id{}, std::memory_order_relaxed);
    }
  } owner_reset{this};
  after_ = &after;

  if (poisoned_ || !state_) return {terminal_poll_outcome(), 0};
  record_drainer_and_pin();

  detail::RingShared<Event>& ring = *state_->reader.ring;
  const std::int64_t next = detail::seq_add(ring.consumer_cursor.load(std::memory_order_relaxed), 1);
  if (ring.ended.load(std::memory_order_acquire) && ring.shutdown_position.load(std::memory_order_relaxed) == next) {
    state_.reset();
    return {terminal_poll_outcome(), 0};
  }
  if (detail::seq_diff(ring.producer_cursor.load(std::memory_order_acquire), next) < 0) {
    return {PollStatus::Running, 0};
  }

  struct Ctx {
    Consumer* self;
    std::remove_reference_t<Handler>* handler;
    std::uint64_t delivered;
    bool here;  // false once a handler returned in a forked child
  } ctx{this, std::addressof(handler), 0, true};
  auto run = [](void* p) {
    auto* cx = static_cast<Ctx*>(p);
    cx->here = cx->self->deliver_available(*cx->handler, cx->delivered);
  };
  DrainPass pass(run, &ctx);
  try {
    scope(pass);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
  // A handler of the scope's own (a run it delivers after the pass) may have
  // forked too.
  if (!ctx.here || util::fork::inherited(born_)) return {PollStatus::Inherited, ctx.delivered};
  return {PollStatus::Running, ctx.delivered};
}

template <class Event>
template <class Handler, class Scope>
PollOutcome Consumer<Event>::for_each_scoped(Handler&& handler, WaitSettings settings, Scope&& scope,
                                             const clock::Clock& clock, Idler& idler) {
  return run_consumer_loop([&] { return poll_batch_scoped(handler, scope); }, settings, clock, idler);
}

template <class Event>
void Consumer<Event>::on_handler_panic() noexcept {
  const std::uint64_t now = panic_count_ ? panic_count_->fetch_add(1) + 1 : 1;
  if (now != 1 && now % 1024 != 0) return;
  try {
    if (after_ != nullptr) {
      after_->panic_warnings.push_back(now);
      return;
    }
  } catch (...) {
    return;  // out of memory: the warning is the one thing lost
  }
  detail::log_handler_panic(now);
}

template <class Event>
void Consumer<Event>::record_drainer_and_pin() noexcept {
  const std::thread::id me = std::this_thread::get_id();
  try {
    {
      std::lock_guard lock(drainer_mutex_);
      if (drainer_ != me) drainer_ = me;
    }
    if (!consumer_core_) return;
    bool attempt = false;
    {
      std::lock_guard lock(pinned_mutex_);
      if (pinned_ != me) {
        pinned_ = me;
        attempt = true;
      }
    }
    if (!attempt) return;
    const affinity::PinOutcome outcome = affinity::pin_calling_thread(consumer_core_);
    // Inside a drain the outcome is logged once the consumer state is let go.
    if (after_ != nullptr) {
      after_->pin = std::pair{*consumer_core_, outcome};
    } else {
      affinity::log_pin_outcome(*consumer_core_, outcome);
    }
  } catch (...) {
    // A mutex that cannot be locked leaves the drainer unrecorded; the drain
    // itself goes on.
  }
}

template <class Event>
void Consumer<Event>::release_state() {
  if (state_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    release_requested_ = true;
    return;
  }
  std::lock_guard lock(state_mutex_);
  state_.reset();
}

// ---------------------------------------------------------------------------
// The session's consumer: over slots of StreamEvent.

using StreamConsumer = Consumer<events::StreamEvent>;

extern template class Consumer<events::StreamEvent>;

}  // namespace vantrel::strave::ring
