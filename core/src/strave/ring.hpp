#pragma once
// The event ring of a streaming session and its consumer loop.
//
// One producer (the I/O thread) hands decoded events to one consumer (a
// dispatcher) through N slots, N a power of two. Publishing never waits: a
// full ring refuses the event, which the caller counts as dropped. The
// consumer drains everything available in one pass, hands each event to its
// handler by reference straight from the slot, isolates every handler call
// (an escaping exception is caught and counted, delivery goes on) and releases
// the whole run with one cursor store. Between empty passes it idles by one of
// four wait modes.
//
// Guarantees:
// - Events reach the handler in publish order; none is lost unless the ring
//   was full when it was published.
// - A slot keeps its event after the consumer has passed it: the producer
//   destroys a slot's old content only when it writes a new event there, so
//   an event (and the contract it points to) lives until its slot is reused
//   or the ring itself is released.
// - Sequence numbers are signed 64-bit and compared by their distance, so the
//   ring keeps working across the wrap of the signed range.
// - At most one thread drains at a time; a second one (or a handler that
//   drains from inside a delivery) is told the consumer is busy.
//
// The templates are generic over the event a handler receives, so the ring
// carries test payloads as well as the session's StreamEvent (see the
// instantiation at the end of this header).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "error.hpp"
#include "observability/log.hpp"
#include "strave/affinity.hpp"
#include "strave/clock.hpp"
#include "strave/events.hpp"
#include "util/ring.hpp"

namespace vantrel::strave::ring {

inline constexpr std::string_view kLogTarget = "vantrel::strave::poller";

// What a slot holds; the numbers are those of the decoder's result variant,
// with 3 for a slot that was never written.
enum class RingTag : std::uint8_t { Data = 0, Control = 1, Unparseable = 2, Empty = 3 };

// One slot. `event` is engaged exactly when the tag is Data or Control.
template <class Event>
struct RingEvent {
  RingTag tag = RingTag::Empty;
  std::optional<Event> event;
};

// The published and consumed positions, shared by the producer, the consumer
// and the session's status reads. Each sits alone on its own 128-byte line
// (two 64-byte lines: adjacent-line prefetch pulls pairs). Informational
// only: the ring's own synchronisation runs on its private cursors.
struct RingCursors {
  alignas(128) std::atomic<std::int64_t> published{-1};
  alignas(128) std::atomic<std::int64_t> consumed{-1};

  // Published minus consumed; 0 when the consumer is ahead of a stale read.
  std::uint64_t occupancy() const noexcept {
    const auto p = static_cast<std::uint64_t>(published.load());
    const auto c = static_cast<std::uint64_t>(consumed.load());
    const auto d = static_cast<std::int64_t>(p - c);
    return d > 0 ? static_cast<std::uint64_t>(d) : 0;
  }
};

namespace detail {

// WARN "user poller handler panicked; event skipped, drain continuing".
void log_handler_panic(std::uint64_t panic_count) noexcept;

// Sequence arithmetic modulo 2^64: `a + d` and `a - b` without signed
// overflow. Distances between live sequences are at most N + 1, so the sign
// of `seq_diff` orders them across the wrap of the signed range.
constexpr std::int64_t seq_add(std::int64_t a, std::uint64_t d) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + d);
}
constexpr std::int64_t seq_diff(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// The slots and the cursors that order them. Held by the producer and by the
// consumer's reader; freed (with every event still in a slot) when both let go.
template <class Event>
struct RingShared {
  RingShared(std::uint64_t n, std::int64_t first_sequence)
      : slots(std::make_unique<RingEvent<Event>[]>(n)),
        capacity(n),
        mask(n - 1),
        producer_cursor(seq_add(first_sequence, ~std::uint64_t{0})),
        consumer_cursor(seq_add(first_sequence, ~std::uint64_t{0})) {}

  RingEvent<Event>& slot(std::int64_t s) noexcept { return slots[static_cast<std::uint64_t>(s) & mask]; }

  std::unique_ptr<RingEvent<Event>[]> slots;
  const std::uint64_t capacity;
  const std::uint64_t mask;
  // Last published sequence: written by the producer (release), read by the
  // consumer (acquire).
  alignas(128) std::atomic<std::int64_t> producer_cursor;
  // Last released sequence: written by the consumer (release), read by the
  // producer (acquire) only when it passes its cached limit.
  alignas(128) std::atomic<std::int64_t> consumer_cursor;
  // Set once when the producer is released: the first sequence that will
  // never be published. `ended` is stored (release) after the position.
  alignas(128) std::atomic<std::int64_t> shutdown_position{0};
  std::atomic<bool> ended{false};
};

}  // namespace detail

