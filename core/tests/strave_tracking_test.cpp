// The subscription bookkeeping of a streaming session: holds and
// generations, pending subscribes, undo on a failed send, stale eviction,
// and the server's answers.

#include "strave/io_loop/subscriptions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "observability/log.hpp"

namespace strave_tracking_test {

namespace {

using namespace std::chrono_literals;
using namespace vantrel::strave::io_loop;
using vantrel::error::Error;
using vantrel::strave::events::IoCommand;
namespace vlog = vantrel::observability::log;

const Contract kSpy = Contract::stock("SPY");
const Contract kAapl = Contract::stock("AAPL");
const Instant kT0 = Instant{} + 1000h;

// A send that records what it queued, or fails with `error` when set.
struct Channel {
  std::vector<IoCommand> sent;
  std::optional<std::string> fail;
  SendCommand send() {
    return [this](IoCommand c) -> std::expected<void, Error> {
      if (fail) return std::unexpected(Error(Error::Stream{vantrel::error::StreamErrorKind::Disconnected, *fail}));
      sent.push_back(std::move(c));
      return {};
    };
  }
};

IoCommand frame(std::uint8_t code) { return IoCommand::write_frame(code, {0, 0, 0, 1}); }

// The list as "Kind:SYMBOL×count" texts.
std::vector<std::string> holds(const ContractSubscriptions& l) {
  std::vector<std::string> out;
  for (const auto& e : l.snapshot()) {
    out.push_back(std::string(to_string(e.kind)) + ":" + std::string(e.contract.symbol_text()) + "x" +
                  std::to_string(e.count));
  }
  return out;
}
std::vector<std::string> holds(const FullSubscriptions& l) {
  std::vector<std::string> out;
  for (const auto& e : l.snapshot()) {
    out.push_back(std::string(to_string(e.kind)) + ":" + std::string(vantrel::zelko::types::enums::to_string(e.sec_type)) +
                  "x" + std::to_string(e.count));
  }
  return out;
}
std::vector<std::int32_t> pending_ids(const PendingSubscribes& p) {
  std::lock_guard lock(p.mutex);
  std::vector<std::int32_t> out;
  for (const auto& [id, _] : p.map) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StraveTracking, HoldsCountPerKindAndContractWithOneGenerationPerEntry) {
  PendingSubscribes pending;
  ContractSubscriptions list;
  Channel ch;
  ASSERT_TRUE(track_inflight_subscribe(pending, list, SubscriptionKind::Quote, kSpy, 1, frame(21), ch.send(), kT0));
  ASSERT_TRUE(track_inflight_subscribe(pending, list, SubscriptionKind::Trade, kSpy, 2, frame(22), ch.send(), kT0));
  ASSERT_TRUE(track_inflight_subscribe(pending, list, SubscriptionKind::Quote, kAapl, 3, frame(21), ch.send(), kT0));
  ASSERT_TRUE(track_inflight_subscribe(pending, list, SubscriptionKind::Quote, kSpy, 4, frame(21), ch.send(), kT0));
  EXPECT_EQ(holds(list), (std::vector<std::string>{"Quote:SPYx2", "Trade:SPYx1", "Quote:AAPLx1"}));
  EXPECT_EQ(pending_ids(pending), (std::vector<std::int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(ch.sent.size(), 4u);
  const auto entries = list.snapshot();
  EXPECT_LT(entries[0].generation, entries[1].generation);
  EXPECT_LT(entries[1].generation, entries[2].generation);
  EXPECT_GE(entries[0].generation, 1u);

  // An equal contract built separately is the same subscription.
  ASSERT_TRUE(track_inflight_subscribe(pending, list, SubscriptionKind::Quote, Contract::stock("SPY"), 5, frame(21),
                                       ch.send(), kT0));
  EXPECT_EQ(list.snapshot()[0].count, 3u);
  EXPECT_EQ(list.snapshot()[0].generation, entries[0].generation);

  // Removed and added again: a new instance.
  ASSERT_TRUE(send_then_untrack_on_unsubscribe(pending, list, SubscriptionKind::Quote, kSpy, frame(51), ch.send()));
  ASSERT_TRUE(track_inflight_subscribe(pending, list, SubscriptionKind::Quote, kSpy, 6, frame(21), ch.send(), kT0));
  EXPECT_EQ(holds(list), (std::vector<std::string>{"Trade:SPYx1", "Quote:AAPLx1", "Quote:SPYx1"}));
  EXPECT_GT(list.snapshot()[2].generation, entries[2].generation);
}

TEST(StraveTracking, AnUnsubscribeDropsEveryHoldAndThePendingSubscribesOfItsIdentityOnly) {
  PendingSubscribes pending;
  ContractSubscriptions list;
  Channel ch;
  for (std::int32_t id : {1, 2, 3}) {
    ASSERT_TRUE(track_inflight_subscribe(pending, list, SubscriptionKind::Quote, kSpy, id, frame(21), ch.send(), kT0));
  }
  ASSERT_TRUE(track_inflight_subscribe(pending, list, SubscriptionKind::Trade, kSpy, 4, frame(22), ch.send(), kT0));
  ASSERT_TRUE(track_inflight_subscribe(pending, list, SubscriptionKind::Quote, kAapl, 5, frame(21), ch.send(), kT0));
  ASSERT_TRUE(send_then_untrack_on_unsubscribe(pending, list, SubscriptionKind::Quote, kSpy, frame(51), ch.send()));
  EXPECT_EQ(holds(list), (std::vector<std::string>{"Trade:SPYx1", "Quote:AAPLx1"}));
  EXPECT_EQ(pending_ids(pending), (std::vector<std::int32_t>{4, 5}));
  EXPECT_EQ(ch.sent.size(), 6u);
  // A late answer to an evicted subscribe changes nothing.
  FullSubscriptions full;
  EXPECT_EQ(apply_req_response(pending, list, full, 2, StreamResponseType::Error), ReqAnswer::Unknown);
  EXPECT_EQ(holds(list), (std::vector<std::string>{"Trade:SPYx1", "Quote:AAPLx1"}));
  // Unsubscribing what is not held still sends (the server is the judge).
  ASSERT_TRUE(send_then_untrack_on_unsubscribe(pending, list, SubscriptionKind::MarketValue, kSpy, frame(54),
                                               ch.send()));
  EXPECT_EQ(ch.sent.size(), 7u);
  EXPECT_EQ(holds(list), (std::vector<std::string>{"Trade:SPYx1", "Quote:AAPLx1"}));
}

TEST(StraveTracking, AFailedSendLeavesNothingBehindExceptTheStaleEntriesItRemoved) {
  struct Case {
    const char* label;
    int held_before;  // holds on Quote SPY before the failing call
  };
  for (const Case c : {Case{"not held", 0}, Case{"held once", 1}, Case{"held twice", 2}}) {
    SCOPED_TRACE(c.label);
    PendingSubscribes pending;
    ContractSubscriptions list;
    Channel ch;
    // A stale subscribe of another contract, sent long ago.
    ASSERT_TRUE(
        track_inflight_subscribe(pending, list, SubscriptionKind::Quote, kAapl, 90, frame(21), ch.send(), kT0));
    for (int i = 0; i < c.held_before; ++i) {
      ASSERT_TRUE(track_inflight_subscribe(pending, list, SubscriptionKind::Quote, kSpy, 10 + i, frame(21), ch.send(),
                                           kT0 + 301s));
    }
    const auto before = list.snapshot();
    ch.fail = "command queue full (16384 pending)";
    auto r = track_inflight_subscribe(pending, list, SubscriptionKind::Quote, kSpy, 99, frame(21), ch.send(),
                                      kT0 + 302s);
    ASSERT_FALSE(r);
    const auto* s = r.error().get_if<Error::Stream>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->message, "command queue full (16384 pending)");
    const auto after = list.snapshot();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].count, before[i].count);
      EXPECT_EQ(after[i].generation, before[i].generation);
    }
    std::vector<std::int32_t> want;
    for (int i = 0; i < c.held_before; ++i) want.push_back(10 + i);
    EXPECT_EQ(pending_ids(pending), want) << "id 99 undone, the stale id 90 stays removed";
  }
}

