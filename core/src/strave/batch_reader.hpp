#pragma once
// The pull side of a batch streaming session: a sink on the dispatcher
// thread turns data events into record batches (batch_schema.hpp) and hands
// them through a bounded queue to one consumer, which polls them.
//
// The dispatcher runs the sink (on_event, flush, finish, fail); any thread
// may poll or close the reader, also while another thread waits in a poll.
// The accumulator lock and the queue lock are never held together.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "arrow/batch.hpp"
#include "client/ready_latch.hpp"
#include "error.hpp"
#include "strave/batch_schema.hpp"
#include "strave/stream_error.hpp"
#include "strave/events.hpp"
#include "util/abort_flag.hpp"
#include "util/fork.hpp"

namespace vantrel::client {
class Client;
}

namespace vantrel::strave::batch_reader {

inline constexpr std::size_t kMaxBatchSize = 1048576;
inline constexpr std::size_t kMaxQueueCapacity = 4096;

// What the sink does when the consumer falls behind.
struct Backpressure {
  enum class Mode : std::uint8_t { Block, DropOldest };
  Mode mode = Mode::Block;
  std::size_t capacity = 4;  // DropOldest's queue capacity

  static Backpressure block() { return {Mode::Block, 4}; }
  static Backpressure drop_oldest(std::size_t capacity = 4) { return {Mode::DropOldest, capacity}; }
};

// Wakes a consumer parked in an asynchronous poll; called once per wake-up,
// outside every lock.
using Waker = std::function<void()>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Queue {
  std::optional<StreamError> error;  // at most one waits for the consumer
  std::deque<arrow::RecordBatch> batches;
  std::size_t capacity = 4;
  Waker waker;
  bool finished = false;
};

// Shared by the sink and the reader.
struct Shared {
  explicit Shared(std::size_t queue_capacity);

  std::mutex mutex;  // guards queue
  Queue queue;
  std::condition_variable cond;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> closed{false};
  // A forked child's copy is fed by a dispatcher of the parent's, which the
  // child does not have; a thread of the parent may have held the lock.
  const util::fork::Generation born = util::fork::generation();

  // Marks the reader closed and wakes every waiter: a producer blocked for
  // room discards its batch, a consumer sees the end once the queue is empty.
  // Also the session teardown's callback for the batch form.
  void close_and_wake();
  // Stores `error` unless one already waits, optionally marks the producer
  // finished, and wakes everyone.
  void post_error(StreamError error, bool finish);
  void mark_finished();

 private:
  // Notifies every waiter and wakes the taken waker, with no lock held.
  void wake(Waker taken);
};

// The queue capacity a back-pressure setting makes: DropOldest's, or 4 under
// Block, within 1..4096.
std::size_t queue_capacity_for(const Backpressure& backpressure) noexcept;
// A batch size within 1..1048576.
std::size_t clamp_batch_size(std::size_t batch_size) noexcept;

class BatchSink {
 public:
  BatchSink(std::shared_ptr<Shared> shared, std::size_t batch_size, std::chrono::nanoseconds linger,
            Backpressure backpressure, Clock clock = default_clock());

  // One delivered event: a data event becomes a row; a full batch is flushed.
  void on_event(const events::StreamEvent& event);

  // One drained run of events: `pass()` hands each to on_run_event, with the
  // accumulator lock taken once for the whole run (let go only while a full
  // batch goes to the queue, which may wait for room).
  template <class Pass>
  void run(Pass& pass) {
    std::unique_lock lock(accum_->mutex);
    struct InRun {
      std::unique_lock<std::mutex>*& slot;
      ~InRun() { slot = nullptr; }
    } in_run{run_lock_};
    run_lock_ = &lock;
    pass();
  }
  // on_event inside run(): the lock is already held. A row that neither
  // opens a batch (which reads the clock) nor fills one only appends: that
  // road, every event's but two a batch, is inline in the drain's loop.
  void on_run_event(const events::StreamEvent& event) {
    const std::size_t rows = accum_->builder.rows();
    if (run_lock_ != nullptr && rows - 1 < batch_size_ - 2) [[likely]] {
      if (const events::StreamData* data = event.data()) accum_->builder.append_data(*data);
      return;
    }
    on_run_event_at_edge(event);
  }
  // The partial batch goes out once `linger` has passed since its first row.
  // Runs after every drain step, also one that delivered nothing.
  void flush_if_lingered();
  void flush();
  // The producer's end, exactly one of these: rows already received are
  // flushed first.
  void finish();
  void fail(StreamError error);

  // One drain step of the dispatcher loop: absent ("stop") at once when the
  // reader is closed; otherwise `drain()` (which hands each event to
  // on_event), then the linger check, then the drain's outcome, or absent
  // when the reader closed meanwhile. The linger check runs after every step,
  // so a quiet stream still flushes its partial batch.
  template <class Drain>
  auto scope_drain(Drain&& drain) -> std::optional<decltype(drain())> {
    if (closed()) return std::nullopt;
    auto outcome = drain();
    flush_if_lingered();
    if (closed()) return std::nullopt;
    return outcome;
  }