// The ring's one producer. Movable, not copyable. Releasing it (destruction
// or release()) records the shutdown position: the consumer then delivers
// what was published and reports the end of the ring.
template <class Event>
class SequencedProducer {
 public:
  SequencedProducer() = default;
  SequencedProducer(std::shared_ptr<detail::RingShared<Event>> ring, std::shared_ptr<RingCursors> cursors,
                    std::int64_t first_sequence) noexcept
      : next_(first_sequence),
        cached_limit_(detail::seq_add(first_sequence, ring->capacity - 1)),
        ring_(std::move(ring)),
        cursors_(std::move(cursors)) {}
  SequencedProducer(SequencedProducer&& other) noexcept { *this = std::move(other); }
  SequencedProducer& operator=(SequencedProducer&& other) noexcept {
    if (this != &other) {
      release();
      next_ = other.next_;
      cached_limit_ = other.cached_limit_;
      ring_ = std::move(other.ring_);
      cursors_ = std::move(other.cursors_);
    }
    return *this;
  }
  SequencedProducer(const SequencedProducer&) = delete;
  SequencedProducer& operator=(const SequencedProducer&) = delete;
  ~SequencedProducer() { release(); }

  // Places one event in the next slot, or reports the ring full (false)
  // without touching any slot or cursor; the event is destroyed either way
  // by the time this returns. A Data or Control tag needs an event; for
  // Unparseable the event is ignored and the slot is left holding none.
  // Never waits and allocates nothing. A released producer refuses.
  bool try_publish(RingTag tag, std::optional<Event> event) noexcept(std::is_nothrow_move_assignable_v<Event> &&
                                                                     std::is_nothrow_move_constructible_v<Event>) {
    if (!ring_) return false;
    const std::int64_t s = next_;
    if (detail::seq_diff(s, cached_limit_) > 0) {
      const std::int64_t c = ring_->consumer_cursor.load(std::memory_order_acquire);
      const std::int64_t limit = detail::seq_add(c, ring_->capacity);
      if (detail::seq_diff(s, limit) > 0) return false;
      cached_limit_ = limit;
    }
    RingEvent<Event>& slot = ring_->slot(s);
    if ((tag == RingTag::Data || tag == RingTag::Control) && event) {
      slot.event = std::move(event);
      slot.tag = tag;
    } else {
      slot.event.reset();
      slot.tag = RingTag::Unparseable;
    }
    ring_->producer_cursor.store(s, std::memory_order_release);
    next_ = detail::seq_add(s, 1);
    cursors_->published.store(s, std::memory_order_relaxed);
    return true;
  }

  // Records the shutdown position; later publishes are refused. Idempotent.
  void release() noexcept {
    if (!ring_) return;
    ring_->shutdown_position.store(next_, std::memory_order_relaxed);
    ring_->ended.store(true, std::memory_order_release);
    ring_.reset();
    cursors_.reset();
  }

  bool released() const noexcept { return !ring_; }
  std::uint64_t capacity() const noexcept { return ring_ ? ring_->capacity : 0; }
  // The sequence the next publish will use.
  std::int64_t next_sequence() const noexcept { return next_; }

 private:
  std::int64_t next_ = 0;
  std::int64_t cached_limit_ = -1;  // highest sequence known free without reading the consumer cursor
  std::shared_ptr<detail::RingShared<Event>> ring_;
  std::shared_ptr<RingCursors> cursors_;
};

// The consumer's view of the ring: the slots, both cursors and the shutdown
// position (all inside the shared ring) and the informational counters.
template <class Event>
struct RingReader {
  std::shared_ptr<detail::RingShared<Event>> ring;
  std::shared_ptr<RingCursors> cursors;
};

// The consumer side of one session: the reader and the last sequence this
// consumer released (skipped slots included).
template <class Event>
struct PollerState {
  RingReader<Event> reader;
  std::int64_t total = -1;
};

template <class Event>
struct RingParts {
  SequencedProducer<Event> producer;
  PollerState<Event> poller;
};

