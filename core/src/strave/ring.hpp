#pragma once
// The event ring of a streaming session and its producer.
//
// One producer (the I/O thread) hands decoded events to one consumer (a
// dispatcher, strave/ring_consumer.hpp) through N slots, N a power of two.
// Publishing never waits: a full ring refuses the event, which the caller
// counts as dropped.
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
//
// The templates are generic over the event a handler receives, so the ring
// carries test payloads as well as the session's StreamEvent (see the
// instantiation at the end of this header).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "observability/log.hpp"
#include "strave/events.hpp"
#include "util/ring.hpp"

namespace vantrel::strave::ring {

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

  // What the events in the slots borrow from (the decoder's contracts):
  // declared before the slots, so it goes after them.
  std::shared_ptr<const void> retained;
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
      staged_ = std::exchange(other.staged_, 0);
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
    if (!try_stage(tag, std::move(event))) return false;
    flush();
    return true;
  }

  // The same, except that the consumer sees the event only at the next
  // flush() (or try_publish, or release): a run of events staged one by one
  // is published with one cursor store, so the consumer's line moves once
  // per run, not once per event. A run is flushed by itself once it holds
  // an eighth of the ring (at most 256 events), so a small ring is never
  // filled by events its consumer cannot see yet. The caller flushes before
  // it waits for anything.
  bool try_stage(RingTag tag, std::optional<Event>&& event) noexcept(std::is_nothrow_move_assignable_v<Event> &&
                                                                   std::is_nothrow_move_constructible_v<Event>) {
    return try_stage_in_place([&](std::optional<Event>& slot_event) noexcept(
                                  std::is_nothrow_move_assignable_v<Event> &&
                                  std::is_nothrow_move_constructible_v<Event>) {
      if ((tag == RingTag::Data || tag == RingTag::Control) && event) {
        slot_event = std::move(event);
        return tag;
      }
      slot_event.reset();
      return RingTag::Unparseable;
    });
  }

  // try_stage with the event made in its slot, not moved in from outside:
  // `fill(slot_event)` (called only when there is room) sets the slot's
  // event and returns its tag, Data or Control with an event in the slot,
  // Unparseable with none.
  template <class Fill>
  bool try_stage_in_place(Fill&& fill) noexcept(noexcept(fill(std::declval<std::optional<Event>&>()))) {
    if (!ring_) return false;
    const std::int64_t s = next_;
    if (detail::seq_diff(s, cached_limit_) > 0) {
      const std::int64_t c = ring_->consumer_cursor.load(std::memory_order_acquire);
      const std::int64_t limit = detail::seq_add(c, ring_->capacity);
      if (detail::seq_diff(s, limit) > 0) return false;
      cached_limit_ = limit;
    }
    RingEvent<Event>& slot = ring_->slot(s);
    prefetch_for_write(ring_->slot(detail::seq_add(s, PREFETCH_AHEAD)));
    slot.tag = fill(slot.event);
    next_ = detail::seq_add(s, 1);
    if (++staged_ >= std::min<std::uint64_t>(std::max<std::uint64_t>(ring_->capacity / 8, 1), 256)) flush();
    return true;
  }

  // Makes every staged event visible.
  void flush() noexcept {
    if (staged_ == 0) return;
    staged_ = 0;
    const std::int64_t last = detail::seq_add(next_, ~std::uint64_t{0});
    ring_->producer_cursor.store(last, std::memory_order_release);
    cursors_->published.store(last, std::memory_order_relaxed);
  }

  // Records the shutdown position (staged events are published first);
  // later publishes are refused. Idempotent.
  void release() noexcept {
    if (!ring_) return;
    flush();
    ring_->shutdown_position.store(next_, std::memory_order_relaxed);
    ring_->ended.store(true, std::memory_order_release);
    ring_.reset();
    cursors_.reset();
  }

  // Keeps `owner` as long as the slots: the events published may borrow
  // from it. Called before the first publish; a released producer ignores it.
  void retain(std::shared_ptr<const void> owner) noexcept {
    if (ring_) ring_->retained = std::move(owner);
  }

  bool released() const noexcept { return !ring_; }
  std::uint64_t capacity() const noexcept { return ring_ ? ring_->capacity : 0; }
  // The sequence the next publish will use.
  std::int64_t next_sequence() const noexcept { return next_; }

 private:
  // A slot's lines were last touched by the consumer a lap ago and have
  // usually left this core's cache: asking for them a few events ahead
  // takes the wait for them off the publish itself.
  static constexpr std::uint64_t PREFETCH_AHEAD = 8;
  static void prefetch_for_write(const RingEvent<Event>& slot) noexcept {
    const char* at = reinterpret_cast<const char*>(&slot);
    for (std::size_t line = 0; line < sizeof(RingEvent<Event>); line += 64) __builtin_prefetch(at + line, 1);
    __builtin_prefetch(at + sizeof(RingEvent<Event>) - 1, 1);
  }

  std::int64_t next_ = 0;
  std::int64_t cached_limit_ = -1;  // highest sequence known free without reading the consumer cursor
  std::uint64_t staged_ = 0;         // events placed since the last cursor store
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

  // publish() without making the event visible yet (SequencedProducer::try_stage);
  // flush() shows every staged event.
  bool stage(RingTag tag, std::optional<Event>&& event) {
    if (producer_.try_stage(tag, std::move(event))) return true;
    if (shared_.dropped) shared_.dropped->fetch_add(1);
    return false;
  }
  // stage() with the event made in its slot (SequencedProducer::try_stage_in_place).
  template <class Fill>
  bool stage_in_place(Fill&& fill) {
    if (producer_.try_stage_in_place(std::forward<Fill>(fill))) return true;
    if (shared_.dropped) shared_.dropped->fetch_add(1);
    return false;
  }
  void flush() noexcept { producer_.flush(); }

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

// ---------------------------------------------------------------------------
// The session's ring: slots of StreamEvent, filled from decoder results.

using StreamRingEvent = RingEvent<events::StreamEvent>;
using StreamProducer = SequencedProducer<events::StreamEvent>;
using StreamGuardedProducer = GuardedProducer<events::StreamEvent>;
using StreamPollerState = PollerState<events::StreamEvent>;

// The slot tag of a decoder result: its variant index.
RingTag tag_of(const events::StraveEventInternal& result) noexcept;

// Publishes a decoder result; an unparseable marker only occupies a slot. On
// a full ring the result is destroyed, counted as dropped and, when
// `full_warning` is given, logged.
bool publish_result(StreamGuardedProducer& producer, events::StraveEventInternal result,
                    std::string_view full_warning = {});
// The same, staged: visible at the producer's next flush or publish.
bool stage_result(StreamGuardedProducer& producer, events::StraveEventInternal&& result);

extern template class SequencedProducer<events::StreamEvent>;
extern template class GuardedProducer<events::StreamEvent>;
extern template std::expected<RingParts<events::StreamEvent>, error::Error>
build_poller_producer<events::StreamEvent>(std::uint64_t, std::shared_ptr<RingCursors>, std::int64_t);

}  // namespace vantrel::strave::ring
