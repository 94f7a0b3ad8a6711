#pragma once
// join_streaming_shards: runs the bands of one streamed request at once and
// folds their ends into the request's single result.
//
// Guarantees:
// - The bands run as coroutines on one strand made from the awaiting
//   coroutine's executor, or on a blocking call's context itself (whose one
//   thread is the caller's): no two bands ever run in parallel. Each band
//   sees the awaiting task's task-local values.
// - The join returns only once every band has ended, so a band may borrow
//   anything the caller keeps alive across the join.
// - A failed band never cancels its siblings. Once `stopped()` holds (it is
//   read each time a band ends, there), every band still running is
//   cancelled: its open call is reset, a band waiting for a permit opens
//   nothing, and such a band counts as ended with success.
// - Cancelling the awaiting coroutine (the request deadline, a dropped
//   request) cancels every band, waits for all of them to end, and then
//   surfaces as operation_aborted.
// - Fold: a band's `delivered` marks the request as having handed rows to
//   the handler. NotFound from a band that delivered nothing is an empty
//   band (DEBUG); any other failure, NotFound after rows included, is
//   terminal (WARN with the band's debug form and the error text). Result:
//   success; else with nothing delivered, the first terminal failure or the
//   first empty-band NotFound, unchanged; else PartialShardFetch with the
//   failed bands in plan order. "First" is in the order the ends were seen.
// - Both events have the target "vantrel::korvi::shard"; no metrics.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "error.hpp"
#include "korvi/shard/bands.hpp"
#include "korvi/shard/plan.hpp"

namespace vantrel::korvi::shard {

// How one band ended: whether it handed a chunk with a row to the handler,
// and its result.
struct StreamBandOutcome {
  bool delivered = false;
  std::expected<void, error::Error> result;
};

// The join's bookkeeping, apart from running anything.
class StreamJoinFold {
 public:
  explicit StreamJoinFold(const ShardPlan& plan) : plan_(plan) {}
  // One band's end, in the order the join observed it.
  void record(std::size_t index, StreamBandOutcome outcome);
  // The request's result once every band has been recorded.
  std::expected<void, error::Error> finish() &&;

 private:
  const ShardPlan& plan_;
  bool delivered_any_ = false;
  std::optional<error::Error> empty_band_error_;
  std::optional<error::Error> terminal_error_;
  std::vector<std::size_t> failed_;
};

// One band, start to end. It sets `delivered` (owned by the join, so it
// survives the band's cancellation) once it has handed a row over.
using StreamBand = std::function<asio::awaitable<std::expected<void, error::Error>>(bool& delivered)>;

// Runs `bands` (band i belongs to plan[i]) until all have ended. `plan` and
// `stopped` must outlive the operation.
asio::awaitable<std::expected<void, error::Error>> join_streaming_shards(std::vector<StreamBand> bands,
                                                                         const ShardPlan& plan,
                                                                         std::function<bool()> stopped);

}  // namespace vantrel::korvi::shard
