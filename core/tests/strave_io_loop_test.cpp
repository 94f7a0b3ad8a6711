// The I/O loop of a streaming session against the fake streaming service
// over real TLS: the start events, the ways a connection is judged dead,
// permanent disconnects, subscription answers, the command drain, the
// shutdown and the thread start.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <new>
#include <optional>
#include <thread>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "observability/log.hpp"
#include "strave/io_loop/io_loop.hpp"
#include "support/strave_io_harness.hpp"
#include "support/thread_names.hpp"

namespace strave_io_loop_test {

using namespace vantrel;
using namespace std::chrono_literals;
using nlohmann::json;
using test::IoSession;
using strave::events::IoCommand;
namespace io = strave::io_loop;
namespace vlog = observability::log;

namespace {

constexpr char kIoLoopListeners[] = "good,good2,silent";

class StraveIoLoop : public test::IoSessionSuite<kIoLoopListeners> {};

TEST_F(StraveIoLoop, StartPublishesTheLoginControlEventsThenLoginSuccessAndShutdownWritesStop) {
  fake_->script(json::array({json::array({{{"op", "expect"}, {"code", 0}},
                                          {{"op", "frame"}, {"code", 4}, {"hex", ""}},
                                          {{"op", "ping"}, {"hex", "0102"}},
                                          {{"op", "metadata"}, {"text", "perms A"}}})}));
  IoSession s(options());
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(perms A)"));
  EXPECT_EQ(s.events, (std::vector<std::string>{"Connected", "Ping", "LoginSuccess(perms A)"}));
  EXPECT_TRUE(s.shared->authenticated.load());

  // The client's shutdown: the command alone, the flag left to the loop.
  ASSERT_TRUE(s.send(IoCommand::shutdown()));
  ASSERT_TRUE(s.wait_end());
  EXPECT_EQ(s.end_status, strave::ring::PollStatus::Ended);
  s.join();
  EXPECT_TRUE(s.stop_at_io_end);
  EXPECT_FALSE(s.shared->reconnects_exhausted.load());
  ASSERT_TRUE(fake_->wait_for([](const json& conns) {
    return conns.size() == 1 && !test::frames_with_code(conns[0], 32).empty() && conns[0].at("closed").get<bool>();
  }));
  const auto conns = fake_->connections();
  EXPECT_EQ(test::frames_with_code(conns[0], 32), (std::vector<std::string>{"00"}));
  EXPECT_EQ(s.events.back(), "LoginSuccess(perms A)") << "a shutdown publishes nothing";
}

// Each way a live connection dies, then a reconnect onto the default script.
TEST_F(StraveIoLoop, ADeadConnectionPublishesDisconnectedAndReconnects) {
  json unknown_flood = json::array();
  // Frames 10 ms apart, inside every 200 ms read slice of that case.
  for (int i = 0; i < 150; ++i) {
    unknown_flood.push_back({{"op", "frame"}, {"code", 99}, {"hex", "00"}});
    unknown_flood.push_back({{"op", "sleep"}, {"seconds", 0.01}});
  }
  struct Case {
    const char* label;
    json push;  // onto the first connection; empty: nothing (silence)
    const char* reason;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"silence", json::array(), "TimedOut", "STRAVE read timed out (no frames inside the read deadline)"},
      {"only unknown frames", unknown_flood, "TimedOut",
       "STRAVE delivering only unknown frames past the read deadline; reconnecting"},
      {"clean close", json::array({{{"op", "close"}}}), "Unspecified", "STRAVE connection closed by server"},
      {"reset", json::array({{{"op", "reset"}}}), "Unspecified", "STRAVE read error"},
      {"frame cut short", json::array({{{"op", "cut"}, {"after", 3}, {"steps", json::array({{{"op", "frame"}, {"code", 3}, {"text", "abcdef"}}})}}}),
       "Unspecified", "STRAVE read error"},
      {"DISCONNECTED 4", json::array({{{"op", "disconnected"}, {"reason", 4}}}), "TimedOut", nullptr},
      {"DISCONNECTED 15", json::array({{{"op", "disconnected"}, {"reason", 15}}}), "ServerRestarting", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake_->reset();
    vlog::ScopedCapture capture(vlog::Level::Warn);
    auto o = options();
    if (c.push.size() > 100) o.settings.read_slice = 200ms;
    IoSession s(o);
    ASSERT_TRUE(s.running()) << s.spawn_error;
    ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
    if (!c.push.empty()) fake_->push(c.push, 1);
    ASSERT_TRUE(s.wait_for("Reconnected")) << ::testing::PrintToString(s.events);
    const std::string reason = c.reason;
    const std::vector<std::string> want = {"LoginSuccess(default permissions)", "Disconnected(" + reason + ")",
                                           "Reconnecting(" + reason + ",1)", "LoginSuccess(default permissions)",
                                           "Reconnected"};
    EXPECT_EQ(s.events, want);
    EXPECT_TRUE(s.shared->authenticated.load());
    if (c.log != nullptr) {
      bool seen = false;
      for (const auto& e : capture.events_with_target("vantrel::strave::io_loop")) seen |= e.message == c.log;
      EXPECT_TRUE(seen) << c.log;
    }
    const auto conns = test::logged_connections(*fake_);
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(test::frames_with_code(conns[1], 0).size(), 1u) << "one CREDENTIALS on the new connection";

    // Data flows again on the new connection.
    fake_->push(json::array({{{"op", "frame"}, {"code", 30}, {"hex", ""}}}), 2);
    ASSERT_TRUE(s.wait_for("MarketOpen"));
    s.stop();
    EXPECT_TRUE(s.wait_end());
  }
}

TEST_F(StraveIoLoop, TicksAreDecodedAgainstTheConnectionsContractsAndANewConnectionStartsWithNone) {
  IoSession s(options());
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
  const std::string spy_record = "060353505900";  // SPY, stock
  const std::string trade = test::fit_row_hex({7, 34200001, 99, 300, 12, 15025, 4, 8, 20261218});
  const auto before = s.shared->last_event_unix_nanos.load();
  fake_->push(json::array({{{"op", "contract"}, {"id", 7}, {"record", spy_record}},
                           {{"op", "frame"}, {"code", 22}, {"hex", trade}},
                           {{"op", "close"}}}),
              1);
  ASSERT_TRUE(s.wait_for("Reconnected"));
  EXPECT_GT(s.shared->last_event_unix_nanos.load(), before);
  fake_->push(json::array({{{"op", "frame"}, {"code", 22}, {"hex", trade}}}), 2);
  ASSERT_TRUE(s.wait_for("trade(__pending:7)"));
  EXPECT_EQ(s.events, (std::vector<std::string>{"LoginSuccess(default permissions)", "ContractAssigned", "trade(SPY)",
                                                "Disconnected(Unspecified)", "Reconnecting(Unspecified,1)",
                                                "LoginSuccess(default permissions)", "Reconnected",
                                                "trade(__pending:7)"}));
}

TEST_F(StraveIoLoop, APermanentServerDisconnectEndsTheSessionWithoutStop) {
  IoSession s(options());
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
  fake_->push(json::array({{{"op", "disconnected"}, {"reason", 6}}}), 1);
  ASSERT_TRUE(s.wait_end());
  s.join();
  EXPECT_EQ(s.events, (std::vector<std::string>{"LoginSuccess(default permissions)",
                                                "Disconnected(AccountAlreadyConnected)",
                                                "ReconnectsExhausted(AccountAlreadyConnected,0)"}));
  EXPECT_EQ(s.end_status, strave::ring::PollStatus::Ended);
  EXPECT_TRUE(s.shared->reconnects_exhausted.load());
  EXPECT_TRUE(s.stop_at_io_end) << "set by the decoder";
  EXPECT_FALSE(s.shared->authenticated.load());
  const auto conns = fake_->connections();
  ASSERT_EQ(conns.size(), 1u) << "no reconnect";
  EXPECT_TRUE(test::frames_with_code(conns[0], 32).empty()) << "no STOP after the server ended the session";
}

TEST_F(StraveIoLoop, AManualPolicyEndsTheSessionAtTheFirstDisconnect) {
  auto o = options();
  o.settings.reconnect.policy = config::ReconnectPolicy::manual();
  IoSession s(o);
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
  fake_->push(json::array({{{"op", "close"}}}), 1);
  ASSERT_TRUE(s.wait_end());
  s.join();
  EXPECT_EQ(s.events, (std::vector<std::string>{"LoginSuccess(default permissions)", "Disconnected(Unspecified)",
                                                "ReconnectsExhausted(Unspecified,0)"}));
  EXPECT_TRUE(s.shared->reconnects_exhausted.load());
  EXPECT_FALSE(s.stop_at_io_end) << "giving up marks the session exhausted, not stopped";
  EXPECT_EQ(fake_->connections().size(), 1u);
}

TEST_F(StraveIoLoop, ARejectedSubscribeLosesOneHoldAndTheAnswerIsStillDelivered) {
  // Answers in order: Subscribed, MaxStreamsReached, InvalidPerms.
  fake_->script(json::array({json::array(
      {{{"op", "expect"}, {"code", 0}},
       {{"op", "answer_subscribes"}, {"result", 0}, {"contracts", true}, {"sequence", json::array({0, 2, 3})}},
       {{"op", "metadata"}, {"text", "default permissions"}}})}));
  IoSession s(options());
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
  const auto spy = io::Contract::stock("SPY");
  test::subscribe_contract(s, 7, io::SubscriptionKind::Quote, spy);
  ASSERT_TRUE(s.wait_for("ReqResponse(7,Subscribed)"));
  const auto first = s.shared->contract_subscriptions.snapshot();
  ASSERT_EQ(first.size(), 1u);

  // Held twice, one of them rejected: held once, the same instance.
  test::subscribe_contract(s, 8, io::SubscriptionKind::Quote, spy);
  ASSERT_TRUE(s.wait_for("ReqResponse(8,MaxStreamsReached)"));
  auto entries = s.shared->contract_subscriptions.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].count, 1u);
  EXPECT_EQ(entries[0].generation, first[0].generation);

