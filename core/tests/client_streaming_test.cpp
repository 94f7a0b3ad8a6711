// The unified client's streaming half against the fake streaming service
// over pinned TLS: the slot and the dispatcher record through starts, stops
// and closes, teardown from the dispatcher itself, destruction, a reader
// that closes with an old generation, and reconnects that restore (or keep)
// the subscriptions.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "client/stream_surface.hpp"
#include "support/client_streaming_fixture.hpp"
#include "support/thread_names.hpp"

namespace vantrel::client::client_streaming_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using strave::events::StreamEvent;
using strave::protocol::contract::Contract;
using strave::protocol::subscription::FullSubscriptionKind;
using strave::protocol::subscription::Subscription;
using strave::protocol::subscription::SubscriptionKind;
using test::outcome_text;
using zelko::types::enums::SecType;

constexpr const char* kNotStarted = "Disconnected: streaming not started -- call start_streaming() first";
constexpr const char* kAlready = "ConnectionRefused: streaming already started";
// The dispatcher thread's name as the kernel keeps it.
constexpr const char* kDispatcherThread = "vantrel-strave-";
// The wire record of AAPL as a stock contract.
const std::string kAaplRecord = "07044141504c00";

enum class Record { Idle, Running, Failed };
Record record_of(StreamingState& state) {
  auto lock = state.lock_session();
  const auto& s = state.session_locked(lock);
  if (std::holds_alternative<lifecycle::Running>(s)) return Record::Running;
  if (std::holds_alternative<lifecycle::Failed>(s)) return Record::Failed;
  return Record::Idle;
}

class ClientStreaming : public test::ClientStreamingFixture {};

TEST_F(ClientStreaming, CloseOnANeverStreamedClientStopsTheSlotAndOnlyAdvancesTheGeneration) {
  auto client = connect();
  StreamingState& state = *client->streaming_state();
  StreamSurface surface(*client);
  EXPECT_FALSE(state.slot_is_active());
  EXPECT_FALSE(state.slot_is_stopped());
  EXPECT_EQ(state.generation(), 0u);
  EXPECT_EQ(outcome_text(client->subscribe(Contract::stock("AAPL").quote())), kNotStarted);

  for (std::uint64_t round = 1; round <= 2; ++round) {
    client->close();
    EXPECT_EQ(state.generation(), round);
    EXPECT_TRUE(state.slot_is_stopped());
    EXPECT_EQ(record_of(state), Record::Idle);
    EXPECT_EQ(outcome_text(client->subscribe(Contract::stock("AAPL").quote())), kNotStarted);
    EXPECT_EQ(outcome_text(client->unsubscribe(Contract::stock("AAPL").quote())), kNotStarted);
    EXPECT_FALSE(client->is_streaming());
    EXPECT_EQ(surface.ring_capacity(), 0u);
    // Nothing was retired: there is no drain to wait for.
    EXPECT_TRUE(surface.await_drain(0ns));
  }
  EXPECT_TRUE(logged_in().empty());
}

TEST_F(ClientStreaming, ASecondStartIsRefusedAndTheFirstSessionKeepsDelivering) {
  auto client = connect();
  test::Seen seen;
  ASSERT_EQ(outcome_text(client->start_streaming_scoped([&](const StreamEvent& e) { seen.add(e); })), "<success>");
  EXPECT_TRUE(client->is_streaming());
  ASSERT_TRUE(test::eventually([&] { return seen.count("LoginSuccess") == 1; }));

  const std::uint64_t generation = client->streaming_state()->generation();
  EXPECT_EQ(outcome_text(client->start_streaming_scoped([](const StreamEvent&) {})), kAlready);
  EXPECT_EQ(client->streaming_state()->generation(), generation);
  EXPECT_TRUE(client->is_streaming());

  test::push_pings(*strave_, 3);
  EXPECT_TRUE(test::eventually([&] { return seen.count("Ping") >= 3; }));
  EXPECT_EQ(logged_in().size(), 1u);

  client->stop_streaming();
  EXPECT_FALSE(client->is_streaming());
  EXPECT_EQ(record_of(*client->streaming_state()), Record::Idle);
  // The stop closed the session's connection.
  EXPECT_TRUE(strave_->wait_for([](const json& all) { return !all.empty() && all.at(0).at("closed").get<bool>(); }));
}

