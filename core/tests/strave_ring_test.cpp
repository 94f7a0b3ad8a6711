// The streaming event ring and its consumer loop: capacity and drops, order
// across threads and across the wrap of the signed sequence range, slot
// lifetime, handler isolation, the end of the ring, scoped passes, the four
// wait modes on a fake clock, and consumer pinning.

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "observability/log.hpp"
#include "strave/affinity.hpp"
#include "strave/clock.hpp"
#include "strave/events.hpp"
#include "strave/protocol/contract.hpp"
#include "strave/ring.hpp"
#include "strave/ring_consumer.hpp"
#include "strave/ring_wait.hpp"

namespace strave_ring_test {

namespace {

namespace ring = vantrel::strave::ring;
namespace affinity = vantrel::strave::affinity;
namespace log = vantrel::observability::log;
using ring::PollOutcome;
using ring::PollStatus;
using ring::RingTag;
using vantrel::config::strave::WaitMode;
using namespace std::chrono_literals;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct Ev {
  std::int64_t value = 0;
  std::shared_ptr<int> token;
};

// One session's ring: the guarded producer, the consumer and the shared
// counters and flags, wired as a session wires them.
struct Session {
  std::shared_ptr<ring::RingCursors> cursors = std::make_shared<ring::RingCursors>();
  std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> panics = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> authenticated = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> io_panicked = std::make_shared<std::atomic<bool>>(false);
  std::optional<ring::GuardedProducer<Ev>> producer;
  std::unique_ptr<ring::Consumer<Ev>> consumer;

  explicit Session(std::uint64_t size, std::int64_t first = 0, std::optional<std::size_t> core = std::nullopt) {
    auto parts = ring::build_poller_producer<Ev>(size, cursors, first);
    if (!parts) throw std::runtime_error("ring build failed");
    producer.emplace(std::move(parts->producer), ring::ProducerShared{dropped, authenticated, stop, io_panicked});
    consumer = std::make_unique<ring::Consumer<Ev>>(std::move(parts->poller), core, panics, io_panicked);
  }

  bool publish(std::int64_t v, std::shared_ptr<int> token = {}, RingTag tag = RingTag::Data) {
    return producer->publish(tag, Ev{v, std::move(token)});
  }
  // Publishes until the ring refuses; returns how many went in.
  std::uint64_t fill(std::int64_t from) {
    std::uint64_t n = 0;
    while (publish(from + static_cast<std::int64_t>(n))) ++n;
    return n;
  }
  PollOutcome drain(std::vector<std::int64_t>& into) {
    return consumer->poll_batch([&](const Ev& e) { into.push_back(e.value); });
  }
};

std::vector<std::int64_t> iota(std::int64_t from, std::int64_t n) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

TEST(StraveRing, FullRingRefusesWithoutTouchingSlotsOrCursors) {
  struct Case {
    std::uint64_t size;
    std::int64_t first;
  };
  // kMax - 63: the publish after the full ring is the first past the signed wrap.
  for (const Case c : {Case{64, 0}, Case{128, 0}, Case{64, kMax - 10}, Case{64, kMax - 63}, Case{1024, -3}}) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " first " << c.first);
    Session s(c.size, c.first);
    for (std::uint64_t i = 0; i < c.size; ++i) ASSERT_TRUE(s.publish(static_cast<std::int64_t>(i)));
    const std::int64_t published = s.cursors->published.load();
    auto refused = std::make_shared<int>(7);
    EXPECT_FALSE(s.publish(-1, refused));
    EXPECT_EQ(refused.use_count(), 1) << "a refused event is destroyed, not kept";
    EXPECT_EQ(s.dropped->load(), 1u);
    EXPECT_EQ(s.cursors->published.load(), published);
    EXPECT_EQ(s.cursors->occupancy(), c.size);
    std::vector<std::int64_t> got;
    EXPECT_EQ(s.drain(got).delivered, c.size);
    EXPECT_EQ(got, iota(0, static_cast<std::int64_t>(c.size)));
    EXPECT_EQ(s.cursors->occupancy(), 0u);
  }
}

