#include "strave/batch_reader.hpp"

#include "client/client.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::strave::batch_reader {

Shared::Shared(std::size_t queue_capacity) { queue.capacity = std::clamp<std::size_t>(queue_capacity, 1, kMaxQueueCapacity); }

void Shared::wake(Waker taken) {
  cond.notify_all();
  if (taken) taken();
}

void Shared::close_and_wake() {
  Waker taken;
  {
    std::lock_guard lock(mutex);
    closed.store(true, std::memory_order_release);
    taken = std::exchange(queue.waker, nullptr);
  }
  wake(std::move(taken));
}

void Shared::post_error(StreamError error, bool finish) {
  Waker taken;
  {
    std::lock_guard lock(mutex);
    if (!queue.error) queue.error = std::move(error);
    if (finish) queue.finished = true;
    taken = std::exchange(queue.waker, nullptr);
  }
  wake(std::move(taken));
}

void Shared::mark_finished() {
  Waker taken;
  {
    std::lock_guard lock(mutex);
    queue.finished = true;
    taken = std::exchange(queue.waker, nullptr);
  }
  wake(std::move(taken));
}

std::size_t queue_capacity_for(const Backpressure& backpressure) noexcept {
  const std::size_t wanted = backpressure.mode == Backpressure::Mode::DropOldest ? backpressure.capacity : 4;
  return std::clamp<std::size_t>(wanted, 1, kMaxQueueCapacity);
}

std::size_t clamp_batch_size(std::size_t batch_size) noexcept {
  return std::clamp<std::size_t>(batch_size, 1, kMaxBatchSize);
}

Clock BatchSink::default_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

BatchSink::BatchSink(std::shared_ptr<Shared> shared, std::size_t batch_size, std::chrono::nanoseconds linger,
                     Backpressure backpressure, Clock clock)
    : shared_(std::move(shared)),
      batch_size_(clamp_batch_size(batch_size)),
      linger_(linger),
      backpressure_(backpressure),
      clock_(std::move(clock)),
      accum_(std::make_shared<Accum>(batch_size_)) {}

std::optional<std::expected<std::optional<arrow::RecordBatch>, std::string>> BatchSink::append_locked(
    const events::StreamData& data) {
  if (accum_->builder.rows() == 0) accum_->first_row_at = clock_();
  accum_->builder.append_data(data);
  if (accum_->builder.rows() < batch_size_) return std::nullopt;
  auto finished = accum_->builder.finish();
  if (finished && *finished) accum_->first_row_at.reset();
  return finished;
}

void BatchSink::on_event(const events::StreamEvent& event) {
  const events::StreamData* data = event.data();
  if (data == nullptr) return;
  std::optional<std::expected<std::optional<arrow::RecordBatch>, std::string>> full;
  {
    std::lock_guard lock(accum_->mutex);
    full = append_locked(*data);
  }
  if (full) push(std::move(*full));
}

void BatchSink::on_run_event_at_edge(const events::StreamEvent& event) {
  if (run_lock_ == nullptr) return on_event(event);
  const events::StreamData* data = event.data();
  if (data == nullptr) return;
  auto full = append_locked(*data);
  if (!full) return;
  // The queue may wait for room: never with the accumulator lock held.
  std::unique_lock<std::mutex>& lock = *run_lock_;
  lock.unlock();
  struct Relock {
    std::unique_lock<std::mutex>& lock;
    ~Relock() { lock.lock(); }
  } relock{lock};
  push(std::move(*full));
}

void BatchSink::flush_if_lingered() {
  bool due = false;
  {
    std::lock_guard lock(accum_->mutex);
    due = accum_->first_row_at && accum_->builder.rows() > 0 && clock_() - *accum_->first_row_at >= linger_;
  }
  if (due) flush();
}

void BatchSink::flush() {
  std::expected<std::optional<arrow::RecordBatch>, std::string> finished;
  {
    std::lock_guard lock(accum_->mutex);
    finished = accum_->builder.finish();
    if (finished && *finished) accum_->first_row_at.reset();
  }
  push(std::move(finished));
}

