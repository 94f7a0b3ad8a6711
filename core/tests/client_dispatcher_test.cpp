// The dispatcher of the unified client and the stream surface, against the
// fake streaming service over pinned TLS: delivery on the dispatcher
// thread, handler and machinery panics, an I/O thread that ends by a
// panic, the wait for retired drains, and what the surface reports with and
// without a live session.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "client/dispatcher.hpp"
#include "client/stream_surface.hpp"
#include "observability/log.hpp"
#include "strave/batch_reader.hpp"
#include "support/client_streaming_fixture.hpp"
#include "support/fit_row.hpp"

namespace vantrel::client::client_dispatcher_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using strave::events::StreamEvent;
using test::fit_row_hex;
using test::outcome_text;
namespace vlog = observability::log;

constexpr const char* kAlready = "ConnectionRefused: streaming already started";

std::optional<std::string> failed_reason(StreamingState& state) {
  auto lock = state.lock_session();
  if (const auto* f = std::get_if<lifecycle::Failed>(&state.session_locked(lock))) return f->reason;
  return std::nullopt;
}

std::size_t count_messages(const vlog::ScopedCapture& capture, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : capture.events_with_target(kClientLogTarget)) n += e.message == message ? 1 : 0;
  return n;
}

TEST(ClientPanicReason, TextPayloadsAreKeptAndAnythingElseIsNamed) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"C string", [] { throw "static text"; }, "static text"},
      {"std::string", [] { throw std::string("owned text"); }, "owned text"},
      {"std::exception", [] { throw std::runtime_error("what it said"); }, "what it said"},
      {"int", [] { throw 42; }, "dispatcher panicked with non-string payload"},
      {"null C string", [] { throw static_cast<const char*>(nullptr); },
       "dispatcher panicked with non-string payload"},
  };
  for (const auto& c : cases) {
    std::exception_ptr payload;
    try {
      c.raise();
    } catch (...) {
      payload = std::current_exception();
    }
    EXPECT_EQ(panic_reason(payload), c.reason) << c.name;
  }
  EXPECT_EQ(panic_reason(nullptr), "dispatcher panicked with non-string payload");
}

class ClientDispatcher : public test::ClientStreamingFixture {};

TEST_F(ClientDispatcher, EventsReachTheHandlerOnTheDispatcherThreadInOrder) {
  auto client = connect();
  StreamSurface surface(*client);
  EXPECT_EQ(surface.ring_capacity(), 0u);
  EXPECT_EQ(surface.last_connected_addr(), std::nullopt);
  EXPECT_EQ(surface.millis_since_last_event(), std::nullopt);
  EXPECT_EQ(surface.last_event_received_at_unix_nanos(), 0);
  EXPECT_FALSE(surface.is_authenticated());

  test::Seen seen;
  std::atomic<int> on_dispatcher{0};
  std::atomic<int> elsewhere{0};
  std::atomic<int> passes{0};
  std::atomic<int> outside_pass{0};
  std::atomic<bool> in_pass{false};
  std::string name_inside;
  std::mutex name_mutex;
  ASSERT_EQ(outcome_text(client->start_streaming_scoped(
                [&](const StreamEvent& e) {
                  (surface.current_thread_is_dispatcher() ? on_dispatcher : elsewhere).fetch_add(1);
                  if (!in_pass.load()) outside_pass.fetch_add(1);
                  {
                    std::lock_guard lock(name_mutex);
                    name_inside = test::thread_name();
                  }
                  // Last: the test reads the counts once it has seen the events.
                  seen.add(e);
                },
                [&](strave::ring::DrainPass& pass) {
                  passes.fetch_add(1);
                  in_pass.store(true);
                  pass();
                  in_pass.store(false);
                })),
            "<success>");
  test::push_pings(*strave_, 5);
  ASSERT_TRUE(test::eventually([&] { return seen.count("Ping") == 5; }));
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.names,
              (std::vector<std::string>{"LoginSuccess", "Ping", "Ping", "Ping", "Ping", "Ping"}));
  }
  EXPECT_EQ(on_dispatcher.load(), static_cast<int>(seen.size()));
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_EQ(outside_pass.load(), 0);
  EXPECT_GE(passes.load(), 1);
  EXPECT_LE(passes.load(), static_cast<int>(seen.size()));
  {
    std::lock_guard lock(name_mutex);
    EXPECT_EQ(name_inside, "vantrel-strave-");
  }
  EXPECT_FALSE(surface.current_thread_is_dispatcher());

  EXPECT_TRUE(surface.is_streaming());
  EXPECT_TRUE(surface.is_authenticated());
  EXPECT_EQ(surface.ring_capacity(), 1024u);
  EXPECT_EQ(surface.last_connected_addr(), "127.0.0.1:" + std::to_string(strave_->port("good")));
  EXPECT_NE(surface.millis_since_last_event(), std::nullopt);
  EXPECT_GT(surface.last_event_received_at_unix_nanos(), 0);
  EXPECT_EQ(surface.dropped_event_count(), 0u);
  EXPECT_EQ(surface.panic_count(), 0u);

  surface.stop_streaming();
  EXPECT_FALSE(surface.is_streaming());
  EXPECT_FALSE(surface.is_authenticated());
  EXPECT_EQ(surface.ring_capacity(), 0u);
  EXPECT_EQ(surface.ring_occupancy(), 0u);
  EXPECT_EQ(surface.last_connected_addr(), std::nullopt);
  EXPECT_FALSE(surface.current_thread_is_dispatcher());
  EXPECT_TRUE(surface.await_drain(20s));
}