TEST(StraveRing, ReleasedSlotsAreExactlyTheRoomRegained) {
  struct Case {
    std::uint64_t size;
    std::uint64_t released;  // slots the consumer releases before the refill
  };
  for (const Case c : {Case{64, 1}, Case{64, 17}, Case{64, 64}, Case{256, 255}}) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " released " << c.released);
    Session s(c.size);
    // Fill to k, drain, fill to full: the ring had k slots released and must
    // now take exactly `size` more; then, after releasing all of those, the
    // same again from a full ring.
    std::int64_t next = 0;
    for (std::uint64_t i = 0; i < c.released; ++i) ASSERT_TRUE(s.publish(next++));
    std::vector<std::int64_t> got;
    ASSERT_EQ(s.drain(got).delivered, c.released);
    const std::uint64_t refill = s.fill(next);
    EXPECT_EQ(refill, c.size);
    next += static_cast<std::int64_t>(refill);
    ASSERT_EQ(s.drain(got).delivered, c.size);
    EXPECT_EQ(s.fill(next), c.size);
    EXPECT_EQ(s.dropped->load(), 2u);  // one refused publish ended each fill
  }
}

TEST(StraveRing, SequencesCrossTheSignedWrap) {
  struct Case {
    std::int64_t first;
    std::uint64_t size;
  };
  for (const Case c : {Case{kMax - 100, 64}, Case{kMax - 1, 64}, Case{kMin - 0, 128}, Case{-300, 64}}) {
    SCOPED_TRACE(testing::Message() << "first " << c.first);
    Session s(c.size, c.first);
    std::int64_t value = 0;
    std::uint64_t total = 0;
    for (int round = 0; round < 40; ++round) {
      // Batches of varying length, including a full ring every 7th round.
      const std::uint64_t batch = (round % 7 == 6) ? c.size : 1 + (round * 13) % c.size;
      for (std::uint64_t i = 0; i < batch; ++i) ASSERT_TRUE(s.publish(value + static_cast<std::int64_t>(i)));
      if (batch == c.size) {
        EXPECT_FALSE(s.publish(-1)) << "full at round " << round;
      }
      EXPECT_EQ(s.cursors->occupancy(), batch);
      std::vector<std::int64_t> got;
      ASSERT_EQ(s.drain(got).delivered, batch);
      EXPECT_EQ(got, iota(value, static_cast<std::int64_t>(batch)));
      value += static_cast<std::int64_t>(batch);
      total += batch;
      const auto expect_last = static_cast<std::int64_t>(static_cast<std::uint64_t>(c.first) + total - 1);
      EXPECT_EQ(s.cursors->published.load(), expect_last);
      EXPECT_EQ(s.cursors->consumed.load(), expect_last);
      EXPECT_EQ(s.cursors->occupancy(), 0u);
    }
  }
}

TEST(StraveRing, ProducerAndConsumerThreadsKeepOrder) {
  struct Case {
    WaitMode mode;
    std::uint64_t size;
    bool retry_when_full;  // a producer that waits for room loses nothing
    std::int64_t events;
  };
  // Small rings wrap often; the counts stay modest because a loaded machine
  // turns every yield of the two threads into a scheduler slice.
  const std::vector<Case> cases = {
      {WaitMode::Spin, 64, true, 8000},      {WaitMode::BusySpin, 64, true, 8000},
      {WaitMode::Park, 1024, true, 8000},    {WaitMode::Backoff, 256, true, 8000},
      {WaitMode::Spin, 64, false, 8000},     {WaitMode::Park, 64, false, 8000},
      {WaitMode::Backoff, 64, false, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << vantrel::config::strave::to_string(c.mode) << " size " << c.size
                                    << " retry " << c.retry_when_full);
    Session s(c.size);
    std::thread producer([&] {
      for (std::int64_t i = 0; i < c.events; ++i) {
        if (c.retry_when_full) {
          while (!s.producer->producer().try_publish(RingTag::Data, Ev{i, nullptr})) std::this_thread::yield();
        } else {
          s.publish(i);
        }
      }
      s.producer->release();
    });
    std::int64_t last = -1;
    std::int64_t received = 0;
    bool ordered = true;
    const PollOutcome end = s.consumer->for_each_scoped(
        [&](const Ev& e) {
          if (e.value <= last) ordered = false;
          last = e.value;
          ++received;
        },
        ring::WaitSettings{c.mode, 50us});
    producer.join();
    EXPECT_EQ(end.status, PollStatus::Ended);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(static_cast<std::uint64_t>(received) + s.dropped->load(), static_cast<std::uint64_t>(c.events));
    if (c.retry_when_full) {
      EXPECT_EQ(received, c.events);
      EXPECT_EQ(last, c.events - 1);
    }
    EXPECT_EQ(s.cursors->occupancy(), 0u);
  }
}