// Creates `ring_size` empty slots, the producer and the reader over them.
// The size is checked by the ring-size rule (a power of two from 64 to
// 2^24); a size that breaks it is an invalid "strave.ring_size" setting.
// `first_sequence` is the sequence of the first publish (0 for a session;
// tests start near the end of the signed range to cross its wrap); the
// cursors are set to the sequence before it.
template <class Event>
std::expected<RingParts<Event>, error::Error> build_poller_producer(std::uint64_t ring_size,
                                                                    std::shared_ptr<RingCursors> cursors,
                                                                    std::int64_t first_sequence = 0);

// ---------------------------------------------------------------------------
// The producer as the I/O thread holds it.

// The session's shared counters and flags the producer side touches.
struct ProducerShared {
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;  // events refused by a full ring
  std::shared_ptr<std::atomic<bool>> authenticated;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> io_panicked;
};

// The producer with the session's drop counter and flags. Releasing it ends
// the ring for the consumer; release_after_panic() first marks the session
// (panicked, not authenticated, stopped, in this order) so that the consumer
// reports the abnormal end. The I/O thread's outermost catch calls it.
template <class Event>
class GuardedProducer {
 public:
  GuardedProducer(SequencedProducer<Event> producer, ProducerShared shared) noexcept
      : producer_(std::move(producer)), shared_(std::move(shared)) {}
  GuardedProducer(GuardedProducer&&) noexcept = default;
  GuardedProducer& operator=(GuardedProducer&&) noexcept = default;

  // Publishes, or counts the event as dropped when the ring is full and, when
  // `full_warning` is not empty, logs it as a WARN of the I/O loop (decoded
  // ticks are dropped silently; the events the loop builds itself warn).
  bool publish(RingTag tag, std::optional<Event> event, std::string_view full_warning = {}) {
    if (producer_.try_publish(tag, std::move(event))) return true;
    if (shared_.dropped) shared_.dropped->fetch_add(1);
    if (!full_warning.empty()) VANTREL_WARN("vantrel::strave::io_loop", std::string(full_warning));
    return false;
  }

  void release() noexcept { producer_.release(); }

  void release_after_panic() noexcept {
    if (!producer_.released()) {
      if (shared_.io_panicked) shared_.io_panicked->store(true);
      if (shared_.authenticated) shared_.authenticated->store(false);
      if (shared_.stop) shared_.stop->store(true);
    }
    producer_.release();
  }

  SequencedProducer<Event>& producer() noexcept { return producer_; }
  const ProducerShared& shared() const noexcept { return shared_; }

 private:
  SequencedProducer<Event> producer_;
  ProducerShared shared_;
};

// ---------------------------------------------------------------------------
// Waiting between empty passes.

// The processor's spin-loop hint.
inline void spin_hint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

struct AdaptiveWaitStrategy {
  // 100 spin-loop hints, then 10 thread yields.
  static void spin_yield() noexcept;
};

// The idle operations of the consumer loop, so that tests can run the wait
// modes on a fake clock. `system_idler()` is the real one.
class Idler {
 public:
  virtual ~Idler() = default;
  virtual void spin_yield() noexcept = 0;
  virtual void spin_hint() noexcept = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) noexcept = 0;
};
Idler& system_idler() noexcept;

struct WaitSettings {
  config::strave::WaitMode mode = config::strave::WaitMode::Spin;
  std::chrono::nanoseconds park_interval = std::chrono::microseconds(1000);
};

// The idle step of one consumer loop, with the backoff mode's idle timer.
class IdleWaiter {
 public:
  // Spin steps until the idle time exceeds this; then park-interval sleeps.
  static constexpr std::chrono::nanoseconds kBackoffSpinLimit{1'999'999};

  IdleWaiter(WaitSettings settings, const clock::Clock& clock, Idler& idler) noexcept
      : settings_(settings), clock_(&clock), idler_(&idler) {}

  void idle_step() noexcept;
  // A pass delivered events: the next idle period starts its timer anew.
  void reset() noexcept { idle_since_.reset(); }

 private:
  WaitSettings settings_;
  const clock::Clock* clock_;
  Idler* idler_;
  std::optional<std::chrono::steady_clock::time_point> idle_since_;
};

// ---------------------------------------------------------------------------
// The consumer.

// Outcome of one drain step. Running: the ring is live (the count may be 0);
// Ended: the ring ended after everything was delivered; EndedAbnormally: the
// same, and the I/O thread ended by a panic; Busy: another drain holds the
// consumer state (also a drain attempted from inside a handler).
enum class PollStatus : std::uint8_t { Running = 0, Ended = 1, EndedAbnormally = 2, Busy = 3 };

struct PollOutcome {
  PollStatus status = PollStatus::Running;
  std::uint64_t delivered = 0;  // events handed to the handler in this step
};

