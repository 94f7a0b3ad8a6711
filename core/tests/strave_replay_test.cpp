// The subscription replay after an automatic reconnect, against the fake
// streaming service over real TLS: one frame per held subscription with the
// holds reset to one, paced bursts, the commands queued while reconnecting,
// and entries that change while the replay runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "strave/io_loop/io_loop.hpp"
#include "support/strave_io_harness.hpp"

namespace strave_replay_test {

using namespace vantrel;
using namespace std::chrono_literals;
using nlohmann::json;
using test::IoSession;
using test::record_hex;
using strave::events::IoCommand;
namespace io = strave::io_loop;

namespace {

// A sleep seam that records every sleep and, for the first sleep of the
// replay pacer (4 to 6 ms with a 5 ms pace), runs a hook on the I/O thread.
struct SleepProbe {
  std::mutex mutex;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void()> on_first_pause;
  std::function<void()> on_delay;  // the reconnect delay (1 ms)
  bool paused = false;

  static bool pacer_pause(std::chrono::nanoseconds d) { return d >= 4ms && d <= 6ms; }

  std::size_t pauses() {
    std::lock_guard lock(mutex);
    return std::count_if(sleeps.begin(), sleeps.end(), pacer_pause);
  }
};

io::Sleep probing_sleep(std::shared_ptr<SleepProbe> probe) {
  return [probe](std::chrono::nanoseconds d) {
    std::function<void()> hook;
    {
      std::lock_guard lock(probe->mutex);
      probe->sleeps.push_back(d);
      if (SleepProbe::pacer_pause(d) && !probe->paused) {
        probe->paused = true;
        hook = probe->on_first_pause;
      } else if (d == 1ms) {
        hook = probe->on_delay;
      }
    }
    if (hook) hook();
    std::this_thread::sleep_for(d);
  };
}

constexpr char kReplayListeners[] = "good";

class StraveReplay : public test::IoSessionSuite<kReplayListeners> {
 protected:
  // Replay bursts of `burst` frames with the 5 ms pause between them that
  // SleepProbe recognises, every sleep going through `probe`.
  static IoSession::Options paced(std::shared_ptr<SleepProbe> probe, std::uint32_t burst) {
    auto o = options();
    o.settings.reconnect.replay_burst_size = burst;
    o.settings.reconnect.replay_pace_ms = 5;
    o.seams.sleep = probing_sleep(std::move(probe));
    return o;
  }

  static void subscribe(IoSession& s, io::SubscriptionKind kind, const io::Contract& c) {
    test::subscribe_contract(s, s.shared->request_ids.next(), kind, c);
  }
  static void subscribe_full(IoSession& s, io::SubscriptionKind kind, io::SecType t) {
    const std::int32_t id = s.shared->request_ids.next();
    const auto payload = strave::protocol::wire::build_full_subscribe_payload(id, t);
    const auto code = static_cast<std::uint8_t>(strave::protocol::subscription::subscribe_code(kind));
    ASSERT_TRUE(io::track_inflight_subscribe(s.shared->pending, s.shared->full_subscriptions, kind, t, id,
                                             IoCommand::write_frame(code, {payload.begin(), payload.end()}),
                                             s.sender()));
  }