TEST_F(ClientDispatcher, AHandlerThatThrowsOnEveryEventIsCountedAndTheCountOutlivesTheSession) {
  auto client = connect();
  StreamSurface surface(*client);
  test::Seen seen;
  ASSERT_EQ(outcome_text(client->start_streaming_scoped([&](const StreamEvent& e) {
              seen.add(e);
              throw std::runtime_error("handler fault");
            })),
            "<success>");
  test::push_pings(*strave_, 20);
  ASSERT_TRUE(test::eventually([&] { return seen.count("Ping") == 20; }));
  // Every delivered event was counted; delivery went on after each.
  EXPECT_TRUE(test::eventually([&] { return surface.panic_count() == seen.size(); }))
      << surface.panic_count() << " panics for " << seen.size() << " events";
  EXPECT_TRUE(surface.is_streaming());
  // A panic reported from outside (a Python callback) adds to the same count.
  surface.record_panic();
  const std::uint64_t before_stop = surface.panic_count();
  EXPECT_EQ(before_stop, seen.size() + 1);

  surface.stop_streaming();
  EXPECT_GE(surface.panic_count(), before_stop);
  EXPECT_EQ(client->streaming_state()->accumulated_panics(), surface.panic_count());
  // Without a live session an outside report has nowhere to go.
  surface.record_panic();
  EXPECT_EQ(client->streaming_state()->accumulated_panics(), surface.panic_count());
  EXPECT_FALSE(failed_reason(*client->streaming_state()).has_value());

  // A new session starts from the accumulated count.
  ASSERT_EQ(outcome_text(client->start_streaming_scoped([](const StreamEvent&) {})), "<success>");
  EXPECT_GE(surface.panic_count(), before_stop);
}

TEST_F(ClientDispatcher, APanicInTheDrainMachineryFailsTheSessionAndTheThreadEndsNormally) {
  auto client = connect();
  StreamSurface surface(*client);
  vlog::ScopedCapture capture(vlog::Level::Warn);
  std::atomic<int> handled{0};
  ASSERT_EQ(outcome_text(client->start_streaming_scoped([&](const StreamEvent&) { handled.fetch_add(1); },
                                                        [](strave::ring::DrainPass&) -> void {
                                                          throw std::runtime_error("scope broke");
                                                        })),
            "<success>");
  ASSERT_TRUE(test::eventually([&] { return failed_reason(*client->streaming_state()).has_value(); }));
  EXPECT_EQ(failed_reason(*client->streaming_state()), "scope broke");
  EXPECT_EQ(handled.load(), 0);
  EXPECT_FALSE(surface.is_streaming());
  EXPECT_FALSE(surface.is_authenticated());
  EXPECT_TRUE(client->streaming_state()->slot_is_active());
  EXPECT_TRUE(test::eventually([&] { return count_messages(capture, kDispatcherPanicLog) == 1; }));
  EXPECT_EQ(outcome_text(client->start_streaming_scoped([](const StreamEvent&) {})), kAlready);

  // The teardown clears the record; the body's net left nothing for it to log.
  client->stop_streaming();
  EXPECT_FALSE(failed_reason(*client->streaming_state()).has_value());
  EXPECT_EQ(count_messages(capture, "vantrel-strave-dispatcher panicked; session marked as failed"), 0u);
  ASSERT_EQ(outcome_text(client->start_streaming_scoped([](const StreamEvent&) {})), "<success>");
  EXPECT_TRUE(surface.is_streaming());
}