TEST(StraveTracking, AFailedUnsubscribeChangesNothing) {
  PendingSubscribes pending;
  FullSubscriptions list;
  Channel ch;
  ASSERT_TRUE(track_inflight_subscribe(pending, list, SubscriptionKind::Trade, SecType::Option, 1, frame(22),
                                       ch.send(), kT0));
  ch.fail = "I/O thread has exited";
  EXPECT_FALSE(
      send_then_untrack_on_unsubscribe(pending, list, SubscriptionKind::Trade, SecType::Option, frame(52), ch.send()));
  EXPECT_EQ(holds(list), (std::vector<std::string>{"Trade:Optionx1"}));
  EXPECT_EQ(pending_ids(pending), (std::vector<std::int32_t>{1}));
}

TEST(StraveTracking, PendingSubscribesExpireAfterFiveMinutesAtTheNextSubscribe) {
  struct Case {
    std::chrono::seconds age;
    bool kept;
  };
  for (const Case c : {Case{0s, true}, Case{299s, true}, Case{300s, false}, Case{3600s, false}}) {
    SCOPED_TRACE(c.age.count());
    PendingSubscribes pending;
    FullSubscriptions list;
    Channel ch;
    ASSERT_TRUE(track_inflight_subscribe(pending, list, SubscriptionKind::Trade, SecType::Stock, 7, frame(22),
                                         ch.send(), kT0));
    ASSERT_TRUE(track_inflight_subscribe(pending, list, SubscriptionKind::OpenInterest, SecType::Option, 8, frame(23),
                                         ch.send(), kT0 + c.age));
    const std::vector<std::int32_t> want = c.kept ? std::vector<std::int32_t>{7, 8} : std::vector<std::int32_t>{8};
    EXPECT_EQ(pending_ids(pending), want);
    // Expiry forgets the request, not the subscription.
    EXPECT_EQ(holds(list), (std::vector<std::string>{"Trade:Stockx1", "OpenInterest:Optionx1"}));
  }
}