TEST_F(ClientStreaming, AFailedStartLeavesTheSlotAsItWasAndStartsNoDispatcher) {
  auto client = connect();
  StreamingState& state = *client->streaming_state();
  std::atomic<int> spawned{0};
  client->set_streaming_seams({}, [&](std::string_view name, std::function<void()> body) {
    spawned.fetch_add(1);
    return strave::io_loop::default_spawn()(name, std::move(body));
  });

  struct Case {
    const char* name;
    bool stopped_before;  // a session ran and was stopped first
  };
  for (const Case c : {Case{"never started", false}, Case{"after a stop", true}}) {
    SCOPED_TRACE(c.name);
    if (c.stopped_before) {
      ASSERT_EQ(outcome_text(client->start_streaming_scoped([](const StreamEvent&) {})), "<success>");
      client->stop_streaming();
    }
    const int spawns_before = spawned.load();
    const std::uint64_t generation = state.generation();
    strave_->script(test::rejecting_script());
    auto r = client->start_streaming_scoped([](const StreamEvent&) {});
    ASSERT_FALSE(r.has_value());
    const auto* auth = r.error().get_if<error::Error::Auth>();
    ASSERT_NE(auth, nullptr) << r.error().to_string();
    EXPECT_EQ(auth->kind, error::AuthErrorKind::InvalidCredentials);
    EXPECT_EQ(spawned.load(), spawns_before);
    EXPECT_EQ(state.slot_is_stopped(), c.stopped_before);
    EXPECT_FALSE(state.slot_is_active());
    EXPECT_EQ(record_of(state), Record::Idle);
    EXPECT_EQ(state.generation(), generation);
  }
}

