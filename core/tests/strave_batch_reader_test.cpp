#include "strave/batch_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace strave_batch_reader_test {

namespace {

using namespace std::chrono_literals;
namespace br = vantrel::strave::batch_reader;
using vantrel::strave::StreamError;
using vantrel::strave::events::StreamControl;
using vantrel::strave::events::StreamData;
using vantrel::strave::events::StreamEvent;
using vantrel::strave::protocol::contract::Contract;

StreamEvent quote(std::int32_t ms) {
  auto c = std::make_shared<const Contract>(Contract::stock("AAPL"));
  return StreamEvent{StreamData{StreamData::Quote{ms, 1, 1, 1.0, 1, 1, 1, 1.0, 1, 20240102, 1, c}}};
}
StreamEvent control() { return StreamEvent{StreamControl{StreamControl::MarketOpen{}}}; }

struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  br::Clock fn() {
    return [this] { return now; };
  }
};

// What a poll gave: a batch's first ms_of_day and row count, an error text,
// the end or pending.
std::string describe(br::Poll p) {
  if (auto* b = std::get_if<vantrel::arrow::RecordBatch>(&p)) {
    return "batch " + std::to_string(b->columns()[6].int32_at(0)) + "x" + std::to_string(b->num_rows());
  }
  if (auto* e = std::get_if<StreamError>(&p)) return "error " + e->message;
  if (std::holds_alternative<br::EndOfStream>(p)) return "end";
  return "pending";
}

std::vector<std::string> drain(br::RecordBatchStream& reader) {
  std::vector<std::string> out;
  for (;;) {
    std::string d = describe(reader.poll_next_batch(nullptr));
    out.push_back(d);
    if (d == "end" || d == "pending") return out;
  }
}

TEST(StraveBatchReader, FullBatchesGoAtOnceAndAPartialOneAfterTheLinger) {
  FakeClock clock;
  auto shared = std::make_shared<br::Shared>(4);
  br::BatchSink sink(shared, 2, 50ms, br::Backpressure::block(), clock.fn());
  br::RecordBatchStream reader(shared, nullptr);
  sink.on_event(quote(1));
  sink.on_event(quote(2));
  sink.on_event(quote(3));
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"batch 1x2", "pending"}));
  clock.now += 49ms;
  sink.flush_if_lingered();
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"pending"}));
  clock.now += 1ms;
  sink.flush_if_lingered();
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"batch 3x1", "pending"}));
  sink.finish();
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"end"}));
}

// A drained run takes the sink's lock once; a batch that fills inside the
// run goes to the queue at once and the rows after it start the next, as
// when the events come one by one.
TEST(StraveBatchReader, ARunOfEventsFillsBatchesAsSingleEventsDo) {
  FakeClock clock;
  auto shared = std::make_shared<br::Shared>(4);
  br::BatchSink sink(shared, 2, 50ms, br::Backpressure::block(), clock.fn());
  br::RecordBatchStream reader(shared, nullptr);
  auto pass = [&] {
    sink.on_run_event(quote(1));
    sink.on_run_event(control());
    for (int i = 2; i <= 5; ++i) sink.on_run_event(quote(i));
  };
  sink.run(pass);
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"batch 1x2", "batch 3x2", "pending"}));
  clock.now += 50ms;
  sink.flush_if_lingered();
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"batch 5x1", "pending"}));
}

TEST(StraveBatchReader, ControlEventsMakeNoRows) {
  FakeClock clock;
  auto shared = std::make_shared<br::Shared>(4);
  br::BatchSink sink(shared, 1, 0ms, br::Backpressure::block(), clock.fn());
  br::RecordBatchStream reader(shared, nullptr);
  for (int i = 0; i < 5; ++i) sink.on_event(control());
  sink.flush_if_lingered();
  sink.finish();
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"end"}));
}