TEST(StraveTracking, AReusedRequestIdReplacesItsPendingEntry) {
  PendingSubscribes pending;
  ContractSubscriptions list;
  FullSubscriptions full;
  Channel ch;
  ASSERT_TRUE(track_inflight_subscribe(pending, list, SubscriptionKind::Quote, kSpy, 5, frame(21), ch.send(), kT0));
  ASSERT_TRUE(track_inflight_subscribe(pending, list, SubscriptionKind::Quote, kAapl, 5, frame(21), ch.send(), kT0));
  EXPECT_EQ(pending_ids(pending), (std::vector<std::int32_t>{5}));
  EXPECT_EQ(apply_req_response(pending, list, full, 5, StreamResponseType::InvalidPerms), ReqAnswer::Dropped);
  EXPECT_EQ(holds(list), (std::vector<std::string>{"Quote:SPYx1"})) << "the rejection is AAPL's";
}

TEST(StraveTracking, AnswersConfirmOrReleaseOneHold) {
  struct Case {
    const char* label;
    int holds_before;
    StreamResponseType result;
    ReqAnswer want;
    std::vector<std::string> after;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"subscribed", 1, StreamResponseType::Subscribed, ReqAnswer::Confirmed, {"Quote:SPYx1", "Quote:AAPLx1"}, false},
      {"max streams, held twice", 2, StreamResponseType::MaxStreamsReached, ReqAnswer::Dropped,
       {"Quote:SPYx1", "Quote:AAPLx1"}, true},
      {"max streams, held once", 1, StreamResponseType::MaxStreamsReached, ReqAnswer::Dropped, {"Quote:AAPLx1"}, true},
      {"error", 1, StreamResponseType::Error, ReqAnswer::Dropped, {"Quote:AAPLx1"}, true},
      {"invalid perms", 1, StreamResponseType::InvalidPerms, ReqAnswer::Dropped, {"Quote:AAPLx1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PendingSubscribes pending;
    ContractSubscriptions list;
    FullSubscriptions full;
    Channel ch;
    for (int i = 0; i < c.holds_before; ++i) {
      ASSERT_TRUE(
          track_inflight_subscribe(pending, list, SubscriptionKind::Quote, kSpy, 40 + i, frame(21), ch.send(), kT0));
    }
    ASSERT_TRUE(track_inflight_subscribe(pending, list, SubscriptionKind::Quote, kAapl, 50, frame(21), ch.send(), kT0));
    vlog::ScopedCapture capture(vlog::Level::Warn);
    EXPECT_EQ(apply_req_response(pending, list, full, 40, c.result), c.want);
    EXPECT_EQ(holds(list), c.after);
    const auto ids = pending_ids(pending);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 40), 0) << "answered: no longer pending";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 50), 1);
    const auto events = capture.events_with_target("vantrel::strave::io_loop");
    if (c.warned) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].message, "stream subscription rejected and dropped; it will not be replayed on reconnect");
      ASSERT_NE(events[0].field("req_id"), nullptr);
      EXPECT_EQ(vlog::to_string(*events[0].field("req_id")), "40");
    } else {
      EXPECT_TRUE(events.empty());
    }
    // A second answer to the same id is unknown.
    EXPECT_EQ(apply_req_response(pending, list, full, 40, c.result), ReqAnswer::Unknown);
    EXPECT_EQ(holds(list), c.after);
  }
}

