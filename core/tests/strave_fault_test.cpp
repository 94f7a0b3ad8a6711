// The streaming client under a long run of forced disconnects against the
// fake streaming service over real TLS: clean closes, resets, cuts in the
// middle of a frame and server DISCONNECTED frames (TimedOut, and
// ServerRestarting), with tiny reconnect waits and another thread
// subscribing and unsubscribing all along.
//
// Every connection gets a numbered flood of TRADE frames before its fault.
// What the client delivers of one connection must be a prefix of that
// flood, in order (all of it when the server ended cleanly, unless counted
// as dropped), and no trade may arrive twice. Every connection must carry
// each long-held subscription exactly once, the churned ones in strict
// subscribe/unsubscribe alternation, and every request id once. After the
// run the client shuts down and no streaming thread is left.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/creds.hpp"
#include "error.hpp"
#include "strave/client.hpp"
#include "support/eventually.hpp"
#include "support/strave_io_harness.hpp"
#include "support/thread_names.hpp"
#include "observability/log.hpp"
#include "util/trust.hpp"

namespace strave_fault_test {

using namespace vantrel;
using namespace std::chrono_literals;
using nlohmann::json;
using strave::StreamingClient;
using strave::StreamingClientBuilder;
using strave::events::RemoveReason;
using strave::events::StreamControl;
using strave::events::StreamData;
using strave::events::StreamEvent;
using strave::protocol::contract::Contract;
using strave::protocol::subscription::FullSubscriptionKind;
using strave::protocol::subscription::Subscription;
using test::eventually;
using test::record_hex;
using zelko::types::enums::SecType;

namespace {

constexpr int kRounds = 1000;
constexpr std::int64_t kFloodContract = 9001;  // never assigned: trades carry a placeholder contract
const std::string kFloodSymbol = "__pending:9001";

enum class Fault { Close, Reset, Cut, Timeout, ServerRestart };

struct FaultCase {
  Fault fault;
  const char* name;
  RemoveReason reason;  // of the Disconnected and the Reconnecting that follow
  bool whole_flood;     // every frame written before the end must arrive
};

const FaultCase kFaults[] = {
    {Fault::Close, "clean close", RemoveReason::Unspecified, true},
    {Fault::Reset, "reset", RemoveReason::Unspecified, false},
    {Fault::Cut, "mid-frame cut", RemoveReason::Unspecified, false},
    {Fault::Timeout, "DISCONNECTED 4", RemoveReason::TimedOut, true},
    {Fault::ServerRestart, "DISCONNECTED 15", RemoveReason::ServerRestarting, true},
};

// Held for the whole run: three per-contract trade streams and the stock
// trade broadcast, all TRADE-coded subscribes (the churn uses quotes).
const char* const kHeldRoots[] = {"HLDA", "HLDB", "HLDC"};
constexpr std::size_t kHeldTradeFrames = 4;
// Subscribed and unsubscribed at random by the churn thread.
constexpr std::size_t kChurnRoots = 8;
std::string churn_root(std::size_t i) { return fmt::format("CHN{}", i); }

const std::string kStockBroadcastKey = "00";  // the full-stream payload after the request id

// The byte sizes of the flood's frames, as the peer encodes them: the first
// row of a connection with every field, each later one a difference of 1.
std::size_t first_trade_frame_size(std::int64_t sequence) {
  return 2 + test::fit_row_hex({kFloodContract, 34200000, sequence, 100, 0, 15000, 1, 8, 20261218}).size() / 2;
}
std::size_t later_trade_frame_size() { return 2 + test::fit_row_hex({kFloodContract, 0, 1}).size() / 2; }

// The names of this process's threads that belong to a streaming session.
std::multiset<std::string> streaming_threads() {
  std::multiset<std::string> out;
  for (const auto& name : test::thread_names()) {
    for (const char* prefix : {"strave-", "vantrel-reconne", "vantrel-strave-", "vantrel-client-"}) {
      if (name.starts_with(prefix)) out.insert(name);
    }
  }
  return out;
}


// One connection of the run, as the consumer saw it.
struct Round {
  const FaultCase* fault = nullptr;
  std::int32_t first = 0;   // the flood's first sequence number
  std::int32_t count = 0;   // frames in the flood
  std::vector<std::int32_t> delivered;
  std::optional<RemoveReason> disconnected;
  std::optional<RemoveReason> reconnecting;  // the first Reconnecting after it
};

// What the test thread sees of the ring.
struct Consumer {
  std::vector<Round> rounds;
  std::size_t current = 0;  // the round whose connection is live or ending
  std::size_t logins = 0;
  std::size_t reconnected = 0;
  std::size_t foreign_data = 0;
  std::vector<std::string> exhausted;
  std::set<std::int32_t> seen_sequences;
  std::vector<std::int32_t> duplicates;
  bool ended = false;

