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
//
// The join never looks inside a band beyond whether it has rows, so it and
// the task machinery under it are compiled once, here and in join.cpp, for
// every record type: a band travels as a CollectedBand, and only holding a
// TypedBand<T> and taking it back out know T.

#include <asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "error.hpp"
#include "korvi/shard/bands.hpp"
#include "runtime/shard_task.hpp"

namespace vantrel::korvi::shard {

// One band's collected response, of a record type only the collection that
// made it knows.
class CollectedBand {
 public:
  virtual ~CollectedBand() = default;
  virtual bool has_rows() const noexcept = 0;
};

template <class T>
class HeldBand final : public CollectedBand {
 public:
  explicit HeldBand(TypedBand<T> band) noexcept : band(std::move(band)) {}
  bool has_rows() const noexcept override { return !band.rows.empty(); }

  TypedBand<T> band;
};

template <class T>
std::unique_ptr<CollectedBand> hold_band(TypedBand<T> band) {
  return std::make_unique<HeldBand<T>>(std::move(band));
}

// The typed band inside `band`, which hold_band<T> made.
template <class T>
TypedBand<T>& held_band(CollectedBand& band) noexcept {
  return static_cast<HeldBand<T>&>(band).band;
}
template <class T>
const TypedBand<T>& held_band(const CollectedBand& band) noexcept {
  return static_cast<const HeldBand<T>&>(band).band;
}

// The bands a join returned, each made by hold_band<T>, as the typed list
// the merge takes.
template <class T>
std::vector<TypedBand<T>> typed_bands(std::vector<std::unique_ptr<CollectedBand>> bands) {
  std::vector<TypedBand<T>> typed;
  typed.reserve(bands.size());
  for (auto& band : bands) {
    typed.push_back(std::move(held_band<T>(*band)));
    band.reset();
  }
  return typed;
}

// What one band task ends with: its result, and whether it had collected a
// row by then (read only to judge a NotFound). A successful result holds a
// band; the join fails with an internal Config error on a null one.
struct BandOutcome {
  bool produced_rows = false;
  std::expected<std::unique_ptr<CollectedBand>, error::Error> result;
};

using BandTask = runtime::ShardTask<BandOutcome>;
using JoinedBands = std::vector<std::unique_ptr<CollectedBand>>;

// Spawns one band task on the runtime's worker pool.
BandTask spawn_band_task(asio::awaitable<BandOutcome> body);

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

asio::awaitable<std::expected<JoinedBands, error::Error>> join_shards(std::vector<BandTask> tasks,
                                                                      std::shared_ptr<std::atomic<bool>> ended = nullptr);

}  // namespace vantrel::korvi::shard