TEST(StraveBatchReader, SizesAndCapacitiesAreClamped) {
  struct Case {
    std::size_t given;
    std::size_t batch;
    std::size_t queue;
  };
  for (const auto& c : std::vector<Case>{{0, 1, 1}, {2000000, 1048576, 4096}, {7, 7, 7}}) {
    EXPECT_EQ(br::clamp_batch_size(c.given), c.batch);
    EXPECT_EQ(br::queue_capacity_for(br::Backpressure::drop_oldest(c.given)), c.queue);
  }
  EXPECT_EQ(br::queue_capacity_for(br::Backpressure::block()), 4u);
  EXPECT_EQ(br::Shared(0).queue.capacity, 1u);
}

TEST(StraveBatchReader, DropOldestKeepsTheNewestAndCountsTheRest) {
  FakeClock clock;
  auto shared = std::make_shared<br::Shared>(1);
  br::BatchSink sink(shared, 1, 0ms, br::Backpressure::drop_oldest(1), clock.fn());
  br::RecordBatchStream reader(shared, nullptr);
  for (int i = 1; i <= 5; ++i) sink.on_event(quote(i));
  EXPECT_EQ(reader.dropped(), 4u);
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"batch 5x1", "pending"}));
}

TEST(StraveBatchReader, BlockWaitsForRoomAndAClosedReaderReleasesIt) {
  auto shared = std::make_shared<br::Shared>(1);
  br::BatchSink sink(shared, 1, 0ms, br::Backpressure::block());
  br::RecordBatchStream reader(shared, nullptr);
  sink.on_event(quote(1));
  std::atomic<bool> second_queued{false};
  std::thread producer([&] {
    sink.on_event(quote(2));  // waits: the queue holds one batch
    second_queued = true;
    sink.on_event(quote(3));  // waits again, until the reader closes
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second_queued.load());
  EXPECT_EQ(describe(reader.poll_next_batch(nullptr)), "batch 1x1");  // makes room
  for (int i = 0; i < 2000 && !second_queued; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(second_queued.load());
  reader.close();
  producer.join();
  EXPECT_EQ(reader.dropped(), 0u);
  // Queued batches stay readable after the close; the third was discarded.
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"batch 2x1", "end"}));
}

TEST(StraveBatchReader, AFailureComesAfterTheRowsAndOnlyOnce) {
  FakeClock clock;
  auto shared = std::make_shared<br::Shared>(4);
  br::BatchSink sink(shared, 2, 1h, br::Backpressure::block(), clock.fn());
  br::RecordBatchStream reader(shared, nullptr);
  for (int i = 1; i <= 3; ++i) sink.on_event(quote(i));
  sink.fail(StreamError{StreamError::Kind::Disconnected, "strave session ended and will not reconnect"});
  // A later error does not replace the waiting one.
  shared->post_error(StreamError{StreamError::Kind::ProtocolError, "later"}, true);
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"batch 1x2", "batch 3x1",
                                                     "error strave session ended and will not reconnect", "end"}));
}

TEST(StraveBatchReader, ClosingWakesAPendingPollAndTearsDownOnce) {
  auto shared = std::make_shared<br::Shared>(4);
  int teardowns = 0;
  int wakes = 0;
  {
    br::RecordBatchStream reader(shared, [&] { ++teardowns; });
    EXPECT_EQ(describe(reader.poll_next_batch([&] { ++wakes; })), "pending");
    reader.close_shared();
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(describe(reader.poll_next_batch(nullptr)), "end");
    reader.close_shared();
    reader.close();
    reader.close();
  }
  EXPECT_EQ(teardowns, 1);
  EXPECT_EQ(wakes, 1) << "a taken waker is woken once";
}

TEST(StraveBatchReader, ABlockingWaitEndsWithTheNextBatchOrTheClose) {
  auto shared = std::make_shared<br::Shared>(4);
  br::BatchSink sink(shared, 1, 0ms, br::Backpressure::block());
  br::RecordBatchStream reader(shared, nullptr);
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    sink.on_event(quote(9));
  });
  EXPECT_EQ(describe(reader.wait_next_batch(10s)), "batch 9x1");
  producer.join();
  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    reader.close_shared();
  });
  EXPECT_EQ(describe(reader.wait_next_batch(10s)), "end");
  closer.join();
}

}  // namespace

}  // namespace strave_batch_reader_test