// A sleep that throws on the I/O thread once armed: the reconnect delay after
// a lost connection unwinds the I/O loop.
struct ArmedSleep {
  std::shared_ptr<std::atomic<bool>> armed = std::make_shared<std::atomic<bool>>(false);
  strave::io_loop::Sleep sleep() const {
    return [armed = armed](std::chrono::nanoseconds d) {
      if (armed->load() && test::thread_name() == "strave-io") throw std::runtime_error("io fault");
      std::this_thread::sleep_for(d);
    };
  }
};

TEST_F(ClientDispatcher, AnIoThreadPanicFailsTheSessionUntilAStop) {
  auto client = connect();
  StreamSurface surface(*client);
  ArmedSleep fault;
  strave::SessionSeams seams;
  seams.io.sleep = fault.sleep();
  client->set_streaming_seams(seams);
  test::Seen seen;
  ASSERT_EQ(outcome_text(client->start_streaming_scoped([&](const StreamEvent& e) { seen.add(e); })), "<success>");
  ASSERT_TRUE(test::eventually([&] { return seen.count("LoginSuccess") == 1; }));
  fault.armed->store(true);
  strave_->close_all("abort");

  ASSERT_TRUE(test::eventually([&] { return failed_reason(*client->streaming_state()).has_value(); }));
  EXPECT_EQ(failed_reason(*client->streaming_state()), "strave io thread terminated abnormally");
  EXPECT_FALSE(surface.is_streaming());
  EXPECT_FALSE(surface.is_authenticated());
  EXPECT_FALSE(client->is_streaming());
  // The failed session stays in the slot until a stop.
  EXPECT_TRUE(client->streaming_state()->slot_is_active());
  EXPECT_EQ(surface.ring_capacity(), 1024u);
  EXPECT_EQ(outcome_text(client->start_streaming_scoped([](const StreamEvent&) {})), kAlready);

  surface.stop_streaming();
  EXPECT_FALSE(failed_reason(*client->streaming_state()).has_value());
  EXPECT_FALSE(client->streaming_state()->slot_is_active());
  fault.armed->store(false);
  ASSERT_EQ(outcome_text(client->start_streaming_scoped([](const StreamEvent&) {})), "<success>");
  EXPECT_TRUE(surface.is_streaming());
  EXPECT_TRUE(surface.is_authenticated());
}

TEST_F(ClientDispatcher, AwaitDrainWaitsForADispatcherBlockedInItsHandler) {
  auto client = connect();
  StreamSurface surface(*client);
  EXPECT_TRUE(surface.await_drain(0ns));
  EXPECT_TRUE(surface.await_drain(std::chrono::nanoseconds::max()));

  test::Gate gate;
  std::atomic<bool> in_handler{false};
  ASSERT_EQ(outcome_text(client->start_streaming_scoped([&](const StreamEvent&) {
              in_handler.store(true);
              gate.wait();
            })),
            "<success>");
  ASSERT_TRUE(test::eventually([&] { return in_handler.load(); }));
  const std::uint64_t generation = client->streaming_state()->generation();
  // The stop waits for the dispatcher (250 ms, then a join without a limit).
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    client->stop_streaming();
    stopped.store(true);
  });
  ASSERT_TRUE(test::eventually([&] { return client->streaming_state()->generation() != generation; }));
  EXPECT_FALSE(surface.await_drain(30ms));
  EXPECT_FALSE(surface.await_drain(0ns));
  EXPECT_FALSE(stopped.load());
  gate.release();
  EXPECT_TRUE(surface.await_drain(20s));
  stopper.join();
  EXPECT_TRUE(stopped.load());
}