  bool closed() const noexcept { return shared_->closed.load(std::memory_order_acquire); }
  static Clock default_clock();

 private:
  struct Accum {
    std::mutex mutex;
    batch_schema::StreamBatchBuilder builder;
    std::optional<std::chrono::steady_clock::time_point> first_row_at;
    explicit Accum(std::size_t capacity)
        : builder(batch_schema::StreamBatchBuilder::with_capacity_and_schema(capacity)) {}
  };

  std::shared_ptr<Shared> shared_;
  std::size_t batch_size_;
  std::chrono::nanoseconds linger_;
  Backpressure backpressure_;
  Clock clock_;
  std::shared_ptr<Accum> accum_;
  std::unique_lock<std::mutex>* run_lock_ = nullptr;  // the running run()'s

  // on_run_event for the first and the last row of a batch, or outside a run.
  void on_run_event_at_edge(const events::StreamEvent& event);
  // Appends under the accumulator lock; a full batch comes back to be queued.
  std::optional<std::expected<std::optional<arrow::RecordBatch>, std::string>> append_locked(
      const events::StreamData& data);
  // Queues a finished batch (or posts its failure), no accumulator lock held.
  void push(std::expected<std::optional<arrow::RecordBatch>, std::string> finished);
};

struct EndOfStream {};
struct Pending {};
using Poll = std::variant<arrow::RecordBatch, StreamError, EndOfStream, Pending>;

class RecordBatchStream {
 public:
  // `teardown` runs once, at the first close: it stops the session the
  // reader belongs to (and no newer one).
  RecordBatchStream(std::shared_ptr<Shared> shared, std::function<void()> teardown);
  RecordBatchStream(RecordBatchStream&&) noexcept;
  RecordBatchStream& operator=(RecordBatchStream&&) = delete;
  RecordBatchStream(const RecordBatchStream&) = delete;
  ~RecordBatchStream();

  // One poll that never waits: the oldest batch, then a waiting error (once),
  // then the end once the producer finished or the reader closed; otherwise
  // Pending, after storing `waker` for the next change. In a forked child of
  // the process that made the reader, the fork error, without a wait.
  Poll poll_next_batch(const Waker& waker);
  // Waits up to `timeout` for something other than Pending.
  Poll wait_next_batch(std::chrono::nanoseconds timeout);

  // True in a forked child of the process that made the reader: its queue
  // is fed by a dispatcher of the parent's, and a thread of the parent may
  // have held any lock of the reader's, or of its owner's, at the fork.
  bool inherited() const noexcept { return util::fork::inherited(shared_->born); }
  // What an inherited reader's pulls fail with.
  static StreamError fork_error();

  // Safe from any thread, also during another thread's poll or wait.
  void close_shared();
  // The same, once per handle; dropping the handle calls it.
  void close();
  std::uint64_t dropped() const noexcept { return shared_->dropped.load(std::memory_order_relaxed); }
  const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::once_flag> teardown_once_;
  std::function<void()> teardown_;
  bool closed_ = false;
};

// Opens a batch reader on a unified client: its session starts with a
// batch dispatcher and ends when the reader closes (unless a newer session
// replaced it by then).
class BatchReaderBuilder {
 public:
  explicit BatchReaderBuilder(client::Client& client) noexcept : client_(&client) {}

  // Rows per batch, within 1..1048576 (default 65536).
  BatchReaderBuilder& batch_size(std::size_t rows) noexcept {
    batch_size_ = clamp_batch_size(rows);
    return *this;
  }
  // How long a partial batch may wait for more rows (default 50 ms).
  BatchReaderBuilder& linger(std::chrono::nanoseconds linger) noexcept {
    linger_ = linger;
    return *this;
  }
  BatchReaderBuilder& backpressure(Backpressure backpressure) noexcept {
    backpressure_ = backpressure;
    return *this;
  }
  // Lets `abort` end the start's connect and login (as the client's start).
  BatchReaderBuilder& abort_on(util::AbortFlag abort) noexcept {
    abort_ = abort;
    return *this;
  }
  // The reader's delivery held for the caller to open after a last look of
  // its own (see Client::start_streaming_batches).
  BatchReaderBuilder& hold_delivery(client::HeldDelivery* hold) noexcept {
    hold_ = hold;
    return *this;
  }

  // Starts the session (blocking through connect and login); fails as the
  // client's start does, e.g. while streaming is already started.
  std::expected<RecordBatchStream, error::Error> build();

 private:
  client::Client* client_;
  std::size_t batch_size_ = 65536;
  std::chrono::nanoseconds linger_ = std::chrono::milliseconds(50);
  Backpressure backpressure_ = Backpressure::block();
  util::AbortFlag abort_;
  client::HeldDelivery* hold_ = nullptr;
};

}  // namespace vantrel::strave::batch_reader