// A start waits for its login without the session lock: a stop or a close
// meanwhile returns at once, and the start, once logged in, publishes
// nothing, shuts its session down and says which overtook it; the next start
// works (a close refuses only the starts it overtook).
TEST_F(ClientStreaming, AStopOrACloseWhileAStartLogsInReturnsAtOnceAndTheStartKeepsNothing) {
  struct Case {
    const char* name;
    std::function<void(Client&)> end;
    const char* outcome;
  };
  const Case cases[] = {
      {"stop", [](Client& c) { c.stop_streaming(); },
       "ConnectionRefused: streaming start superseded by a concurrent stop/start"},
      {"close", [](Client& c) { c.close(); }, "ConnectionRefused: streaming start overtaken by a close of the client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    strave_->reset();
    auto client = connect();
    StreamingState& state = *client->streaming_state();
    // The first connection's login is answered only when the test says so.
    strave_->script(json::array({json::array({{{"op", "expect"}, {"code", 0}}})}));
    std::string started;
    std::thread starter([&] { started = outcome_text(client->start_streaming_scoped([](const StreamEvent&) {})); });
    ASSERT_TRUE(test::eventually([&] { return logged_in().size() == 1; }));
    std::atomic<bool> ended{false};
    std::thread ender([&] {
      c.end(*client);
      ended.store(true);
    });
    const bool returned = test::eventually([&] { return ended.load(); }, 5000ms);
    strave_->push(json::array({{{"op", "metadata"}}}));
    starter.join();
    ender.join();
    EXPECT_TRUE(returned) << "the " << c.name << " waited for the start";
    EXPECT_EQ(started, c.outcome);
    EXPECT_FALSE(client->is_streaming());
    EXPECT_EQ(record_of(state), Record::Idle);
    EXPECT_TRUE(strave_->wait_for([](const json& all) { return !all.empty() && all.at(0).at("closed").get<bool>(); }));
    ASSERT_EQ(outcome_text(client->start_streaming_scoped([](const StreamEvent&) {})), "<success>");
    EXPECT_TRUE(client->is_streaming());
    client->stop_streaming();
  }
}

// Two starts wait in their logins at once, then both are answered: the first
// to publish wins, the other finds a session live at its publication and
// shuts its own down, and one dispatcher runs.
TEST_F(ClientStreaming, TwoStartsAnsweredTogetherLeaveOneSessionAndOneDispatcher) {
  auto client = connect();
  const json held = json::array({{{"op", "expect"}, {"code", 0}}});
  strave_->script(json::array({held, held}));
  const std::size_t dispatchers_before = test::count_threads_named(kDispatcherThread);
  std::array<std::string, 2> outcomes;
  std::vector<std::thread> starters;
  for (std::string& outcome : outcomes) {
    starters.emplace_back([&] { outcome = outcome_text(client->start_streaming_scoped([](const StreamEvent&) {})); });
  }
  ASSERT_TRUE(test::eventually([&] { return logged_in().size() == 2; }));
  for (const json& c : logged_in()) strave_->push(json::array({{{"op", "metadata"}}}), c.at("id").get<int>());
  for (std::thread& t : starters) t.join();

  EXPECT_EQ(std::multiset<std::string>(outcomes.begin(), outcomes.end()),
            (std::multiset<std::string>{"<success>", kAlready}));
  EXPECT_TRUE(client->is_streaming());
  EXPECT_EQ(record_of(*client->streaming_state()), Record::Running);
  // The loser's session went with its connection.
  EXPECT_TRUE(strave_->wait_for([](const json& all) {
    int closed = 0;
    for (const json& c : all) closed += c.at("closed").get<bool>() ? 1 : 0;
    return all.size() == 2 && closed == 1;
  }));
  EXPECT_TRUE(test::eventually(
      [&] { return test::count_threads_named(kDispatcherThread) == dispatchers_before + 1; }))
      << test::count_threads_named(kDispatcherThread) - dispatchers_before << " dispatchers";
  client->stop_streaming();
  EXPECT_TRUE(test::eventually([&] { return test::count_threads_named(kDispatcherThread) == dispatchers_before; }));
}

TEST_F(ClientStreaming, ADispatcherThatCannotStartPublishesNothingAndReleasesTheSession) {
  auto client = connect();
  StreamingState& state = *client->streaming_state();
  client->set_streaming_seams({}, [](std::string_view, std::function<void()>) -> std::expected<std::thread, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  });
  EXPECT_EQ(outcome_text(client->start_streaming_scoped([](const StreamEvent&) {})),
            "ConnectionRefused: failed to spawn streaming dispatcher thread: Resource temporarily unavailable");
  EXPECT_FALSE(state.slot_is_active());
  EXPECT_FALSE(state.slot_is_stopped());
  EXPECT_EQ(record_of(state), Record::Idle);
  // The session that had logged in went away with its connection.
  EXPECT_TRUE(strave_->wait_for([](const json& all) {
    return all.size() == 1 && all.at(0).at("closed").get<bool>();
  }));
}

TEST_F(ClientStreaming, CloseFromTheHandlerNeitherWaitsForNorJoinsTheDispatcher) {
  auto client = connect();
  std::atomic<bool> closed_inside{false};
  std::atomic<int> calls{0};
  Client* raw = client.get();
  ASSERT_EQ(outcome_text(client->start_streaming_scoped([&](const StreamEvent&) {
              if (calls.fetch_add(1) == 0) {
                raw->close();
                closed_inside.store(true);
              }
            })),
            "<success>");
  // A close that waited for its own thread would never come back.
  ASSERT_TRUE(test::eventually([&] { return closed_inside.load(); }));
  EXPECT_FALSE(client->is_streaming());
  EXPECT_EQ(record_of(*client->streaming_state()), Record::Idle);
  // The detached dispatcher lets go of the session; its threads are joined.
  StreamSurface surface(*client);
  EXPECT_TRUE(surface.await_drain(20s));
  // The client itself stays usable.
  ASSERT_EQ(outcome_text(client->start_streaming_scoped([](const StreamEvent&) {})), "<success>");
  EXPECT_TRUE(client->is_streaming());
}