TEST(StraveRing, DropCountIsExactWhileTheConsumerIsStopped) {
  struct Case {
    std::uint64_t size;
    std::uint64_t extra;
    bool warn;  // events the I/O loop builds itself warn when dropped; decoded ticks do not
  };
  for (const Case c : {Case{64, 1, false}, Case{64, 1000, false}, Case{256, 3, true}}) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " extra " << c.extra);
    log::ScopedCapture capture(log::Level::Warn);
    Session s(c.size);
    for (std::uint64_t i = 0; i < c.size + c.extra; ++i) {
      s.producer->publish(RingTag::Control, Ev{static_cast<std::int64_t>(i), nullptr},
                          c.warn ? "ring full while publishing Reconnected; dropped" : "");
    }
    EXPECT_EQ(s.dropped->load(), c.extra);
    std::size_t warnings = 0;
    for (const auto& e : capture.events_with_target("vantrel::strave::io_loop")) {
      if (e.message == "ring full while publishing Reconnected; dropped") ++warnings;
    }
    EXPECT_EQ(warnings, c.warn ? c.extra : 0u);
    std::vector<std::int64_t> got;
    EXPECT_EQ(s.drain(got).delivered, c.size);
    EXPECT_EQ(got, iota(0, static_cast<std::int64_t>(c.size)));
  }
}

TEST(StraveRing, AnEventLivesUntilItsSlotIsReused) {
  // What overwrites slot 0 on the second lap; an unparseable marker releases
  // the old event as well.
  for (const RingTag overwrite : {RingTag::Data, RingTag::Control, RingTag::Unparseable}) {
    SCOPED_TRACE(static_cast<int>(overwrite));
    Session s(64);
    auto token = std::make_shared<int>(1);
    ASSERT_TRUE(s.publish(0, token));
    EXPECT_EQ(token.use_count(), 2);
    long seen_in_handler = 0;
    ASSERT_EQ(s.consumer->poll_batch([&](const Ev& e) { seen_in_handler = e.token.use_count(); }).delivered, 1u);
    EXPECT_EQ(seen_in_handler, 2) << "handed by reference, not copied";
    EXPECT_EQ(token.use_count(), 2) << "the consumer does not clear a slot";
    for (std::int64_t i = 1; i < 64; ++i) ASSERT_TRUE(s.publish(i));
    std::vector<std::int64_t> got;
    ASSERT_EQ(s.drain(got).delivered, 63u);
    EXPECT_EQ(token.use_count(), 2) << "slots 1..63 do not touch slot 0";
    ASSERT_TRUE(s.producer->publish(overwrite, Ev{64, nullptr}));
    EXPECT_EQ(token.use_count(), 1);
  }
}

TEST(StraveRing, EventsInSlotsDieWithTheRing) {
  auto token = std::make_shared<int>(1);
  {
    Session s(64);
    ASSERT_TRUE(s.publish(0, token));
    std::vector<std::int64_t> got;
    ASSERT_EQ(s.drain(got).delivered, 1u);
    s.producer->release();
    EXPECT_EQ(token.use_count(), 2);
    s.consumer->release_state();
    s.producer.reset();
    EXPECT_EQ(token.use_count(), 1) << "both sides gone: the slots are freed";
  }
}

// Staged events reach the consumer together at the flush, in order; a
// publish or the producer's release flushes what was staged before it.
TEST(StraveRing, StagedEventsAreSeenAtTheFlushInOrder) {
  enum class Then { Flush, Publish, Release };
  for (const Then then : {Then::Flush, Then::Publish, Then::Release}) {
    SCOPED_TRACE(static_cast<int>(then));
    Session s(64);
    for (std::int64_t i = 0; i < 3; ++i) ASSERT_TRUE(s.producer->stage(RingTag::Data, Ev{i, nullptr}));
    std::vector<std::int64_t> got;
    EXPECT_EQ(s.drain(got).delivered, 0u) << "nothing is visible before the flush";
    EXPECT_EQ(s.cursors->occupancy(), 0u);
    std::vector<std::int64_t> want = iota(0, 3);
    switch (then) {
      case Then::Flush: s.producer->flush(); break;
      case Then::Publish:
        ASSERT_TRUE(s.publish(3));
        want.push_back(3);
        break;
      case Then::Release: s.producer->release(); break;
    }
    EXPECT_EQ(s.drain(got).status, PollStatus::Running);
    EXPECT_EQ(got, want);
    if (then == Then::Release) {
      EXPECT_EQ(s.drain(got).status, PollStatus::Ended);
    }
  }
}