TEST(StraveTracking, AFullStreamRejectionReleasesTheFullStreamHold) {
  PendingSubscribes pending;
  ContractSubscriptions list;
  FullSubscriptions full;
  Channel ch;
  ASSERT_TRUE(track_inflight_subscribe(pending, list, SubscriptionKind::Trade, kSpy, 1, frame(22), ch.send(), kT0));
  ASSERT_TRUE(
      track_inflight_subscribe(pending, full, SubscriptionKind::Trade, SecType::Stock, 2, frame(22), ch.send(), kT0));
  ASSERT_TRUE(
      track_inflight_subscribe(pending, full, SubscriptionKind::Trade, SecType::Option, 3, frame(22), ch.send(), kT0));
  EXPECT_EQ(apply_req_response(pending, list, full, 2, StreamResponseType::Error), ReqAnswer::Dropped);
  EXPECT_EQ(holds(full), (std::vector<std::string>{"Trade:Optionx1"}));
  EXPECT_EQ(holds(list), (std::vector<std::string>{"Trade:SPYx1"}));
}

TEST(StraveTracking, DecActiveReleasesTheFirstMatchingEntryAndKeepsTheOrder) {
  ContractSubscriptions list;
  {
    std::lock_guard lock(list.mutex);
    add_hold(list.entries, SubscriptionKind::Quote, kSpy);
    add_hold(list.entries, SubscriptionKind::Trade, kSpy);
    add_hold(list.entries, SubscriptionKind::Quote, kAapl);
    add_hold(list.entries, SubscriptionKind::Trade, kSpy);
  }
  dec_active(list, SubscriptionKind::Quote, Contract::stock("QQQ"));  // not held: nothing
  EXPECT_EQ(holds(list), (std::vector<std::string>{"Quote:SPYx1", "Trade:SPYx2", "Quote:AAPLx1"}));
  dec_active(list, SubscriptionKind::Quote, kSpy);
  dec_active(list, SubscriptionKind::Trade, kSpy);
  EXPECT_EQ(holds(list), (std::vector<std::string>{"Trade:SPYx1", "Quote:AAPLx1"}));
  dec_active(list, SubscriptionKind::Trade, kSpy);
  dec_active(list, SubscriptionKind::Trade, kSpy);
  EXPECT_EQ(holds(list), (std::vector<std::string>{"Quote:AAPLx1"}));
}

TEST(StraveTracking, EvictPendingForIdentityRemovesEveryMatchOfTheSameForm) {
  std::unordered_map<std::int32_t, PendingSubEntry> map;
  map.emplace(1, PendingSubEntry{PendingIdentity::per_contract(SubscriptionKind::Trade, kSpy), kT0});
  map.emplace(2, PendingSubEntry{PendingIdentity::per_contract(SubscriptionKind::Trade, kSpy), kT0});
  map.emplace(3, PendingSubEntry{PendingIdentity::per_contract(SubscriptionKind::Quote, kSpy), kT0});
  map.emplace(4, PendingSubEntry{PendingIdentity::full_stream(SubscriptionKind::Trade, SecType::Stock), kT0});
  EXPECT_EQ(evict_pending_for_identity(map, PendingIdentity::per_contract(SubscriptionKind::Trade, kSpy)), 2u);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(evict_pending_for_identity(map, PendingIdentity::full_stream(SubscriptionKind::Trade, SecType::Option)),
            0u);
  EXPECT_EQ(evict_pending_for_identity(map, PendingIdentity::full_stream(SubscriptionKind::Trade, SecType::Stock)),
            1u);
  EXPECT_EQ(map.count(3), 1u);
}

TEST(StraveTracking, ConcurrentSubscribersAndAnswersKeepTheCountsExact) {
  PendingSubscribes pending;
  ContractSubscriptions list;
  FullSubscriptions full;
  std::atomic<int> sent{0};
  SendCommand send = [&](IoCommand) -> std::expected<void, Error> {
    sent.fetch_add(1);
    return {};
  };
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::int32_t id = t * kEach + i;
        ASSERT_TRUE(track_inflight_subscribe(pending, list, SubscriptionKind::Quote, kSpy, id, frame(21), send));
        // Every other subscribe is rejected at once by the "server".
        if (i % 2 == 1) apply_req_response(pending, list, full, id, StreamResponseType::Error);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sent.load(), kThreads * kEach);
  EXPECT_EQ(holds(list), (std::vector<std::string>{"Quote:SPYx" + std::to_string(kThreads * kEach / 2)}));
  EXPECT_EQ(pending.size(), static_cast<std::size_t>(kThreads * kEach / 2));
}

}  // namespace

}  // namespace strave_tracking_test