  // Held once and rejected: gone.
  test::subscribe_contract(s, 10, io::SubscriptionKind::Trade, io::Contract::stock("QQQ"));
  ASSERT_TRUE(s.wait_for("ReqResponse(10,InvalidPerms)"));
  entries = s.shared->contract_subscriptions.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].contract, spy);
  EXPECT_EQ(s.shared->pending.size(), 0u);
  EXPECT_EQ(s.events, (std::vector<std::string>{"LoginSuccess(default permissions)", "ContractAssigned",
                                                "ReqResponse(7,Subscribed)", "ReqResponse(8,MaxStreamsReached)",
                                                "ReqResponse(10,InvalidPerms)"}));
}

TEST_F(StraveIoLoop, AnOversizedCommandBreaksTheConnection) {
  IoSession s(options());
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
  vlog::ScopedCapture capture(vlog::Level::Warn);
  ASSERT_TRUE(s.send(IoCommand::write_frame(25, std::vector<std::uint8_t>(256, 0x41))));
  ASSERT_TRUE(s.wait_for("Reconnected"));
  EXPECT_EQ(s.events, (std::vector<std::string>{"LoginSuccess(default permissions)", "Disconnected(Unspecified)",
                                                "Reconnecting(Unspecified,1)", "LoginSuccess(default permissions)",
                                                "Reconnected"}));
  bool seen = false;
  for (const auto& e : capture.events_with_target("vantrel::strave::io_loop")) {
    if (e.message != "frame write failed; treating socket as broken and reconnecting") continue;
    seen = true;
    ASSERT_NE(e.field("error"), nullptr);
    EXPECT_NE(vlog::to_string(*e.field("error")).find("frame payload too large: 256 bytes (max 255)"),
              std::string::npos);
  }
  EXPECT_TRUE(seen);
  const auto conns = test::logged_connections(*fake_);
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_TRUE(test::frames_with_code(conns[0], 25).empty()) << "no byte of the oversized frame went out";
  // A 255-byte payload is still a frame.
  ASSERT_TRUE(s.send(IoCommand::write_frame(25, std::vector<std::uint8_t>(255, 0x42))));
  ASSERT_TRUE(fake_->wait_for([](const json& c) { return c.size() == 2 && !test::frames_with_code(c[1], 25).empty(); }));
}