TEST_F(ClientStreaming, DestructionReturnsAtOnceAndTheSessionIsJoinedOffThread) {
  auto client = connect();
  test::Gate gate;
  std::atomic<bool> in_handler{false};
  ASSERT_EQ(outcome_text(client->start_streaming_scoped([&](const StreamEvent&) {
              in_handler.store(true);
              gate.wait();
            })),
            "<success>");
  ASSERT_TRUE(test::eventually([&] { return in_handler.load(); }));
  auto joined = client->streaming_state()->live()->threads_joined_flag();
  std::weak_ptr<StreamingState> state = client->streaming_state();
  // The dispatcher is stuck in the handler: destruction must not wait for it.
  client.reset();
  EXPECT_FALSE(joined->load());
  gate.release();
  EXPECT_TRUE(test::eventually([&] { return joined->load(); }));
  EXPECT_TRUE(test::eventually([&] { return state.expired(); }));
  EXPECT_TRUE(strave_->wait_for([](const json& all) { return !all.empty() && all.at(0).at("closed").get<bool>(); }));
}

TEST_F(ClientStreaming, AReaderClosingWithAnOldGenerationLeavesTheNewSessionAlone) {
  auto client = connect();
  StreamingState& state = *client->streaming_state();
  ASSERT_EQ(outcome_text(client->start_streaming_scoped([](const StreamEvent&) {})), "<success>");
  const std::uint64_t old_generation = state.generation();
  client->stop_streaming();
  ASSERT_EQ(outcome_text(client->start_streaming_scoped([](const StreamEvent&) {})), "<success>");
  const std::uint64_t current = state.generation();
  EXPECT_NE(current, old_generation);

  EXPECT_FALSE(state.extract_for_teardown(true, old_generation).has_value());
  EXPECT_TRUE(client->is_streaming());
  EXPECT_EQ(state.generation(), current);

  auto extract = state.extract_for_teardown(true, current);
  ASSERT_TRUE(extract.has_value());
  EXPECT_TRUE(extract->client != nullptr);
  EXPECT_TRUE(std::holds_alternative<lifecycle::Running>(extract->session));
  state.run_teardown(std::move(*extract));
  EXPECT_FALSE(client->is_streaming());
  EXPECT_TRUE(state.slot_is_stopped());
}

// The per-contract subscribe frames (code 21) of a connection record.
std::vector<std::string> quote_subscribes(const json& connection) {
  std::vector<std::string> out;
  for (const auto& f : connection.at("frames")) {
    if (f.at("code").get<int>() == 21) out.push_back(f.at("payload").get<std::string>().substr(8));
  }
  return out;
}