// A run flushes by itself at an eighth of the ring: a consumer of a small
// ring sees the events before the ring can fill with ones it cannot see.
TEST(StraveRing, ARunIsFlushedAtAnEighthOfTheRing) {
  Session s(64);
  for (std::int64_t i = 0; i < 7; ++i) ASSERT_TRUE(s.producer->stage(RingTag::Data, Ev{i, nullptr}));
  std::vector<std::int64_t> got;
  EXPECT_EQ(s.drain(got).delivered, 0u);
  ASSERT_TRUE(s.producer->stage(RingTag::Data, Ev{7, nullptr}));
  EXPECT_EQ(s.drain(got).delivered, 8u);
  EXPECT_EQ(got, iota(0, 8));
}

// Staging counts against the room like publishing: a full ring refuses and
// counts the drop, and what was staged stays in order.
TEST(StraveRing, StagingIntoAFullRingDropsAndCounts) {
  Session s(64);
  std::uint64_t staged = 0;
  while (s.producer->stage(RingTag::Data, Ev{static_cast<std::int64_t>(staged), nullptr})) ++staged;
  EXPECT_EQ(staged, 64u);
  EXPECT_EQ(s.dropped->load(), 1u);
  s.producer->flush();
  std::vector<std::int64_t> got;
  EXPECT_EQ(s.drain(got).delivered, 64u);
  EXPECT_EQ(got, iota(0, 64));
}

TEST(StraveRing, UnparseableSlotsAreSkipped) {
  Session s(64);
  const std::vector<RingTag> tags = {RingTag::Data, RingTag::Unparseable, RingTag::Control, RingTag::Unparseable,
                                     RingTag::Unparseable, RingTag::Data};
  for (std::size_t i = 0; i < tags.size(); ++i) ASSERT_TRUE(s.publish(static_cast<std::int64_t>(i), nullptr, tags[i]));
  std::vector<std::int64_t> got;
  const PollOutcome o = s.drain(got);
  EXPECT_EQ(o.delivered, 3u);
  EXPECT_EQ(got, (std::vector<std::int64_t>{0, 2, 5}));
  EXPECT_EQ(s.cursors->consumed.load(), 5) << "skipped slots are released too";
}

TEST(StraveRing, HandlerFaultsAreCaughtAndCounted) {
  struct Case {
    const char* name;
    void (*raise)();
  };
  struct Odd {};
  const std::vector<Case> cases = {
      {"runtime_error", [] { throw std::runtime_error("boom"); }},
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"int", [] { throw 42; }},
      {"non-std type", [] { throw Odd{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(64);
    for (std::int64_t i = 0; i < 10; ++i) ASSERT_TRUE(s.publish(i));
    std::vector<std::int64_t> called;
    const PollOutcome o = s.consumer->poll_batch([&](const Ev& e) {
      called.push_back(e.value);
      if (e.value % 3 == 0) c.raise();
    });
    EXPECT_EQ(o.status, PollStatus::Running);
    EXPECT_EQ(o.delivered, 10u);
    EXPECT_EQ(called, iota(0, 10)) << "the event after a fault is still delivered";
    EXPECT_EQ(s.panics->load(), 4u);
    EXPECT_EQ(s.consumer->panic_count(), 4u);
    ASSERT_TRUE(s.publish(10));
    std::vector<std::int64_t> got;
    EXPECT_EQ(s.drain(got).delivered, 1u);
    EXPECT_EQ(got, std::vector<std::int64_t>{10});
  }
}

TEST(StraveRing, HandlerFaultWarningIsSampled) {
  log::ScopedCapture capture(log::Level::Warn);
  Session s(4096);
  constexpr std::int64_t kEvents = 3075;
  for (std::int64_t i = 0; i < kEvents; ++i) ASSERT_TRUE(s.publish(i));
  const PollOutcome o = s.consumer->poll_batch([](const Ev&) { throw std::runtime_error("every time"); });
  EXPECT_EQ(o.delivered, static_cast<std::uint64_t>(kEvents));
  EXPECT_EQ(s.panics->load(), static_cast<std::uint64_t>(kEvents));
  std::vector<std::uint64_t> counts;
  for (const auto& e : capture.events_with_target(ring::kLogTarget)) {
    ASSERT_EQ(e.message, "user poller handler panicked; event skipped, drain continuing");
    const auto* f = e.field("panic_count");
    ASSERT_NE(f, nullptr);
    counts.push_back(std::get<std::uint64_t>(*f));
  }
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 1024, 2048, 3072}));
}