TEST_F(StraveIoLoop, CommandsAreWrittenInOrderWhileTheServerIsSilent) {
  // A server that answers nothing after the login.
  fake_->script(json::array({json::array({{{"op", "expect"}, {"code", 0}}, {{"op", "metadata"}, {"text", "p"}}})}));
  auto o = options();
  o.settings.timeout = 5000ms;
  IoSession s(o);
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(p)"));
  for (std::uint8_t i = 0; i < 20; ++i) ASSERT_TRUE(s.send(IoCommand::write_frame(51, {0, 0, 0, i})));
  ASSERT_TRUE(
      fake_->wait_for([](const json& c) { return !c.empty() && test::frames_with_code(c[0], 51).size() == 20; }));
  const auto frames = test::frames_with_code(fake_->connections()[0], 51);
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], fmt::format("000000{:02x}", i));
  EXPECT_EQ(s.events, (std::vector<std::string>{"LoginSuccess(p)"}));
}

TEST_F(StraveIoLoop, AStopFlagEndsTheLoopWithoutStop) {
  IoSession s(options());
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
  s.shared->stop.store(true);
  ASSERT_TRUE(s.wait_end());
  s.join();
  EXPECT_TRUE(test::frames_with_code(fake_->connections()[0], 32).empty());
}

// A stop while the server holds a frame it has begun: the loop ends within a
// read slice, publishes nothing more and closes the connection, though the
// stall window (60 s) would let the frame go on far longer.
TEST_F(StraveIoLoop, AStopInsideAFrameBegunEndsTheLoopAndTheConnection) {
  std::string trickled = "c803";  // a 200-byte METADATA frame, a byte every 250 ms: 50 s
  for (int i = 0; i < 200; ++i) trickled += "70";
  struct Case {
    const char* label;
    json steps;
  };
  const std::vector<Case> cases = {
      {"a frame begun", json::array({{{"op", "raw"}, {"hex", "05"}}})},
      {"a payload begun", json::array({{{"op", "raw"}, {"hex", "0516aa"}}})},
      {"a trickled frame", json::array({{{"op", "trickle"}, {"hex", trickled}, {"every", 0.25}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake_->reset();
    auto o = options();
    o.settings.timeout = 60000ms;
    IoSession s(o);
    ASSERT_TRUE(s.running()) << s.spawn_error;
    ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
    const int sent = fake_->connections()[0].at("sent_bytes").get<int>();
    fake_->push(c.steps);
    ASSERT_TRUE(fake_->wait_for([&](const json& conns) { return conns[0].at("sent_bytes").get<int>() > sent; }));
    // Room for the loop to take the bytes: a stop before that ends it at
    // the loop's own look, with or without the look inside a frame.
    std::this_thread::sleep_for(300ms);
    // Queued before the stop, while the loop reads inside the frame (where
    // it takes no command): the frame cut off ends the loop, not what was
    // queued for the server.
    ASSERT_TRUE(s.send(IoCommand::write_frame(51, {0, 0, 0, 7})));
    s.shared->stop.store(true);
    (void)s.send(IoCommand::shutdown());
    // A watchdog far below the stall window and the trickle.
    ASSERT_TRUE(s.wait_end(3000ms)) << ::testing::PrintToString(s.events);
    s.join();
    EXPECT_EQ(s.events, (std::vector<std::string>{"LoginSuccess(default permissions)"}));
    EXPECT_TRUE(fake_->wait_for([](const json& conns) { return conns[0].at("closed").get<bool>(); },
                                std::chrono::seconds(5)));
    EXPECT_EQ(test::frames_with_code(fake_->connections()[0], 51), (std::vector<std::string>{"00000007"}));
  }
}

// A stop while a write waits for a server that has stopped reading: the
// loop ends within a few slices, publishes nothing more and closes the
// connection (its frame is half-written), though the write timeout (60 s)
// would hold the write that long. The same holds on a connection the loop
// made itself after a reconnect: its stream, too, is given the stop.
TEST_F(StraveIoLoop, AStopWhileAWriteWaitsForAServerThatStopsReadingEndsTheLoopAndTheConnection) {
  struct Case {
    const char* label;
    bool reconnect;  // the server closes the first connection, and the writes back up on the next
  };
  for (const Case c : {Case{"first connection", false}, Case{"after a reconnect", true}}) {
    SCOPED_TRACE(c.label);
    fake_->reset();
    auto o = options();
    // The write timeout of the first stream, and of a reconnected one (the
    // loop's own timeout).
    o.settings.timeout = 60000ms;
    o.write_timeout = 60000ms;
    IoSession s(o);
    ASSERT_TRUE(s.running()) << s.spawn_error;
    ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
    std::vector<std::string> want = {"LoginSuccess(default permissions)"};
    if (c.reconnect) {
      fake_->push(json::array({{{"op", "close"}}}), 1);
      ASSERT_TRUE(s.wait_for("Reconnected")) << ::testing::PrintToString(s.events);
      want.insert(want.end(), {"Disconnected(Unspecified)", "Reconnecting(Unspecified,1)",
                               "LoginSuccess(default permissions)", "Reconnected"});
    }
    const std::size_t connections = c.reconnect ? 2 : 1;
    ASSERT_EQ(test::logged_connections(*fake_).size(), connections);
    const int live = static_cast<int>(connections);
    fake_->push(json::array({{{"op", "pause_reading"}}}), live);
    // Frames until the command channel stays full for a second: the loop is
    // inside a write the socket no longer takes (loopback buffers hold some
    // tens of MiB; the guard only bounds the loop).
    const std::vector<std::uint8_t> filler(255, 0x42);
    const auto guard = std::chrono::steady_clock::now() + 60s;
    std::optional<std::chrono::steady_clock::time_point> full_since;
    while (std::chrono::steady_clock::now() < guard) {
      if (s.send(IoCommand::write_frame(99, filler))) {
        full_since.reset();
        continue;
      }
      if (!full_since) full_since = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - *full_since > 1s) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(full_since && std::chrono::steady_clock::now() - *full_since > 1s) << "the writes never backed up";
    s.shared->stop.store(true);
    (void)s.send(IoCommand::shutdown());
    // A watchdog far below the write timeout.
    ASSERT_TRUE(s.wait_end(5000ms)) << ::testing::PrintToString(s.events);
    s.join();
    EXPECT_EQ(s.events, want);
    // The server reads what the socket held, then meets the connection's end.
    fake_->push(json::array({{{"op", "resume_reading"}}}), live);
    EXPECT_TRUE(fake_->wait_for(
        [&](const json& conns) { return conns.size() == connections && conns.back().at("closed").get<bool>(); },
        std::chrono::seconds(20)))
        << fake_->connections().back().dump().substr(0, 400);
  }
}

TEST_F(StraveIoLoop, ShutdownDuringAReconnectEndsItWithinAFewSlicesWithoutAnEvent) {
  struct Case {
    const char* label;
    const char* listener;   // the I/O thread's only host
    json next_script;       // for a reconnection to "good2"
    std::uint64_t wait_ms;  // reconnect delay
  };
  const std::vector<Case> cases = {
      {"waiting out the delay", "good2", json(nullptr), 600000},
      {"in the TLS handshake", "silent", json(nullptr), 1},
      {"in the login wait", "good2", json::array({{{"op", "expect"}, {"code", 0}}}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake_->reset();
    if (!c.next_script.is_null()) fake_->script(json::array({{{"listener", "good2"}, {"steps", c.next_script}}}));
    auto o = options();
    // Long enough that only the stop flag can end the wait in time.
    o.settings.timeout = 60000ms;
    o.settings.connect_timeout = 60000ms;
    o.settings.reconnect.wait_ms = c.wait_ms;
    o.settings.reconnect.wait_max_ms = c.wait_ms;
    o.hosts = {config::HostPort{"127.0.0.1", fake_->port(c.listener)}};
    IoSession s(o);
    ASSERT_TRUE(s.running()) << s.spawn_error;
    ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
    fake_->push(json::array({{{"op", "close"}}}), 1);
    ASSERT_TRUE(s.wait_for("Reconnecting(Unspecified,1)"));
    if (c.wait_ms == 1) {
      const std::string listener = c.listener;
      ASSERT_TRUE(fake_->wait_for([&](const json& conns) {
        for (const auto& x : conns) {
          if (x.at("listener") != listener) continue;
          if (listener == "silent") return x.at("received_bytes").get<int>() > 0;
          return !test::frames_with_code(x, 0).empty();
        }
        return false;
      }));
    }
    vlog::ScopedCapture capture(vlog::Level::Warn);
    s.shared->stop.store(true);
    (void)s.send(IoCommand::shutdown());
    // A watchdog far below every timeout in play.
    ASSERT_TRUE(s.wait_end(3000ms)) << ::testing::PrintToString(s.events);
    s.join();
    EXPECT_EQ(s.events.back(), "Reconnecting(Unspecified,1)") << "no event after the shutdown";
    EXPECT_FALSE(s.shared->reconnects_exhausted.load());
    for (const auto& e : capture.events_with_target("vantrel::strave::io_loop")) {
      EXPECT_NE(e.message, "reconnection failed, will retry");
      EXPECT_NE(e.message, "login failed on reconnect");
    }
  }
}

TEST_F(StraveIoLoop, ALoginRejectedWithTooManyRequestsMakesTheNextAttemptRateLimited) {
  fake_->script(json::array({json::array({{{"op", "expect"}, {"code", 0}}, {{"op", "metadata"}, {"text", "first"}}}),
                             json::array({{{"op", "expect"}, {"code", 0}}, {{"op", "disconnected"}, {"reason", 12}}})}));
  IoSession s(options());
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(first)"));
  fake_->push(json::array({{{"op", "close"}}}), 1);
  ASSERT_TRUE(s.wait_for("Reconnected"));
  // A Transient attempt would be number 2; the RateLimited class starts at 1.
  EXPECT_EQ(s.events, (std::vector<std::string>{"LoginSuccess(first)", "Disconnected(Unspecified)",
                                                "Reconnecting(Unspecified,1)", "Reconnecting(TooManyRequests,1)",
                                                "LoginSuccess(default permissions)", "Reconnected"}));
}

TEST_F(StraveIoLoop, APermanentLoginRejectionOnReconnectEndsTheSession) {
  fake_->script(json::array({json::array({{{"op", "expect"}, {"code", 0}}, {{"op", "metadata"}, {"text", "first"}}}),
                             json::array({{{"op", "expect"}, {"code", 0}}, {{"op", "disconnected"}, {"reason", 0}}})}));
  IoSession s(options());
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(first)"));
  vlog::ScopedCapture capture(vlog::Level::Warn);
  fake_->push(json::array({{{"op", "close"}}}), 1);
  ASSERT_TRUE(s.wait_end());
  s.join();
  EXPECT_EQ(s.events, (std::vector<std::string>{"LoginSuccess(first)", "Disconnected(Unspecified)",
                                                "Reconnecting(Unspecified,1)", "Disconnected(InvalidCredentials)",
                                                "ReconnectsExhausted(InvalidCredentials,1)"}));
  EXPECT_TRUE(s.stop_at_io_end);
  EXPECT_TRUE(s.shared->reconnects_exhausted.load());
  std::vector<std::string> messages;
  for (const auto& e : capture.events_with_target("vantrel::strave::io_loop")) messages.push_back(e.message);
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "STRAVE login failed. If your password contains special characters, try URL-encoding them."),
            messages.end());
}

TEST_F(StraveIoLoop, RepeatedFailuresCountAttemptsUntilTheBudgetIsSpent) {
  auto o = options();
  config::ReconnectAttemptLimits limits;
  limits.max_attempts = 3;
  o.settings.reconnect.policy = config::ReconnectPolicy::automatic(limits);
  // Nothing listens where the I/O thread reconnects: a port of a listener
  // that is not started.
  o.hosts = {config::HostPort{"127.0.0.1", 1}};
  IoSession s(o);
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
  fake_->push(json::array({{{"op", "close"}}}), 1);
  ASSERT_TRUE(s.wait_end());
  EXPECT_EQ(s.events, (std::vector<std::string>{"LoginSuccess(default permissions)", "Disconnected(Unspecified)",
                                                "Reconnecting(Unspecified,1)", "Reconnecting(Unspecified,2)",
                                                "Reconnecting(Unspecified,3)", "ReconnectsExhausted(Unspecified,3)"}));
}

TEST_F(StraveIoLoop, ACustomPolicyIsAskedOnItsOwnThreadAndItsNoneEndsTheSession) {
  auto o = options();
  auto calls = std::make_shared<std::vector<std::uint32_t>>();
  auto mutex = std::make_shared<std::mutex>();
  o.settings.reconnect.policy =
      config::ReconnectPolicy::custom([calls, mutex](io::RemoveReason, std::uint32_t attempt) -> std::optional<util::Duration> {
        std::lock_guard lock(*mutex);
        calls->push_back(attempt);
        if (attempt >= 3) return std::nullopt;
        return util::Duration::from_millis(1);
      });
  o.hosts = {config::HostPort{"127.0.0.1", 1}};
  IoSession s(o);
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
  fake_->push(json::array({{{"op", "close"}}}), 1);
  ASSERT_TRUE(s.wait_end());
  EXPECT_EQ(s.events, (std::vector<std::string>{"LoginSuccess(default permissions)", "Disconnected(Unspecified)",
                                                "Reconnecting(Unspecified,1)", "Reconnecting(Unspecified,2)",
                                                "ReconnectsExhausted(Unspecified,2)"}));
  std::lock_guard lock(*mutex);
  EXPECT_EQ(*calls, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST_F(StraveIoLoop, APingThreadThatCannotStartFailsTheSpawnAndTheIoThreadEndsByItself) {
  auto o = options();
  auto real = io::default_spawn();
  auto io_thread = std::make_shared<std::thread::id>();
  o.spawn = [real](std::string_view name,
                   std::function<void()> body) -> std::expected<std::thread, std::string> {
    if (name == "strave-ping") return std::unexpected(std::string("Resource temporarily unavailable"));
    return real(name, std::move(body));
  };
  IoSession s(o);
  EXPECT_FALSE(s.running());
  EXPECT_EQ(s.spawn_error,
            "stream error (ConnectionRefused): failed to spawn strave-ping thread: Resource temporarily unavailable");
  // The detached I/O thread saw its channel gone: STOP is not written, the
  // connection closes.
  ASSERT_TRUE(fake_->wait_for([](const json& c) { return c.size() == 1 && c[0].at("closed").get<bool>(); }));
  EXPECT_TRUE(test::frames_with_code(fake_->connections()[0], 32).empty());
  ASSERT_TRUE(s.shared);
  auto io_threads = [] {
    const auto names = test::thread_names();
    return std::count(names.begin(), names.end(), "strave-io");
  };
  for (int i = 0; i < 500 && io_threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(io_threads(), 0);
  EXPECT_TRUE(s.shared->stop.load());
}

TEST_F(StraveIoLoop, AFullRingDropsAndCountsEventsAndWarnsOnlyForTheLoopsOwn) {
  auto o = options();
  o.ring_size = 64;
  IoSession s(o);
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
  vlog::ScopedCapture capture(vlog::Level::Warn);
  json steps = json::array();
  for (int i = 0; i < 100; ++i) steps.push_back({{"op", "frame"}, {"code", 30}, {"hex", ""}});
  steps.push_back({{"op", "close"}});
  fake_->push(steps, 1);
  // Nobody drains: the reconnect goes on regardless. 100 MarketOpen,
  // Disconnected, Reconnecting, LoginSuccess and Reconnected meet 64 slots.
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& e : capture.events_with_target("vantrel::strave::io_loop")) {
      if (e.message.starts_with("ring full")) out.push_back(e.message);
    }
    return out;
  };
  for (int i = 0; i < 1000 && (s.shared->dropped_events.load() < 40 || warnings().size() < 4); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(s.shared->dropped_events.load(), 104u - 64u);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"ring full while publishing Disconnected (Unspecified); dropped",
                                                  "ring full while publishing Reconnecting; dropped",
                                                  "ring full while publishing post-reconnect LoginSuccess; dropped",
                                                  "ring full while publishing Reconnected; dropped"}));
  EXPECT_TRUE(s.shared->authenticated.load());
  EXPECT_EQ(test::logged_connections(*fake_).size(), 2u);
  ASSERT_TRUE(s.wait_until([](const auto& ev) { return ev.size() == 65; }));
  EXPECT_EQ(s.count("MarketOpen"), 64u);
}

TEST_F(StraveIoLoop, AnExceptionInsideTheLoopEndsTheSessionAsAPanic) {
  auto o = options();
  // The reconnect delay's sleep fails as an exhausted allocator would.
  o.seams.sleep = [](std::chrono::nanoseconds) { throw std::bad_alloc(); };
  IoSession s(o);
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
  fake_->push(json::array({{{"op", "close"}}}), 1);
  ASSERT_TRUE(s.wait_end());
  s.join();
  EXPECT_EQ(s.end_status, strave::ring::PollStatus::EndedAbnormally);
  EXPECT_EQ(s.events, (std::vector<std::string>{"LoginSuccess(default permissions)", "Disconnected(Unspecified)",
                                                "Reconnecting(Unspecified,1)"}));
  EXPECT_TRUE(s.shared->io_panicked.load());
  EXPECT_TRUE(s.stop_at_io_end);
  EXPECT_FALSE(s.shared->authenticated.load());
  EXPECT_FALSE(s.shared->reconnects_exhausted.load());
}

TEST_F(StraveIoLoop, TheSessionThreadsCarryTheirNames) {
  IoSession s(options());
  ASSERT_TRUE(s.running()) << s.spawn_error;
  ASSERT_TRUE(s.wait_for("LoginSuccess(default permissions)"));
  // A thread names itself when it starts running.
  auto named = [] {
    const auto names = test::thread_names();
    return std::count(names.begin(), names.end(), "strave-io") == 1 &&
           std::count(names.begin(), names.end(), "strave-ping") == 1;
  };
  for (int i = 0; i < 500 && !named(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(named());
  s.stop();
  // The kernel wakes a joiner as the thread exits, a moment before it drops
  // the thread from /proc: a joined thread may still be listed briefly.
  auto gone = [] {
    const auto names = test::thread_names();
    return std::count(names.begin(), names.end(), "strave-io") == 0 &&
           std::count(names.begin(), names.end(), "strave-ping") == 0;
  };
  for (int i = 0; i < 500 && !gone(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone()) << ::testing::PrintToString(test::thread_names());
}

TEST(StraveIoLoopHelpers, HostIndexMatchesHostColonPort) {
  const config::HostList hosts{{"a.example", 20000}, {"a.example", 20001}, {"b.example", 20000}, {"a.example", 20000}};
  struct Case {
    const char* address;
    std::optional<std::size_t> want;
  };
  for (const Case c : {Case{"a.example:20000", 0}, Case{"a.example:20001", 1}, Case{"b.example:20000", 2},
                       Case{"b.example:20001", std::nullopt}, Case{"a.example:2000", std::nullopt},
                       Case{"a.example", std::nullopt}, Case{"", std::nullopt}, Case{"A.EXAMPLE:20000", std::nullopt}}) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(io::host_index(hosts, c.address), c.want);
  }
  EXPECT_EQ(io::host_index({}, "a.example:20000"), std::nullopt);
}

TEST(StraveIoLoopHelpers, UnixNanosNowIsZeroBeforeTheEpoch) {
  strave::clock::ManualClock clock;
  struct Case {
    std::int64_t wall_ns;
    std::int64_t want;
  };
  for (const Case c : {Case{-1, 0}, Case{-5'000'000'000, 0}, Case{0, 0}, Case{1, 1},
                       Case{1'766'000'000'123'456'789, 1'766'000'000'123'456'789},
                       Case{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()}}) {
    clock.set_wall(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(c.wall_ns))));
    EXPECT_EQ(io::unix_nanos_now(clock), c.want) << c.wall_ns;
  }
}

}  // namespace

}  // namespace strave_io_loop_test