  void operator()(const StreamEvent& e) {
    if (const StreamData* d = e.data()) {
      const auto* trade = std::get_if<strave::events::data::Trade>(&d->value);
      // The fields the flood never changes tell a misdecoded row.
      if (trade == nullptr || d->contract() == nullptr || d->contract()->symbol_text() != kFloodSymbol ||
          trade->ms_of_day != 34200000 || trade->size != 100 || trade->date != 20261218) {
        ++foreign_data;
        return;
      }
      if (!seen_sequences.insert(trade->sequence).second) duplicates.push_back(trade->sequence);
      if (current < rounds.size()) rounds[current].delivered.push_back(trade->sequence);
      return;
    }
    const StreamControl& c = *e.control();
    if (std::holds_alternative<StreamControl::LoginSuccess>(c.value)) {
      ++logins;
    } else if (std::holds_alternative<StreamControl::Reconnected>(c.value)) {
      ++reconnected;
    } else if (const auto* v = std::get_if<StreamControl::Disconnected>(&c.value)) {
      if (current < rounds.size()) rounds[current].disconnected = v->reason;
      ++current;
    } else if (const auto* v = std::get_if<StreamControl::Reconnecting>(&c.value)) {
      if (current > 0 && current - 1 < rounds.size() && !rounds[current - 1].reconnecting) {
        rounds[current - 1].reconnecting = v->reason;
      }
    } else if (const auto* v = std::get_if<StreamControl::ReconnectsExhausted>(&c.value)) {
      exhausted.push_back(std::string(zelko::types::enums::to_string(v->reason)));
    }
  }
};

constexpr char kFaultListeners[] = "good";

class StraveFault : public test::FakeStraveSuite<kFaultListeners> {
 protected:
  // No client pings, read and connect deadlines the run never reaches (every
  // end is the server's; on a loaded machine a handshake the client gave up
  // on would be one connection too many), short read slices, a ring the
  // consumer never lets fill.
  static config::strave::StreamingConfig streaming() {
    auto s = config::strave::StreamingConfig::production_defaults();
    s.timeout_ms = 20000;
    s.connect_timeout_ms = 20000;
    s.ping_interval_ms = 300000;
    s.io_read_slice_ms = 10;
    s.ring_size = 65536;
    return s;
  }
  // Millisecond waits without jitter, budgets and no envelope that a
  // thousand reconnects in one run never exhaust, no replay pause.
  static config::ReconnectConfig reconnect() {
    config::ReconnectAttemptLimits limits;
    limits.max_attempts = 100000;
    limits.max_rate_limited_attempts = 100000;
    limits.max_server_restart_attempts = 100000;
    limits.max_elapsed = util::Duration{0, 0};
    config::ReconnectConfig r;
    r.policy = config::ReconnectPolicy::automatic(limits);
    r.wait_ms = 1;
    r.wait_max_ms = 2;
    r.wait_rate_limited_ms = 1;
    r.wait_server_restart_ms = 1;
    r.replay_pace_ms = 0;
    r.jitter = backoff::JitterMode::None;
    return r;
  }

  // The steps that end round `round` with its fault after its flood.
  static json fault_steps(const Round& round, std::mt19937& rng) {
    json steps = json::array();
    // The long-held subscriptions reach the server before anything ends.
    for (std::size_t i = 0; i < kHeldTradeFrames; ++i) steps.push_back({{"op", "expect"}, {"code", 22}, {"timeout", 10}});
    const json flood = {{"op", "trades"}, {"contract", kFloodContract}, {"from", round.first}, {"count", round.count}};
    switch (round.fault->fault) {
      case Fault::Close:
        steps.push_back(flood);
        steps.push_back({{"op", "close"}});
        break;
      case Fault::Reset:
        steps.push_back(flood);
        steps.push_back({{"op", "reset"}});
        break;
      case Fault::Cut: {
        // Somewhere inside the flood's last frame (never at its edges).
        const std::size_t later = later_trade_frame_size();
        const std::size_t before_last = first_trade_frame_size(round.first) + (round.count - 2) * later;
        const std::size_t after = before_last + 1 + rng() % (later - 1);
        static const char* const kHow[] = {"abort", "close", "reset"};
        steps.push_back({{"op", "cut"}, {"after", after}, {"how", kHow[rng() % 3]}, {"steps", json::array({flood})}});
        break;
      }
      case Fault::Timeout:
        steps.push_back(flood);
        steps.push_back({{"op", "disconnected"}, {"reason", 4}});
        break;
      case Fault::ServerRestart:
        steps.push_back(flood);
        steps.push_back({{"op", "disconnected"}, {"reason", 15}});
        break;
    }
    return steps;
  }

