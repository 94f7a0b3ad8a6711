// A streaming state under the names of its owner, with a session built
// apart and published through publish_session_locked (the standalone Python
// client's way), against the fake streaming service over pinned TLS: the
// dispatcher and joiner threads carry the owner's names, a dispatcher fault
// found by the join is logged under them, and await_drain waits for a
// session whose dispatcher failed only when the owner says so.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "client/dispatcher.hpp"
#include "client/streaming_state.hpp"
#include "observability/log.hpp"
#include "support/client_streaming_fixture.hpp"
#include "support/eventually.hpp"
#include "support/thread_names.hpp"

namespace vantrel::client::client_streaming_identity_test {
namespace {

using namespace std::chrono_literals;
namespace vlog = observability::log;

StreamingIdentity standalone_like() {
  return StreamingIdentity{
      .dispatcher = "test-owner-dispatcher",
      .dispatcher_kernel = "test-owner-disp",
      .joiner = "test-owner-joiner",
      .log_target = "vantrel::test_owner",
      .dispatcher_panicked = "test-owner dispatcher panicked",
      .drain_failed_sessions = true,
  };
}

class ClientStreamingIdentity : public test::ClientStreamingFixture {
 protected:
  static std::shared_ptr<strave::StreamingClient> build() {
    const config::DirectConfig c = config();
    auto built = strave::StreamingClientBuilder::from_config(test::client_credentials(), c.streaming, c.reconnect)
                     .build();
    if (!built) throw std::runtime_error("streaming build failed");
    return std::move(*built);
  }

  static void publish(const std::shared_ptr<StreamingState>& state, std::shared_ptr<strave::StreamingClient> session,
                      DispatcherBody body) {
    StreamingState::SessionLock lock = state->lock_session();
    auto published = publish_session_locked(state, lock, std::move(session), std::move(body), true, nullptr, {});
    ASSERT_TRUE(published.has_value()) << published.error();
  }
};

// A bounded stop of a dispatcher held in its body: the join goes to the
// owner's joiner, and the fault the body then ends with is logged under the
// owner's target and text and recorded as Failed.
TEST_F(ClientStreamingIdentity, TheDispatcherAndJoinerCarryTheOwnersNamesAndTheJoinLogsUnderThem) {
  for (const StreamingIdentity& identity : {StreamingIdentity{}, standalone_like()}) {
    SCOPED_TRACE(std::string(identity.joiner));
    auto state = StreamingState::create(identity);
    vlog::ScopedCapture capture(vlog::Level::Error);
    test::Gate gate;
    std::atomic<bool> in_body{false};
    std::string dispatcher_name;
    publish(state, build(),
            [&](const std::shared_ptr<ReadyLatch>& latch, std::shared_ptr<strave::StreamingClient>,
                std::shared_ptr<StreamingState>) {
              if (!latch->wait()) return;
              dispatcher_name = test::thread_name();
              in_body.store(true);
              gate.wait();
              throw std::runtime_error("body broke");
            });
    ASSERT_TRUE(test::eventually([&] { return in_body.load(); }));
    EXPECT_EQ(dispatcher_name, identity.dispatcher_kernel);

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      state->stop(/*detach_join=*/true);
      stopped.store(true);
    });
    const bool returned_while_held = test::eventually([&] { return stopped.load(); });
    if (!returned_while_held) gate.release();
    stopper.join();
    ASSERT_TRUE(returned_while_held);
    // The joiner names itself once it runs.
    EXPECT_TRUE(test::eventually([&] { return test::thread_names().contains(std::string(identity.joiner.substr(0, 15))); }));
    EXPECT_FALSE(state->await_drain(0ns));

    gate.release();
    EXPECT_TRUE(state->await_drain(test::kWatchdog));
    ASSERT_TRUE(test::eventually([&] { return state->failure_reason().has_value(); }));
    EXPECT_EQ(state->failure_reason(), "body broke");
    const auto logged = capture.events_with_target(identity.log_target);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, identity.dispatcher_panicked);
    const vlog::Value* reason = logged[0].field("reason");
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(std::get<std::string>(*reason), "body broke");
  }
}

// The test keeps a reference to the session, so its threads-joined flag
// stays false: a filed session holds await_drain back, an unfiled one not.
TEST_F(ClientStreamingIdentity, AwaitDrainWaitsForAFailedSessionOnlyWhenTheOwnerCountsThem) {
  for (const bool drain_failed : {false, true}) {
    SCOPED_TRACE(drain_failed);
    StreamingIdentity identity;
    identity.drain_failed_sessions = drain_failed;
    auto state = StreamingState::create(identity);
    std::shared_ptr<strave::StreamingClient> session = build();
    publish(state, session,
            [](const std::shared_ptr<ReadyLatch>& latch, std::shared_ptr<strave::StreamingClient>,
               std::shared_ptr<StreamingState> st) {
              if (latch->wait()) record_dispatcher_failed_if_current(*st, "failed here");
            });
    ASSERT_TRUE(test::eventually([&] { return state->failure_reason().has_value(); }));
    EXPECT_TRUE(state->slot_is_active());

    state->stop();
    EXPECT_FALSE(state->slot_is_active());
    EXPECT_EQ(state->await_drain(0ns), !drain_failed);
    session.reset();
    EXPECT_TRUE(state->await_drain(test::kWatchdog));
  }
}

}  // namespace
}  // namespace vantrel::client::client_streaming_identity_test