TEST(StraveRing, OneDrainerAtATime) {
  Session s(64);
  for (std::int64_t i = 0; i < 3; ++i) ASSERT_TRUE(s.publish(i));
  std::vector<PollOutcome> inner;
  std::atomic<bool> in_handler{false};
  std::atomic<bool> other_done{false};
  PollOutcome from_other{};
  std::thread other;
  const PollOutcome o = s.consumer->poll_batch([&](const Ev& e) {
    inner.push_back(s.consumer->poll_batch([](const Ev&) {}));
    if (e.value == 0) {
      in_handler = true;
      other = std::thread([&] {
        from_other = s.consumer->poll_batch([](const Ev&) {});
        other_done = true;
      });
      while (!other_done) std::this_thread::yield();
    }
  });
  other.join();
  EXPECT_EQ(o.delivered, 3u);
  ASSERT_EQ(inner.size(), 3u);
  for (const auto& i : inner) {
    EXPECT_EQ(i.status, PollStatus::Busy);
    EXPECT_EQ(i.delivered, 0u);
  }
  EXPECT_EQ(from_other.status, PollStatus::Busy);
  EXPECT_EQ(s.consumer->drainer_thread(), std::this_thread::get_id());
}

TEST(StraveRing, TheRingEndsAfterEverythingPublishedIsDelivered) {
  struct Case {
    bool panicked;
    PollStatus terminal;
  };
  for (const Case c : {Case{false, PollStatus::Ended}, Case{true, PollStatus::EndedAbnormally}}) {
    SCOPED_TRACE(c.panicked);
    Session s(64);
    for (std::int64_t i = 0; i < 5; ++i) ASSERT_TRUE(s.publish(i));
    if (c.panicked) {
      s.producer->release_after_panic();
      EXPECT_TRUE(s.io_panicked->load());
      EXPECT_FALSE(s.authenticated->load());
      EXPECT_TRUE(s.stop->load());
    } else {
      s.producer->release();
      EXPECT_FALSE(s.io_panicked->load());
      EXPECT_TRUE(s.authenticated->load());
      EXPECT_FALSE(s.stop->load());
    }
    EXPECT_FALSE(s.publish(99)) << "a released producer refuses";
    std::vector<std::int64_t> got;
    const PollOutcome first = s.drain(got);
    EXPECT_EQ(first.status, PollStatus::Running);
    EXPECT_EQ(got, iota(0, 5));
    for (int i = 0; i < 3; ++i) {
      const PollOutcome later = s.drain(got);
      EXPECT_EQ(later.status, c.terminal);
      EXPECT_EQ(later.delivered, 0u);
    }
    EXPECT_EQ(s.consumer->terminal_poll_outcome(), c.terminal);
  }
}

TEST(StraveRing, AnEmptyRingEndsAtOnce) {
  Session s(64);
  s.producer.reset();  // destruction releases the producer
  std::vector<std::int64_t> got;
  EXPECT_EQ(s.drain(got).status, PollStatus::Ended);
}

TEST(StraveRing, ReleasedConsumerStateEndsTheConsumer) {
  {
    Session s(64);
    ASSERT_TRUE(s.publish(0));
    s.consumer->release_state();
    std::vector<std::int64_t> got;
    EXPECT_EQ(s.drain(got).status, PollStatus::Ended);
    EXPECT_TRUE(got.empty());
  }
  {
    // Released by a handler on the draining thread: the drain in progress
    // finishes its run, the next one reports the end.
    Session s(64);
    for (std::int64_t i = 0; i < 4; ++i) ASSERT_TRUE(s.publish(i));
    std::vector<std::int64_t> got;
    const PollOutcome o = s.consumer->poll_batch([&](const Ev& e) {
      got.push_back(e.value);
      if (e.value == 1) s.consumer->release_state();
    });
    EXPECT_EQ(o.delivered, 4u);
    EXPECT_EQ(got, iota(0, 4));
    ASSERT_TRUE(s.publish(4));
    EXPECT_EQ(s.drain(got).status, PollStatus::Ended);
  }
}

TEST(StraveRing, ScopeWrapsOnlyPassesWithNewSlots) {
  Session s(64);
  int scopes = 0;
  bool inside = false;
  bool delivered_outside = false;
  auto handler = [&](const Ev&) {
    if (!inside) delivered_outside = true;
  };
  auto scope = [&](ring::DrainPass& pass) {
    ++scopes;
    inside = true;
    pass();
    pass();  // a second call does nothing
    inside = false;
  };
  PollOutcome o = s.consumer->poll_batch_scoped(handler, scope);
  EXPECT_EQ(o.status, PollStatus::Running);
  EXPECT_EQ(o.delivered, 0u);
  EXPECT_EQ(scopes, 0) << "no scope for a pass with nothing to deliver";
  for (std::int64_t i = 0; i < 3; ++i) ASSERT_TRUE(s.publish(i));
  o = s.consumer->poll_batch_scoped(handler, scope);
  EXPECT_EQ(o.delivered, 3u);
  EXPECT_EQ(scopes, 1);
  EXPECT_FALSE(delivered_outside);
  o = s.consumer->poll_batch_scoped(handler, scope);
  EXPECT_EQ(o.delivered, 0u);
  EXPECT_EQ(scopes, 1);
}