void BatchSink::push(std::expected<std::optional<arrow::RecordBatch>, std::string> finished) {
  if (!finished) {
    // The rows of this batch are lost; the stream goes on.
    shared_->post_error(StreamError{StreamError::Kind::ProtocolError,
                                    "arrow batch assembly failed: " + finished.error()},
                        false);
    return;
  }
  if (!*finished) return;
  Waker taken;
  {
    std::unique_lock lock(shared_->mutex);
    Queue& q = shared_->queue;
    if (backpressure_.mode == Backpressure::Mode::DropOldest) {
      while (q.batches.size() >= q.capacity) {
        q.batches.pop_front();
        shared_->dropped.fetch_add(1, std::memory_order_relaxed);
      }
    } else {
      while (q.batches.size() >= q.capacity) {
        if (shared_->closed.load(std::memory_order_acquire)) return;
        shared_->cond.wait(lock);
      }
    }
    q.batches.push_back(std::move(**finished));
    taken = std::exchange(q.waker, nullptr);
  }
  shared_->cond.notify_all();
  if (taken) taken();
}

void BatchSink::finish() {
  flush();
  shared_->mark_finished();
}

void BatchSink::fail(StreamError error) {
  flush();
  shared_->post_error(std::move(error), true);
}

RecordBatchStream::RecordBatchStream(std::shared_ptr<Shared> shared, std::function<void()> teardown)
    : shared_(std::move(shared)), teardown_once_(std::make_shared<std::once_flag>()), teardown_(std::move(teardown)) {}

RecordBatchStream::RecordBatchStream(RecordBatchStream&& other) noexcept
    : shared_(std::move(other.shared_)),
      teardown_once_(std::move(other.teardown_once_)),
      teardown_(std::move(other.teardown_)),
      closed_(std::exchange(other.closed_, true)) {}

RecordBatchStream::~RecordBatchStream() {
  try {
    close();
  } catch (...) {
  }
}

StreamError RecordBatchStream::fork_error() {
  return StreamError{StreamError::Kind::Disconnected, error::created_before_fork_text("this record-batch reader")};
}

Poll RecordBatchStream::poll_next_batch(const Waker& waker) {
  if (inherited()) return fork_error();
  std::optional<arrow::RecordBatch> batch;
  {
    std::lock_guard lock(shared_->mutex);
    Queue& q = shared_->queue;
    if (!q.batches.empty()) {
      batch.emplace(std::move(q.batches.front()));
      q.batches.pop_front();
    } else if (q.error) {
      StreamError e = std::move(*q.error);
      q.error.reset();
      return e;
    } else if (q.finished || shared_->closed.load(std::memory_order_acquire)) {
      return EndOfStream{};
    } else {
      q.waker = waker;
      return Pending{};
    }
  }
  // A producer may be waiting for the room just made.
  shared_->cond.notify_all();
  return std::move(*batch);
}

Poll RecordBatchStream::wait_next_batch(std::chrono::nanoseconds timeout) {
  if (inherited()) return fork_error();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(shared_->mutex);
  Queue& q = shared_->queue;
  while (q.batches.empty() && !q.error && !q.finished && !shared_->closed.load(std::memory_order_acquire)) {
    if (shared_->cond.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  lock.unlock();
  return poll_next_batch(nullptr);
}

void RecordBatchStream::close_shared() {
  // A forked child lets the parent's reader and session be.
  if (!shared_ || inherited()) return;
  shared_->close_and_wake();
  std::call_once(*teardown_once_, [this] {
    if (teardown_) teardown_();
  });
}

void RecordBatchStream::close() {
  if (closed_) return;
  closed_ = true;
  close_shared();
}

// --- builder ----------------------------------------------------------------------

std::expected<RecordBatchStream, error::Error> BatchReaderBuilder::build() {
  auto shared = std::make_shared<Shared>(queue_capacity_for(backpressure_));
  auto started =
      client_->start_streaming_batches(shared, clamp_batch_size(batch_size_), linger_, backpressure_, abort_,
                                       hold_);
  if (!started) return std::unexpected(std::move(started.error()));
  // The reader stops its own session only: a newer one (another
  // generation) is left alone, and without the client's state any more the
  // session is shut down directly.
  std::weak_ptr<client::StreamingState> state = client_->streaming_state();
  auto teardown = [state, session = std::move(started->first), generation = started->second]() {
    if (auto live = state.lock()) {
      // A close, like the client's: a dispatcher that does not end within
      // the grace is joined by a thread of its own.
      if (auto extract = live->extract_for_teardown(true, generation)) {
        live->run_teardown(std::move(*extract), /*detach_join=*/true);
      }
      return;
    }
    session->shutdown();
  };
  return RecordBatchStream(std::move(shared), std::move(teardown));
}

}  // namespace vantrel::strave::batch_reader
