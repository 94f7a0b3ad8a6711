#pragma once
// join_shards: gathers the typed results of a buffered request's band tasks
// in band order, or fails the request with exactly one error.
//
// Guarantees:
// - The tasks are awaited one at a time in band order, so the bands come
//   back in band order whatever order they finished in, and a failure is
//   noticed only when the join reaches its band.
// - A band answered NotFound before it produced a row adds nothing (DEBUG
//   event); the request fails with the first such error only when no other
//   band brought a row. NotFound after rows fails the request (WARN event).
//   Any other error fails it unchanged, silently; a task that ended
//   abnormally fails it with an internal Config error.
// - On failure the remaining tasks are aborted and everything collected is
//   dropped. Dropping the join (its frame, when the awaiting coroutine is
//   cancelled or destroyed) aborts every task it still holds, logging
//   nothing; cancellation of the awaiting coroutine surfaces as
//   operation_aborted.
// - `ended`, when given, is set before any task is aborted (on failure, or
//   when the join is dropped), so a band that is handed a permit while its
//   siblings unwind can tell and open nothing.
// - Both events have the target "vantrel::korvi::shard"; no metrics.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "error.hpp"
#include "korvi/shard/bands.hpp"
#include "runtime/shard_task.hpp"

namespace vantrel::korvi::shard {

// What one band task ends with: its result, and whether it had collected a
// row by then (read only to judge a NotFound).
template <class T>
struct BandOutcome {
  bool produced_rows = false;
  std::expected<TypedBand<T>, error::Error> result;
};

template <class T>
using BandTask = runtime::ShardTask<BandOutcome<T>>;

namespace detail {

// A band the service holds no data for: a gRPC NotFound.
bool is_not_found(const error::Error& error) noexcept;

// What the join does with one band that failed: fold it (nullopt: go on;
// the first folded error is kept in `retained`) or fail with the returned
// error. Logs the band's event.
std::optional<error::Error> judge_band_error(error::Error error, bool produced_rows,
                                             std::optional<error::Error>& retained);

// The join's error for a band task that ended abnormally.
error::Error abnormal_band_error(const runtime::AbnormalEnd& end);

}  // namespace detail

template <class T>
asio::awaitable<std::expected<std::vector<TypedBand<T>>, error::Error>> join_shards(
    std::vector<BandTask<T>> tasks, std::shared_ptr<std::atomic<bool>> ended = nullptr) {
  using Result = std::expected<std::vector<TypedBand<T>>, error::Error>;
  // Locals go before parameters: when the frame is dropped, this runs before
  // the tasks are aborted.
  struct EndFirst {
    std::atomic<bool>* flag;
    void end() const noexcept {
      if (flag != nullptr) flag->store(true);
    }
    ~EndFirst() { end(); }
  } end_first{ended.get()};
  std::vector<TypedBand<T>> bands;
  bands.reserve(tasks.size());
  std::optional<error::Error> retained;
  bool any_rows = false;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // g++ 12 may destroy a temporary awaitable twice: await it by name.
    auto waiting = tasks[i].wait();
    auto outcome = co_await std::move(waiting);
    tasks[i].reset();
    std::optional<error::Error> failure;
    if (!outcome) {
      failure = detail::abnormal_band_error(outcome.error());
    } else if (outcome->result) {
      any_rows = any_rows || !outcome->result->rows.empty();
      bands.push_back(std::move(*outcome->result));
    } else {
      failure = detail::judge_band_error(std::move(outcome->result.error()), outcome->produced_rows, retained);
    }
    if (failure) {
      // Abort the later bands now rather than when the frame goes.
      end_first.end();
      tasks.clear();
      co_return Result(std::unexpect, std::move(*failure));
    }
  }
  if (retained && !any_rows) co_return Result(std::unexpect, std::move(*retained));
  co_return Result(std::move(bands));
}

}  // namespace vantrel::korvi::shard