// Two rows: the next login is refused (the reconnect fails), or the
// reconnect publishes its session and is then undone by its generation, as
// an interrupted one is. Either way the snapshot stays for the next
// reconnect, which restores it; an undo of an older generation then leaves
// that session streaming.
TEST_F(ClientStreaming, AReconnectRestoresTheSubscriptionsAndAFailedOneKeepsThemForTheNext) {
  for (const bool undone : {false, true}) {
    SCOPED_TRACE(undone ? "undone" : "failed");
    strave_->reset();
    auto client = connect();
    StreamSurface surface(*client);
    auto handler = [](const StreamEvent&) {};
    ASSERT_EQ(outcome_text(client->start_streaming_scoped(handler)), "<success>");
    ASSERT_EQ(outcome_text(client->subscribe(Contract::stock("AAPL").quote())), "<success>");
    ASSERT_EQ(outcome_text(client->subscribe(Subscription::full(FullSubscriptionKind::Trades, SecType::Stock))),
              "<success>");
    ASSERT_TRUE(test::eventually([&] {
      auto a = surface.active_subscriptions();
      auto f = surface.active_full_subscriptions();
      return a && a->size() == 1 && f && f->size() == 1;
    }));

    // The first session's subscribe has reached the server before it stops.
    ASSERT_TRUE(test::eventually([&] {
      auto sessions = logged_in();
      return sessions.size() == 1 && !quote_subscribes(sessions.at(0)).empty();
    }));

    std::optional<std::uint64_t> undone_generation;
    if (undone) {
      // The reconnect publishes and restores, then its undo stops that
      // session and keeps the snapshot.
      ASSERT_EQ(outcome_text(client->reconnect_streaming_scoped(handler, nullptr, {}, &undone_generation)),
                "<success>");
      ASSERT_TRUE(undone_generation.has_value());
      ASSERT_TRUE(test::eventually([&] {
        auto sessions = logged_in();
        return sessions.size() == 2 && !quote_subscribes(sessions.at(1)).empty();
      }));
      client->undo_start(*undone_generation);
    } else {
      // The next login is refused: the reconnect fails and keeps the snapshot.
      strave_->script(test::rejecting_script());
      auto failed = client->reconnect_streaming_scoped(handler);
      ASSERT_FALSE(failed.has_value());
      EXPECT_NE(failed.error().get_if<error::Error::Auth>(), nullptr) << failed.error().to_string();
    }
    EXPECT_FALSE(client->is_streaming());
    auto none = surface.active_subscriptions();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(outcome_text(std::unexpected(none.error())), kNotStarted);

    // The one after it restores what the first session had.
    ASSERT_EQ(outcome_text(client->reconnect_streaming_scoped(handler)), "<success>");
    EXPECT_TRUE(client->is_streaming());
    ASSERT_TRUE(test::eventually([&] {
      auto a = surface.active_subscriptions();
      auto f = surface.active_full_subscriptions();
      return a && a->size() == 1 && f && f->size() == 1;
    }));
    EXPECT_EQ(surface.active_subscriptions()->at(0),
              (std::pair<SubscriptionKind, Contract>{SubscriptionKind::Quote, Contract::stock("AAPL")}));
    EXPECT_EQ(surface.active_full_subscriptions()->at(0),
              (std::pair<SubscriptionKind, SecType>{SubscriptionKind::Trade, SecType::Stock}));
    // The frames reach the server as the TLS layer writes them out.
    std::vector<json> sessions;
    ASSERT_TRUE(test::eventually([&] {
      sessions = logged_in();
      return sessions.size() == 3 && !quote_subscribes(sessions.at(2)).empty();
    })) << sessions.size() << " logged-in sessions";
    EXPECT_EQ(quote_subscribes(sessions.at(0)), std::vector<std::string>{kAaplRecord});
    EXPECT_EQ(quote_subscribes(sessions.at(1)), undone ? std::vector<std::string>{kAaplRecord}
                                                       : std::vector<std::string>{});
    EXPECT_EQ(quote_subscribes(sessions.at(2)), std::vector<std::string>{kAaplRecord});

    if (undone_generation) {
      // An undo of the older generation leaves the live session alone: it
      // streams on, its connection open, and still takes subscriptions.
      client->undo_start(*undone_generation);
      EXPECT_TRUE(client->is_streaming());
      ASSERT_EQ(outcome_text(client->subscribe(Contract::stock("MSFT").quote())), "<success>");
      ASSERT_TRUE(test::eventually([&] {
        sessions = logged_in();
        return sessions.size() == 3 && quote_subscribes(sessions.at(2)).size() == 2;
      }));
      EXPECT_FALSE(sessions.at(2).at("closed").get<bool>());
      EXPECT_TRUE(client->is_streaming());
    }

    // Once restored, nothing is kept: a stop and a reconnect start empty.
    client->stop_streaming();
    ASSERT_EQ(outcome_text(client->reconnect_streaming_scoped(handler)), "<success>");
    EXPECT_TRUE(surface.active_subscriptions()->empty());
    EXPECT_TRUE(surface.active_full_subscriptions()->empty());
    client->stop_streaming();
  }
}

}  // namespace
}  // namespace vantrel::client::client_streaming_test