// Close, unlike stop_streaming, does not wait for a handler that does not
// return: after its grace the join goes to a thread of its own, and the drain
// barrier tells when that thread is done. The close returning while the
// handler is still held is the proof (a joining close would never return
// before the gate opens).
TEST_F(ClientDispatcher, CloseLeavesTheJoinOfABlockedHandlerToAThreadOfItsOwn) {
  auto client = connect();
  StreamSurface surface(*client);
  test::Gate gate;
  std::atomic<bool> in_handler{false};
  std::atomic<int> panics_seen{0};
  ASSERT_EQ(outcome_text(client->start_streaming_scoped([&](const StreamEvent&) {
              if (in_handler.exchange(true)) return;
              gate.wait();
              panics_seen.fetch_add(1);
              throw std::runtime_error("after the close");
            })),
            "<success>");
  ASSERT_TRUE(test::eventually([&] { return in_handler.load(); }));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    client->close();
    closed.store(true);
  });
  const bool returned_while_held = test::eventually([&] { return closed.load(); });
  if (!returned_while_held) gate.release();  // let a joining close finish, and fail
  closer.join();
  ASSERT_TRUE(returned_while_held);
  EXPECT_FALSE(client->is_streaming());
  EXPECT_FALSE(surface.await_drain(0ns));
  gate.release();
  EXPECT_TRUE(surface.await_drain(20s));
  // The handler's fault, raised after the close returned, is still counted.
  EXPECT_EQ(panics_seen.load(), 1);
  EXPECT_EQ(surface.panic_count(), 1u);
}

TEST_F(ClientDispatcher, CurrentThreadIsDispatcherOnlyInsideTheHandlerOfTheLiveSession) {
  auto client = connect();
  StreamSurface surface(*client);
  std::atomic<int> inside_true{0};
  std::atomic<int> inside_false{0};
  std::atomic<bool> other_thread_saw{true};
  ASSERT_EQ(outcome_text(client->start_streaming_scoped([&](const StreamEvent&) {
              (surface.current_thread_is_dispatcher() ? inside_true : inside_false).fetch_add(1);
            })),
            "<success>");
  test::push_pings(*strave_, 2);
  ASSERT_TRUE(test::eventually([&] { return inside_true.load() >= 3; }));
  EXPECT_EQ(inside_false.load(), 0);
  EXPECT_FALSE(surface.current_thread_is_dispatcher());
  std::thread([&] { other_thread_saw.store(surface.current_thread_is_dispatcher()); }).join();
  EXPECT_FALSE(other_thread_saw.load());
  surface.stop_streaming();
  EXPECT_FALSE(surface.current_thread_is_dispatcher());
}

// --- the batch form -------------------------------------------------------------

// SPY assigned id 7, then `n` trades of it: `n` data events. The first row
// is whole; each later one moves the time on by 1 ms (a delta row).
void push_trades(test::FakeStrave& fake, int n) {
  json steps = json::array({{{"op", "contract"}, {"id", 7}, {"record", "060353505900"}}});
  for (int i = 0; i < n; ++i) {
    const std::string row = i == 0 ? fit_row_hex({7, 34200001, 99, 300, 12, 15025, 4, 8, 20261218}) : fit_row_hex({7, 1});
    steps.push_back({{"op", "frame"}, {"code", 22}, {"hex", row}});
  }
  fake.push(steps);
}

// Pulls until `rows` rows came or something else than a batch does; the
// sizes of the batches seen.
std::vector<std::int64_t> pull_rows(strave::batch_reader::RecordBatchStream& stream, std::int64_t rows) {
  std::vector<std::int64_t> sizes;
  std::int64_t total = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (total < rows && std::chrono::steady_clock::now() < until) {
    auto polled = stream.wait_next_batch(100ms);
    if (std::holds_alternative<strave::batch_reader::Pending>(polled)) continue;
    const auto* batch = std::get_if<arrow::RecordBatch>(&polled);
    if (batch == nullptr) break;
    sizes.push_back(batch->num_rows());
    total += batch->num_rows();
  }
  return sizes;
}