  // The subscribe and unsubscribe frames of a connection record: (code,
  // payload after the request id, request id).
  struct SubFrame {
    int code;
    std::string key;
    std::int32_t req_id;
  };
  static std::vector<SubFrame> sub_frames(const json& conn) {
    std::vector<SubFrame> out;
    for (const auto& f : conn.at("frames")) {
      const int code = f.at("code").get<int>();
      if (!((code >= 21 && code <= 25) || (code >= 51 && code <= 54))) continue;
      const std::string payload = f.at("payload").get<std::string>();
      if (payload.size() < 8) {
        ADD_FAILURE() << "short subscription frame " << code << " " << payload;
        continue;
      }
      out.push_back(SubFrame{code, payload.substr(8),
                             static_cast<std::int32_t>(std::stoul(payload.substr(0, 8), nullptr, 16))});
    }
    return out;
  }

};

TEST_F(StraveFault, AThousandForcedDisconnectsKeepTradesInOrderOnceAndReplayWhatIsHeld) {
  const auto threads_before = streaming_threads();
  // How the session saw each end, for the failure messages.
  observability::log::ScopedCapture warnings(observability::log::Level::Warn);
  auto count_logs = [&](std::string_view message) {
    std::size_t n = 0;
    for (const auto& e : warnings.events()) n += e.message == message ? 1 : 0;
    return n;
  };
  const auto credentials = auth::creds::Credentials::create("user@example.com", "pw");
  const config::HostList hosts{config::HostPort{"127.0.0.1", fake_->port("good")}};
  auto built = StreamingClientBuilder::with_hosts(credentials, hosts, streaming(), reconnect()).build();
  ASSERT_TRUE(built.has_value()) << built.error().message;
  std::shared_ptr<StreamingClient> client = std::move(*built);

  Consumer consumer;
  consumer.rounds.resize(kRounds);
  // Drains the ring on this thread until `done` holds or the ring ends; a
  // watchdog only.
  auto drain_until = [&](auto done, std::chrono::seconds watchdog = 20s) {
    const auto until = std::chrono::steady_clock::now() + watchdog;
    for (;;) {
      if (done()) return true;
      if (consumer.ended) return done();
      const auto outcome = client->poll_batch(consumer);
      if (strave::ring::is_terminal(outcome.status)) {
        consumer.ended = true;
        continue;
      }
      if (outcome.delivered == 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(100us);
      }
    }
  };

  std::vector<Subscription> held;
  std::set<std::string> held_keys;
  for (const char* root : kHeldRoots) {
    held.push_back(Contract::stock(root).trade());
    held_keys.insert(record_hex(Contract::stock(root)));
  }
  held.push_back(Subscription::full(FullSubscriptionKind::Trades, SecType::Stock));
  held_keys.insert(kStockBroadcastKey);
  for (const auto& s : held) ASSERT_TRUE(client->subscribe(s).has_value());

  // The churn: quotes on a few roots, each subscribed when not held and
  // unsubscribed when held; a call the session refuses while it reconnects
  // changes nothing.
  std::atomic<bool> churn_stop{false};
  std::vector<bool> churn_held(kChurnRoots, false);
  std::size_t churn_ok = 0, churn_refused = 0;
  std::vector<std::string> churn_unexpected;
  std::thread churn([&] {
    std::mt19937 rng(20261218);
    while (!churn_stop.load()) {
      const std::size_t i = rng() % kChurnRoots;
      const auto sub = Contract::stock(churn_root(i)).quote();
      const auto r = churn_held[i] ? client->unsubscribe(sub) : client->subscribe(sub);
      if (r) {
        churn_held[i] = !churn_held[i];
        ++churn_ok;
      } else {
        const auto* s = r.error().get_if<error::Error::Stream>();
        if (s != nullptr && s->kind == error::StreamErrorKind::Disconnected && s->message == "not authenticated") {
          ++churn_refused;
        } else if (churn_unexpected.size() < 5) {
          churn_unexpected.push_back(r.error().to_string());
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 800));
    }
  });
  struct JoinChurn {
    std::atomic<bool>& stop;
    std::thread& t;
    ~JoinChurn() {
      stop.store(true);
      if (t.joinable()) t.join();
    }
  } join_churn{churn_stop, churn};

  std::mt19937 rng(1218);
  std::int32_t next_sequence = 1;
  const auto started = std::chrono::steady_clock::now();
  for (int r = 0; r < kRounds; ++r) {
    Round& round = consumer.rounds[r];
    round.fault = &kFaults[r % std::size(kFaults)];
    round.first = next_sequence;
    round.count = 2 + static_cast<std::int32_t>(rng() % 39);
    next_sequence += round.count;
    ASSERT_TRUE(drain_until([&] { return consumer.logins >= static_cast<std::size_t>(r + 1); }))
        << "round " << r << ": no login on a new connection";
    fake_->push(fault_steps(round, rng));
    ASSERT_TRUE(drain_until([&] { return consumer.current > static_cast<std::size_t>(r); }))
        << "round " << r << " (" << round.fault->name << "): the fault was never noticed";
  }

  // The churn stops; one last clean reconnect must replay exactly what is
  // held then.
  churn_stop.store(true);
  churn.join();
  std::set<std::string> expect_active = held_keys;
  std::size_t churn_held_count = 0;
  for (std::size_t i = 0; i < kChurnRoots; ++i) {
    if (!churn_held[i]) continue;
    expect_active.insert(record_hex(Contract::stock(churn_root(i))));
    ++churn_held_count;
  }
  ASSERT_TRUE(drain_until([&] { return consumer.logins >= kRounds + 1; }));
  {
    std::set<std::string> active;
    for (const auto& [kind, c] : client->active_subscriptions()) active.insert(record_hex(c));
    for (const auto& [kind, t] : client->active_full_subscriptions()) {
      active.insert(fmt::format("{:02x}", static_cast<std::uint8_t>(t)));
    }
    EXPECT_EQ(active, expect_active);
  }
  fake_->push(json::array({{{"op", "close"}}}));
  // The I/O thread publishes Reconnected just after the login's own event:
  // the count below is read only once that event has been drained.
  ASSERT_TRUE(drain_until([&] {
    return consumer.logins >= kRounds + 2 && consumer.reconnected >= static_cast<std::size_t>(kRounds + 1);
  }));
  const std::size_t final_subscribes = kHeldTradeFrames + churn_held_count;
  ASSERT_TRUE(fake_->wait_for([&](const json& all) {
    return !all.empty() && sub_frames(all.back()).size() >= final_subscribes;
  }));
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // --- what the consumer saw ---------------------------------------------------
  EXPECT_TRUE(churn_unexpected.empty()) << churn_unexpected.front();
  EXPECT_GT(churn_ok, 0u);
  EXPECT_TRUE(consumer.exhausted.empty()) << consumer.exhausted.front();
  EXPECT_EQ(consumer.foreign_data, 0u);
  EXPECT_TRUE(consumer.duplicates.empty()) << "trade " << consumer.duplicates.front() << " arrived twice";
  EXPECT_EQ(consumer.reconnected, static_cast<std::size_t>(kRounds + 1));
  const std::uint64_t dropped = client->dropped_count();
  std::uint64_t missing_whole = 0;
  std::vector<std::string> short_rounds;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> delivered_by_kind;  // (delivered, written)
  for (int r = 0; r < kRounds; ++r) {
    const Round& round = consumer.rounds[r];
    SCOPED_TRACE(fmt::format("round {} ({})", r, round.fault->name));
    ASSERT_TRUE(round.disconnected.has_value());
    EXPECT_EQ(*round.disconnected, round.fault->reason);
    ASSERT_TRUE(round.reconnecting.has_value());
    EXPECT_EQ(*round.reconnecting, round.fault->reason);
    // A prefix of this connection's flood, in order.
    std::vector<std::int32_t> prefix(round.delivered.size());
    for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = round.first + static_cast<std::int32_t>(i);
    EXPECT_EQ(round.delivered, prefix);
    ASSERT_LE(round.delivered.size(), static_cast<std::size_t>(round.count));
    if (round.fault->fault == Fault::Cut) {
      EXPECT_LT(round.delivered.size(), static_cast<std::size_t>(round.count)) << "a cut frame was delivered";
    }
    if (round.fault->whole_flood) missing_whole += round.count - round.delivered.size();
    if (round.fault->whole_flood && round.delivered.size() != static_cast<std::size_t>(round.count)) {
      short_rounds.push_back(fmt::format("{} ({}: {} of {})", r, round.fault->name, round.delivered.size(), round.count));
    }
    auto& [got, written] = delivered_by_kind[round.fault->name];
    got += round.delivered.size();
    written += round.count;
  }
  EXPECT_LE(missing_whole, dropped) << "frames written before a clean end went missing uncounted in rounds "
                                    << fmt::format("{}", fmt::join(short_rounds, ", ")) << "; the session saw "
                                    << count_logs("STRAVE connection closed by server") << " clean ends and "
                                    << count_logs("frame write failed; treating socket as broken and reconnecting")
                                    << " failed writes";

  // --- what the server received ---------------------------------------------------
  const json conns = fake_->connections();
  std::vector<json> logged;
  for (const auto& c : conns) {
    if (c.at("handshake") == "ok") logged.push_back(c);
  }
  ASSERT_EQ(logged.size(), static_cast<std::size_t>(kRounds + 2)) << "one connection per fault, plus the first and last";
  std::set<std::int32_t> request_ids;
  std::size_t churn_frames = 0;
  for (std::size_t n = 0; n < logged.size(); ++n) {
    const json& conn = logged[n];
    SCOPED_TRACE(fmt::format("connection {}", n + 1));
    EXPECT_TRUE(conn.at("script_error").is_null()) << conn.at("script_error");
    ASSERT_FALSE(conn.at("frames").empty());
    EXPECT_EQ(conn.at("frames").at(0).at("code").get<int>(), 0) << "the credentials come first";
    std::map<std::string, int> held_seen;
    std::map<std::string, bool> churn_on;  // per churned root: subscribed on this connection
    for (const SubFrame& f : sub_frames(conn)) {
      EXPECT_TRUE(request_ids.insert(f.req_id).second) << "request id " << f.req_id << " sent twice";
      if (f.code == 22) {
        EXPECT_TRUE(held_keys.contains(f.key)) << f.key;
        ++held_seen[f.key];
        continue;
      }
      ++churn_frames;
      bool& on = churn_on[f.key];
      if (f.code == 21) {
        EXPECT_FALSE(on) << "a second subscribe of " << f.key << " without an unsubscribe between";
        on = true;
      } else if (f.code == 51) {
        EXPECT_TRUE(on) << "an unsubscribe of " << f.key << " that this connection never subscribed";
        on = false;
      } else {
        ADD_FAILURE() << "unexpected subscription frame " << f.code;
      }
    }
    for (const auto& key : held_keys) EXPECT_EQ(held_seen[key], 1) << key << " on one connection";
  }
  EXPECT_GT(churn_frames, 0u);
  // The last replay: exactly what was held, once each, nothing else.
  {
    std::multiset<std::string> replayed;
    for (const SubFrame& f : sub_frames(logged.back())) replayed.insert(f.key);
    EXPECT_EQ(replayed, std::multiset<std::string>(expect_active.begin(), expect_active.end()));
  }

  // --- no streaming thread outlives the client ---------------------------------------
  client->shutdown();
  ASSERT_TRUE(drain_until([&] { return consumer.ended; }));
  const auto joined = client->threads_joined_flag();
  client.reset();
  EXPECT_TRUE(eventually([&] { return joined->load(); }));
  EXPECT_TRUE(eventually([&] {
    const auto now = streaming_threads();
    return std::includes(threads_before.begin(), threads_before.end(), now.begin(), now.end());
  })) << fmt::format("left: {}", fmt::join(streaming_threads(), ", "));

  std::string summary;
  for (const auto& [name, counts] : delivered_by_kind) {
    summary += fmt::format(" {}: {}/{};", name, counts.first, counts.second);
  }
  std::printf("[ faults   ] %d disconnects in %lld ms; churn %zu calls applied, %zu refused; delivered/written:%s\n",
              kRounds, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
              churn_ok, churn_refused, summary.c_str());
}

}  // namespace

}  // namespace strave_fault_test