TEST(StraveRing, AScopeThatSkipsThePassReleasesNothing) {
  Session s(64);
  for (std::int64_t i = 0; i < 3; ++i) ASSERT_TRUE(s.publish(i));
  std::vector<std::int64_t> got;
  const PollOutcome o =
      s.consumer->poll_batch_scoped([&](const Ev& e) { got.push_back(e.value); }, [](ring::DrainPass&) {});
  EXPECT_EQ(o.delivered, 0u);
  EXPECT_EQ(s.cursors->occupancy(), 3u);
  EXPECT_EQ(s.drain(got).delivered, 3u);
  EXPECT_EQ(got, iota(0, 3));
}

TEST(StraveRing, AFaultInTheScopeEndsTheConsumer) {
  // Before or after the pass ran: the fault leaves the scope, and the
  // consumer state counts as broken from then on.
  for (const bool after_pass : {false, true}) {
    SCOPED_TRACE(after_pass);
    Session s(64);
    ASSERT_TRUE(s.publish(0));
    std::vector<std::int64_t> got;
    EXPECT_THROW(s.consumer->poll_batch_scoped([&](const Ev& e) { got.push_back(e.value); },
                                               [&](ring::DrainPass& pass) {
                                                 if (after_pass) pass();
                                                 throw std::runtime_error("scope");
                                               }),
                 std::runtime_error);
    EXPECT_EQ(got.size(), after_pass ? 1u : 0u);
    ASSERT_TRUE(s.publish(1));
    EXPECT_EQ(s.drain(got).status, PollStatus::Ended);
    EXPECT_EQ(s.panics->load(), 0u) << "not a handler fault";
  }
}

// The idle operations on a fake clock: a spin-yield costs `yield_cost` of
// fake time, a sleep its duration; each operation is recorded.
class FakeIdler final : public ring::Idler {
 public:
  FakeIdler(vantrel::strave::clock::ManualClock& clock, std::chrono::nanoseconds yield_cost)
      : clock_(clock), yield_cost_(yield_cost) {}
  void spin_yield() noexcept override {
    trace += "Y";
    clock_.advance(yield_cost_);
  }
  void spin_hint() noexcept override { trace += "H"; }
  void sleep_for(std::chrono::nanoseconds d) noexcept override {
    trace += "S" + std::to_string(d.count());
    clock_.advance(d);
  }
  std::string trace;

 private:
  vantrel::strave::clock::ManualClock& clock_;
  std::chrono::nanoseconds yield_cost_;
};