inline bool is_terminal(PollStatus s) noexcept { return s == PollStatus::Ended || s == PollStatus::EndedAbnormally; }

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

  template <class Handler>
  std::uint64_t deliver_available(Handler& handler);
  void on_handler_panic() noexcept;

  mutable std::mutex state_mutex_;
  // The thread holding state_mutex_ for a drain: a second drain on the same
  // thread must not try_lock a mutex it owns.
  std::atomic<std::thread::id> state_owner_{};
  std::optional<PollerState<Event>> state_;
  bool poisoned_ = false;
  bool release_requested_ = false;
  AfterDrain* after_ = nullptr;  // the running drain's, under state_mutex_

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
std::expected<RingParts<Event>, error::Error> build_poller_producer(std::uint64_t ring_size,
                                                                    std::shared_ptr<RingCursors> cursors,
                                                                    std::int64_t first_sequence) {
  auto checked = util::ring::check_ring_size(ring_size);
  if (!checked) return std::unexpected(error::Error::config_invalid("strave.ring_size", std::move(checked.error())));
  if (!cursors) cursors = std::make_shared<RingCursors>();
  const std::int64_t before = detail::seq_add(first_sequence, ~std::uint64_t{0});
  cursors->published.store(before);
  cursors->consumed.store(before);
  auto shared = std::make_shared<detail::RingShared<Event>>(ring_size, first_sequence);
  RingParts<Event> parts{SequencedProducer<Event>(shared, cursors, first_sequence),
                         PollerState<Event>{RingReader<Event>{shared, cursors}, before}};
  return parts;
}

template <class Event>
template <class Handler>
std::uint64_t Consumer<Event>::deliver_available(Handler& handler) {
  PollerState<Event>& st = *state_;
  detail::RingShared<Event>& ring = *st.reader.ring;
  const std::int64_t next = detail::seq_add(ring.consumer_cursor.load(std::memory_order_relaxed), 1);
  const std::int64_t p = ring.producer_cursor.load(std::memory_order_acquire);
  if (detail::seq_diff(p, next) < 0) return 0;
  const auto n = static_cast<std::uint64_t>(detail::seq_diff(p, next)) + 1;
  std::uint64_t delivered = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const RingEvent<Event>& slot = ring.slot(detail::seq_add(next, i));
    if ((slot.tag != RingTag::Data && slot.tag != RingTag::Control) || !slot.event) continue;
    ++delivered;
    try {
      handler(*slot.event);
    } catch (...) {
      on_handler_panic();
    }
  }
  st.total = detail::seq_add(st.total, n);
  st.reader.cursors->consumed.store(st.total, std::memory_order_relaxed);
  ring.consumer_cursor.store(p, std::memory_order_release);
  return delivered;
}

template <class Event>
template <class Handler, class Scope>
PollOutcome Consumer<Event>::poll_batch_scoped(Handler&& handler, Scope&& scope) {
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
  } ctx{this, std::addressof(handler), 0};
  auto run = [](void* p) {
    auto* cx = static_cast<Ctx*>(p);
    cx->delivered = cx->self->deliver_available(*cx->handler);
  };
  DrainPass pass(run, &ctx);
  try {
    scope(pass);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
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
// The session's ring: slots of StreamEvent, filled from decoder results.

using StreamRingEvent = RingEvent<events::StreamEvent>;
using StreamProducer = SequencedProducer<events::StreamEvent>;
using StreamGuardedProducer = GuardedProducer<events::StreamEvent>;
using StreamPollerState = PollerState<events::StreamEvent>;
using StreamConsumer = Consumer<events::StreamEvent>;

// The slot tag of a decoder result: its variant index.
RingTag tag_of(const events::StraveEventInternal& result) noexcept;

// Publishes a decoder result; an unparseable marker only occupies a slot. On
// a full ring the result is destroyed, counted as dropped and, when
// `full_warning` is given, logged.
bool publish_result(StreamGuardedProducer& producer, events::StraveEventInternal result,
                    std::string_view full_warning = {});

extern template class SequencedProducer<events::StreamEvent>;
extern template class GuardedProducer<events::StreamEvent>;
extern template class Consumer<events::StreamEvent>;
extern template std::expected<RingParts<events::StreamEvent>, error::Error>
build_poller_producer<events::StreamEvent>(std::uint64_t, std::shared_ptr<RingCursors>, std::int64_t);

}  // namespace vantrel::strave::ring