std::string poll_kind(const strave::batch_reader::Poll& p) {
  if (std::holds_alternative<arrow::RecordBatch>(p)) return "batch";
  if (const auto* e = std::get_if<strave::StreamError>(&p)) return "error: " + e->message;
  if (std::holds_alternative<strave::batch_reader::EndOfStream>(p)) return "end";
  return "pending";
}

TEST_F(ClientDispatcher, ABatchReaderGetsTheRowsInBatchesAndItsCloseStopsItsSession) {
  auto client = connect();
  auto built = strave::batch_reader::BatchReaderBuilder(*client).batch_size(3).linger(20ms).build();
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  auto& stream = *built;
  EXPECT_TRUE(client->is_streaming());
  // One session at a time, whatever its form.
  EXPECT_EQ(outcome_text(client->start_streaming_scoped([](const StreamEvent&) {})), kAlready);
  auto second = strave::batch_reader::BatchReaderBuilder(*client).build();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(outcome_text(std::unexpected(second.error())), kAlready);

  push_trades(*strave_, 7);
  const auto sizes = pull_rows(stream, 7);
  std::int64_t total = 0;
  for (auto n : sizes) {
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 3);
    total += n;
  }
  EXPECT_EQ(total, 7);
  // The last row went out with the linger, not with a full batch.
  EXPECT_GE(sizes.size(), 3u);

  stream.close();
  EXPECT_FALSE(client->is_streaming());
  EXPECT_TRUE(client->streaming_state()->slot_is_stopped());
  EXPECT_EQ(poll_kind(stream.wait_next_batch(5s)), "end");
  // Batch sessions are not tracked by the drain wait.
  EXPECT_TRUE(StreamSurface(*client).await_drain(0ns));
}

TEST_F(ClientDispatcher, AReaderOfAnOlderSessionLeavesTheNewOneRunning) {
  auto client = connect();
  auto built = strave::batch_reader::BatchReaderBuilder(*client).build();
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  client->stop_streaming();
  ASSERT_EQ(outcome_text(client->start_streaming_scoped([](const StreamEvent&) {})), "<success>");
  built->close();
  EXPECT_TRUE(client->is_streaming());
  EXPECT_EQ(poll_kind(built->wait_next_batch(5s)), "end");
}

TEST_F(ClientDispatcher, AnIoThreadPanicReachesTheBatchReaderAsADispatcherFailure) {
  auto client = connect();
  ArmedSleep fault;
  strave::SessionSeams seams;
  seams.io.sleep = fault.sleep();
  client->set_streaming_seams(seams);
  auto built = strave::batch_reader::BatchReaderBuilder(*client).batch_size(1).build();
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  push_trades(*strave_, 1);
  ASSERT_EQ(pull_rows(*built, 1), std::vector<std::int64_t>{1});
  fault.armed->store(true);
  strave_->close_all("abort");
  strave::batch_reader::Poll polled = strave::batch_reader::Pending{};
  ASSERT_TRUE(test::eventually([&] {
    polled = built->wait_next_batch(100ms);
    return !std::holds_alternative<strave::batch_reader::Pending>(polled);
  }));
  ASSERT_TRUE(std::holds_alternative<strave::StreamError>(polled)) << poll_kind(polled);
  EXPECT_EQ(std::get<strave::StreamError>(polled).kind, strave::StreamError::Kind::DispatcherFailed);
  EXPECT_EQ(poll_kind(polled), "error: strave io thread terminated abnormally");
  EXPECT_TRUE(test::eventually([&] { return failed_reason(*client->streaming_state()).has_value(); }));
  EXPECT_FALSE(client->is_streaming());
  EXPECT_EQ(poll_kind(built->wait_next_batch(5s)), "end");
  built->close();
  EXPECT_FALSE(failed_reason(*client->streaming_state()).has_value());
}

}  // namespace
}  // namespace vantrel::client::client_dispatcher_test