TEST(StraveRing, WaitModesOnAFakeClock) {
  struct Case {
    WaitMode mode;
    std::chrono::nanoseconds yield_cost;
    // Per drain step: '.' an empty ring, 'e' one event published before the
    // drain, 'x' the producer released before it.
    std::string script;
    std::string trace;  // one " " between idle steps
  };
  const std::vector<Case> cases = {
      {WaitMode::Spin, 500us, "..e.x", "YH YH YH"},
      {WaitMode::BusySpin, 500us, "..e.x", "H H H"},
      {WaitMode::Park, 500us, "..e.x", "YS100000 YS100000 YS100000"},
      // Idle 0, 0.5, 1.0 and 1.5 ms: spin; 2.0 ms is past 1,999,999 ns: sleep.
      {WaitMode::Backoff, 500us, "......x", "YH YH YH YH S100000 S100000"},
      // Exactly 1,999,999 ns idle still spins.
      {WaitMode::Backoff, 1999999ns, "...x", "YH YH S100000"},
      // A delivered event restarts the 2 ms.
      {WaitMode::Backoff, 1ms, "....e..x", "YH YH S100000 S100000 YH YH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << vantrel::config::strave::to_string(c.mode) << " " << c.script);
    vantrel::strave::clock::ManualClock clock;
    FakeIdler idler(clock, c.yield_cost);
    Session s(64);
    std::size_t step = 0;
    std::int64_t next = 0;
    std::int64_t received = 0;
    std::size_t last_len = 0;
    std::string trace;
    const PollOutcome end = ring::run_consumer_loop(
        [&]() -> PollOutcome {
          if (idler.trace.size() != last_len) {
            if (!trace.empty()) trace += " ";
            trace += idler.trace.substr(last_len);
            last_len = idler.trace.size();
          }
          if (step >= c.script.size()) throw std::logic_error("script overrun");
          const char what = c.script[step++];
          if (what == 'e') s.publish(next++);
          if (what == 'x') s.producer->release();
          return s.consumer->poll_batch([&](const Ev&) { ++received; });
        },
        ring::WaitSettings{c.mode, 100us}, clock, idler);
    EXPECT_EQ(end.status, PollStatus::Ended);
    EXPECT_EQ(step, c.script.size());
    EXPECT_EQ(received, next);
    EXPECT_EQ(trace, c.trace);
  }
}

TEST(StraveRing, BusyDrainsDoNotRestartTheBackoffTimer) {
  struct Case {
    std::vector<PollOutcome> outcomes;  // then Ended
    std::string trace;
  };
  const PollOutcome busy{PollStatus::Busy, 0};
  const PollOutcome empty{PollStatus::Running, 0};
  const PollOutcome some{PollStatus::Running, 2};
  const std::vector<Case> cases = {
      {{busy, busy, busy, busy, busy}, "YHYHYHYHS100000"},
      {{busy, empty, busy, empty, busy}, "YHYHYHYHS100000"},
      {{busy, busy, some, busy, busy}, "YHYHYHYH"},
      // A drain that delivered is followed at once by the next drain.
      {{some, some, some}, ""},
  };
  for (const Case& c : cases) {
    vantrel::strave::clock::ManualClock clock;
    FakeIdler idler(clock, 500us);
    std::size_t i = 0;
    const PollOutcome end = ring::run_consumer_loop(
        [&] { return i < c.outcomes.size() ? c.outcomes[i++] : PollOutcome{PollStatus::EndedAbnormally, 0}; },
        ring::WaitSettings{WaitMode::Backoff, 100us}, clock, idler);
    EXPECT_EQ(end.status, PollStatus::EndedAbnormally);
    EXPECT_EQ(idler.trace, c.trace);
  }
}

std::vector<std::size_t> thread_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<std::size_t> cores;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cores;
  for (std::size_t i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cores.push_back(i);
  }
  return cores;
}

std::size_t count_messages(const log::ScopedCapture& capture, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : capture.events_with_target("vantrel::strave::affinity")) n += (e.message == message);
  return n;
}

TEST(StraveRing, AnUnavailableConsumerCoreOnlyWarnsOncePerThread) {
  const auto cores = affinity::available_cores();
  ASSERT_TRUE(cores.has_value());
  ASSERT_FALSE(cores->empty());
  for (const std::size_t bad : {cores->back() + 1, std::size_t{1} << 20, std::numeric_limits<std::size_t>::max()}) {
    SCOPED_TRACE(bad);
    log::ScopedCapture capture(log::Level::Debug);
    Session s(64, 0, bad);
    std::int64_t received = 0;
    std::vector<std::size_t> mask_after;
    auto drain_three = [&] {
      for (int i = 0; i < 3; ++i) {
        s.publish(i);
        received += static_cast<std::int64_t>(s.consumer->poll_batch([](const Ev&) {}).delivered);
      }
    };
    // The first thread stays alive while the second drains, so the two
    // cannot share a thread id.
    std::atomic<bool> second_done{false};
    std::atomic<bool> first_drained{false};
    std::thread first([&] {
      drain_three();
      mask_after = thread_cores();
      first_drained = true;
      while (!second_done) std::this_thread::yield();
    });
    while (!first_drained) std::this_thread::yield();
    EXPECT_EQ(received, 3) << "the consumer works unpinned";
    EXPECT_EQ(mask_after, *cores) << "left unpinned";
    EXPECT_EQ(count_messages(capture, "requested consumer core is not available; continuing unpinned"), 1u);
    std::thread second([&] {
      drain_three();
      second_done = true;
    });
    second.join();
    first.join();
    EXPECT_EQ(received, 6);
    EXPECT_EQ(count_messages(capture, "requested consumer core is not available; continuing unpinned"), 2u)
        << "a second consumer thread tries again";
    const auto events = capture.events_with_target("vantrel::strave::affinity");
    ASSERT_FALSE(events.empty());
    const auto* core = events.front().field("core");
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(std::get<std::uint64_t>(*core), static_cast<std::uint64_t>(bad));
  }
}

