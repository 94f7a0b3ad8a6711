#include "korvi/shard/stream.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "korvi/shard/join.hpp"
#include "observability/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/on_strand.hpp"
#include "runtime/task_local.hpp"
#include "util/quote.hpp"

namespace vantrel::korvi::shard {

namespace {

namespace log = observability::log;
using error::Error;
using Result = std::expected<void, Error>;



// One band as the join tracks it. Lives in the join's frame until every
// band has ended; touched only on the join's executor (see drive).
struct Slot {
  bool delivered = false;
  std::optional<Result> result;
  std::exception_ptr threw;
  bool ended = false;
  bool cancelled = false;  // by the join: a stop, or the join's own cancellation
  asio::cancellation_signal signal;
};

asio::awaitable<void> run_band(StreamBand& band, Slot& slot) {
  try {
    auto running = band(slot.delivered);
    slot.result.emplace(co_await std::move(running));
  } catch (...) {
    slot.threw = std::current_exception();
  }
}

// A band the join cancelled ended because of the stop (or of the request
// going away), whatever its last operation reported on the way out.
StreamBandOutcome outcome_of(Slot& slot) {
  if (slot.cancelled) return {slot.delivered, Result()};
  if (slot.result) return {slot.delivered, std::move(*slot.result)};
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(slot.threw);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return {slot.delivered, std::unexpected(Error::config_internal("shard band ended abnormally: " + util::escaped(what)))};
}

// `serial`: the executor every band and the join run on, one at a time.
asio::awaitable<Result> drive(asio::any_io_executor serial, std::vector<asio::awaitable<void>> runs,
                              std::vector<Slot>& slots, const ShardPlan& plan, std::function<bool()> stopped) {
  // The join's own cancellation is handled by hand below: it must not end
  // the join before the bands it cancels have ended.
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::experimental::channel<void(asio::error_code, std::size_t)> ended(serial, runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Slot& slot = slots[i];
    asio::co_spawn(serial, std::move(runs[i]),
                   asio::bind_cancellation_slot(slot.signal.slot(), [&slot, &ended, i](std::exception_ptr) {
                     slot.ended = true;
                     ended.try_send(asio::error_code(), i);
                   }));
  }
  auto cancel_running = [&slots] {
    for (Slot& s : slots) {
      if (s.ended || s.cancelled) continue;
      s.cancelled = true;
      s.signal.emit(asio::cancellation_type::terminal);
    }
  };
  StreamJoinFold fold(plan);
  bool abandoned = false;
  bool stop_seen = false;
  std::size_t pending = runs.size();
  while (pending > 0) {
    asio::error_code ec;
    auto receiving = ended.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t index = co_await std::move(receiving);
    if (ec) {
      // The request is going away: end every band, then let it go.
      abandoned = true;
      cancel_running();
      co_await asio::this_coro::reset_cancellation_state();
      continue;
    }
    --pending;
    fold.record(index, outcome_of(slots[index]));
    if (!stop_seen && stopped()) {
      stop_seen = true;
      cancel_running();
    }
  }
  if (abandoned) throw asio::system_error(asio::error::operation_aborted);
  co_return std::move(fold).finish();
}

}  // namespace

void StreamJoinFold::record(std::size_t index, StreamBandOutcome outcome) {
  delivered_any_ = delivered_any_ || outcome.delivered;
  if (outcome.result) return;
  Error error = std::move(outcome.result.error());
  if (detail::is_not_found(error) && !outcome.delivered) {
    VANTREL_DEBUG(kShardTarget, "empty shard band (NotFound) folded to zero chunks");
    if (!empty_band_error_) empty_band_error_.emplace(std::move(error));
    return;
  }
  VANTREL_WARN(kShardTarget, "shard band failed terminally; sibling bands drain to completion",
               log::field("band", plan_[index].debug()), log::field("error", util::escaped(error.to_string())));
  failed_.push_back(index);
  if (!terminal_error_) terminal_error_.emplace(std::move(error));
}

std::expected<void, Error> StreamJoinFold::finish() && {
  if (terminal_error_) {
    if (!delivered_any_) return std::unexpected(std::move(*terminal_error_));
    std::sort(failed_.begin(), failed_.end());
    Error::PartialShardFetch partial;
    partial.failed.reserve(failed_.size());
    for (const std::size_t i : failed_) partial.failed.push_back(plan_[i]);
    return std::unexpected(Error(std::move(partial)));
  }
  if (empty_band_error_ && !delivered_any_) return std::unexpected(std::move(*empty_band_error_));
  return {};
}

asio::awaitable<std::expected<void, Error>> join_streaming_shards(std::vector<StreamBand> bands,
                                                                  const ShardPlan& plan,
                                                                  std::function<bool()> stopped) {
  if (bands.empty()) co_return Result();
  std::vector<Slot> slots(bands.size());
  std::vector<asio::awaitable<void>> runs;
  runs.reserve(bands.size());
  for (std::size_t i = 0; i < bands.size(); ++i) {
    // Each band is a task of its own; it keeps the caller's task-local
    // values (the delivery scopes a nested request is judged by).
    auto carrying = runtime::carry_task_locals(run_band(bands[i], slots[i]));
    runs.push_back(co_await std::move(carrying));
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A blocking call's context runs one handler at a time by itself. There
  // the bands run on it without a strand, also so that a chunk handler that
  // forked is in no strand's batch as it returns in the child: the batch
  // would go on with its siblings' next steps there.
  const asio::any_io_executor serial =
      runtime::on_blocking_call_context(executor) ? executor : asio::any_io_executor(asio::make_strand(executor));
  auto joining = runtime::run_on_strand(serial, drive(serial, std::move(runs), slots, plan, std::move(stopped)));
  co_return co_await std::move(joining);
}

}  // namespace vantrel::korvi::shard