  // The subscribe frames of a record as (code, contract or type part of
  // the payload, request id).
  struct Sub {
    int code;
    std::string key;  // payload hex after the request id
    std::int32_t req_id;
    friend bool operator==(const Sub&, const Sub&) = default;
  };
  static std::vector<Sub> subscribes(const json& conn) {
    std::vector<Sub> out;
    for (const auto& f : conn.at("frames")) {
      const int code = f.at("code").get<int>();
      if (code < 21 || code > 25) continue;
      const std::string hex = f.at("payload").get<std::string>();
      out.push_back(Sub{code, hex.substr(8), static_cast<std::int32_t>(std::stoul(hex.substr(0, 8), nullptr, 16))});
    }
    return out;
  }
};

TEST_F(StraveReplay, EveryHeldSubscriptionIsReplayedOnceWithItsHoldsResetToOne) {
  IoSession s(options());
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
  const auto spy = io::Contract::stock("SPY"), aapl = io::Contract::stock("AAPL");
  subscribe(s, io::SubscriptionKind::Quote, spy);
  subscribe(s, io::SubscriptionKind::Quote, spy);
  subscribe(s, io::SubscriptionKind::Trade, aapl);
  subscribe_full(s, io::SubscriptionKind::Trade, io::SecType::Stock);
  subscribe_full(s, io::SubscriptionKind::OpenInterest, io::SecType::Option);
  subscribe_full(s, io::SubscriptionKind::OpenInterest, io::SecType::Option);
  ASSERT_TRUE(s.wait_until([](const auto& ev) { return std::count_if(ev.begin(), ev.end(), [](const std::string& e) {
                                                          return e.starts_with("ReqResponse");
                                                        }) == 6; }));
  const auto before = s.shared->contract_subscriptions.snapshot();
  const auto before_full = s.shared->full_subscriptions.snapshot();
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(before[0].count, 2u);
  ASSERT_EQ(before_full.size(), 2u);
  ASSERT_EQ(before_full[1].count, 2u);
  const std::int32_t next_id = s.shared->request_ids.next();

  fake_->close_all("close");
  ASSERT_TRUE(s.wait_for("Reconnected"));
  ASSERT_TRUE(fake_->wait_for([](const json& c) { return c.size() == 2 && subscribes(c[1]).size() >= 4; }));
  const auto conns = fake_->connections();
  const auto replayed = subscribes(conns[1]);
  const std::vector<Sub> want = {{21, record_hex(spy), next_id + 1},
                                 {22, record_hex(aapl), next_id + 2},
                                 {22, "00", next_id + 3},
                                 {23, "01", next_id + 4}};
  EXPECT_EQ(replayed, want);
  EXPECT_EQ(test::codes_without_pings(conns[1]), (std::vector<int>{0, 21, 22, 22, 23})) << "credentials first";

  const auto after = s.shared->contract_subscriptions.snapshot();
  const auto after_full = s.shared->full_subscriptions.snapshot();
  ASSERT_EQ(after.size(), 2u);
  ASSERT_EQ(after_full.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(after[i].count, 1u);
    EXPECT_EQ(after[i].generation, before[i].generation);
    EXPECT_EQ(after_full[i].count, 1u);
    EXPECT_EQ(after_full[i].generation, before_full[i].generation);
  }
  // The replay's requests are pending until the server answers them.
  ASSERT_TRUE(s.wait_until([](const auto& ev) { return std::count_if(ev.begin(), ev.end(), [](const std::string& e) {
                                                          return e.starts_with("ReqResponse");
                                                        }) == 10; }));
  EXPECT_EQ(s.shared->pending.size(), 0u);
  // Events of the new connection follow Reconnected.
  const auto reconnected = std::find(s.events.begin(), s.events.end(), "Reconnected");
  EXPECT_EQ(std::count(reconnected, s.events.end(), "ContractAssigned"), 2);
}

TEST_F(StraveReplay, TheReplayIsPacedInBursts) {
  auto probe = std::make_shared<SleepProbe>();
  IoSession s(paced(probe, 2));
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
  for (const char* root : {"A", "B", "C", "D", "E"}) subscribe(s, io::SubscriptionKind::Trade, io::Contract::stock(root));
  ASSERT_TRUE(s.wait_until([](const auto& ev) { return std::count_if(ev.begin(), ev.end(), [](const std::string& e) {
                                                          return e.starts_with("ReqResponse");
                                                        }) == 5; }));
  EXPECT_EQ(probe->pauses(), 0u);
  fake_->close_all("close");
  ASSERT_TRUE(s.wait_for("Reconnected"));
  // Flushes after frames 2 and 4, each followed by a pause; frame 5 goes
  // with the final flush.
  EXPECT_EQ(probe->pauses(), 2u);
  ASSERT_TRUE(fake_->wait_for([](const json& c) { return c.size() == 2 && subscribes(c[1]).size() == 5; }));
}

TEST_F(StraveReplay, CommandsQueuedDuringTheDelayAreDroppedAndThoseAfterTheSnapshotWritten) {
  auto probe = std::make_shared<SleepProbe>();
  auto sender = std::make_shared<std::atomic<io::CommandSender*>>(nullptr);
  probe->on_delay = [sender] {
    if (auto* s = sender->load()) (void)s->try_send(IoCommand::write_frame(25, {0xaa}));
  };
  probe->on_first_pause = [sender] {
    if (auto* s = sender->load()) (void)s->try_send(IoCommand::write_frame(25, {0xbb}));
  };
  IoSession s(paced(probe, 1));
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
  subscribe(s, io::SubscriptionKind::Trade, io::Contract::stock("SPY"));
  subscribe(s, io::SubscriptionKind::Trade, io::Contract::stock("QQQ"));
  ASSERT_TRUE(s.wait_for("ReqResponse(2,Subscribed)"));
  sender->store(s.raw_sender());
  fake_->close_all("close");
  ASSERT_TRUE(s.wait_for("Reconnected"));
  ASSERT_TRUE(fake_->wait_for([](const json& c) { return c.size() == 2 && !test::frames_with_code(c[1], 25).empty(); }));
  const auto conns = fake_->connections();
  EXPECT_EQ(test::frames_with_code(conns[1], 25), (std::vector<std::string>{"bb"}));
  EXPECT_EQ(test::codes_without_pings(conns[1]), (std::vector<int>{0, 22, 22, 25})) << "after the replay";
  EXPECT_TRUE(test::frames_with_code(conns[0], 25).empty());
}

TEST_F(StraveReplay, AnEntryUnsubscribedDuringTheReplayGetsNoPendingRequest) {
  // The second connection answers nothing, so what is pending stays.
  fake_->script(json::array({json::array({{{"op", "expect"}, {"code", 0}},
                                          {{"op", "answer_subscribes"}, {"result", 0}},
                                          {{"op", "metadata"}, {"text", "default permissions"}}}),
                             json::array({{{"op", "expect"}, {"code", 0}},
                                          {{"op", "metadata"}, {"text", "quiet"}}})}));
  auto probe = std::make_shared<SleepProbe>();
  auto session = std::make_shared<std::atomic<IoSession*>>(nullptr);
  const auto qqq = io::Contract::stock("QQQ");
  probe->on_first_pause = [session, qqq] {
    IoSession* s = session->load();
    if (s == nullptr) return;
    const std::int32_t id = s->shared->request_ids.next();
    auto payload = strave::protocol::wire::build_subscribe_payload(id, qqq);
    (void)io::send_then_untrack_on_unsubscribe(s->shared->pending, s->shared->contract_subscriptions,
                                               io::SubscriptionKind::Trade, qqq,
                                               IoCommand::write_frame(52, *payload), s->sender());
  };
  IoSession s(paced(probe, 1));
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
  subscribe(s, io::SubscriptionKind::Trade, io::Contract::stock("SPY"));
  subscribe(s, io::SubscriptionKind::Trade, qqq);
  ASSERT_TRUE(s.wait_for("ReqResponse(2,Subscribed)"));
  session->store(&s);
  fake_->close_all("close");
  ASSERT_TRUE(s.wait_for("Reconnected"));
  ASSERT_TRUE(fake_->wait_for([](const json& c) { return c.size() == 2 && !test::frames_with_code(c[1], 52).empty(); }));
  const auto conns = fake_->connections();
  // QQQ's subscribe was already in the snapshot and goes out; the
  // unsubscribe follows it.
  EXPECT_EQ(test::codes_without_pings(conns[1]), (std::vector<int>{0, 22, 22, 52}));
  const auto replayed = subscribes(conns[1]);
  ASSERT_EQ(replayed.size(), 2u);
  std::lock_guard lock(s.shared->pending.mutex);
  ASSERT_EQ(s.shared->pending.map.size(), 1u) << "only SPY's request is pending";
  EXPECT_EQ(s.shared->pending.map.begin()->first, replayed[0].req_id);
  EXPECT_EQ(s.shared->contract_subscriptions.snapshot().size(), 1u);
}

}  // namespace

}  // namespace strave_replay_test