TEST(StraveRing, AnAvailableConsumerCorePinsTheDrainingThread) {
  const auto cores = affinity::available_cores();
  ASSERT_TRUE(cores.has_value());
  ASSERT_FALSE(cores->empty());
  const std::size_t core = cores->back();
  log::ScopedCapture capture(log::Level::Debug);
  Session s(64, 0, core);
  std::vector<std::size_t> mask;
  std::thread t([&] {
    s.publish(0);
    s.consumer->poll_batch([](const Ev&) {});
    s.consumer->poll_batch([](const Ev&) {});
    mask = thread_cores();
  });
  t.join();
  EXPECT_EQ(mask, std::vector<std::size_t>{core});
  EXPECT_EQ(count_messages(capture, "pinned streaming consumer thread to core"), 1u) << "once per thread";
  EXPECT_EQ(thread_cores(), *cores) << "only the draining thread is pinned";
}

TEST(StraveRing, NoConsumerCoreMeansNoPinning) {
  log::ScopedCapture capture(log::Level::Debug);
  EXPECT_EQ(affinity::pin_consumer_thread(std::nullopt), affinity::PinOutcome::NotRequested);
  Session s(64);
  s.publish(0);
  s.consumer->poll_batch([](const Ev&) {});
  EXPECT_TRUE(capture.events_with_target("vantrel::strave::affinity").empty());
}

TEST(StraveRing, SessionRingCarriesDecoderResults) {
  namespace events = vantrel::strave::events;
  using vantrel::strave::protocol::contract::Contract;
  auto contract = std::make_shared<const Contract>(Contract::stock("AAPL"));
  auto cursors = std::make_shared<ring::RingCursors>();
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto io_panicked = std::make_shared<std::atomic<bool>>(false);
  auto parts = ring::build_poller_producer<events::StreamEvent>(64, cursors);
  ASSERT_TRUE(parts.has_value());
  ring::StreamGuardedProducer producer(std::move(parts->producer), ring::ProducerShared{dropped, {}, {}, io_panicked});
  ring::StreamConsumer consumer(std::move(parts->poller), std::nullopt,
                                std::make_shared<std::atomic<std::uint64_t>>(0), io_panicked);

  events::StreamData::Quote quote;
  quote.bid = 1.5;
  quote.contract = contract;
  const std::vector<events::StraveEventInternal> results = {
      {events::StreamData{quote}},
      {events::StraveEventInternal::Unparseable{}},
      {events::StreamControl{events::StreamControl::MarketOpen{}}},
  };
  const std::vector<RingTag> tags = {RingTag::Data, RingTag::Unparseable, RingTag::Control};
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(ring::tag_of(results[i]), tags[i]);
    ASSERT_TRUE(ring::publish_result(producer, results[i]));
  }
  std::vector<std::string> seen;
  const PollOutcome o = consumer.poll_batch([&](const events::StreamEvent& e) {
    if (const auto* d = e.data()) {
      const auto& q = std::get<events::StreamData::Quote>(d->value);
      seen.push_back("quote " + std::to_string(q.bid) + " " + std::string(q.contract->symbol_text()));
      EXPECT_EQ(q.contract.get(), contract.get());
    } else if (const auto* c = e.control()) {
      seen.push_back(std::string(c->name()));
    }
  });
  EXPECT_EQ(o.delivered, 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"quote 1.500000 AAPL", "MarketOpen"}));
  EXPECT_EQ(contract.use_count(), 4) << "the test's quote, the result list and the slot";
  EXPECT_EQ(cursors->consumed.load(), 2);

  // A full ring counts the result as dropped and keeps nothing of it.
  while (ring::publish_result(producer, events::StraveEventInternal{events::StraveEventInternal::Unparseable{}})) {
  }
  EXPECT_EQ(dropped->load(), 1u);
  EXPECT_EQ(contract.use_count(), 3) << "the quote's slot was reused by a marker";
  EXPECT_FALSE(ring::publish_result(producer, events::StraveEventInternal{events::StreamData{quote}}));
  EXPECT_EQ(dropped->load(), 2u);
  EXPECT_EQ(contract.use_count(), 3);
}

TEST(StraveRing, RingSizeRule) {
  struct Case {
    std::uint64_t size;
    const char* message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {64, ""},
      {1024, ""},
      {63, "strave.ring_size: ring_size 63 is below the minimum of 64"},
      {100, "strave.ring_size: ring_size 100 must be a power of two; nearest valid value is 128"},
      {33554432, "strave.ring_size: ring_size 33554432 is above the maximum of 16777216"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto parts = ring::build_poller_producer<Ev>(c.size, nullptr);
    if (std::string(c.message).empty()) {
      ASSERT_TRUE(parts.has_value());
      EXPECT_EQ(parts->producer.capacity(), c.size);
      continue;
    }
    ASSERT_FALSE(parts.has_value());
    const auto* config = parts.error().get_if<vantrel::error::Error::Config>();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->message, c.message);
  }
}

}  // namespace

}  // namespace strave_ring_test
