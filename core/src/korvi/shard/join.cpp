#include "korvi/shard/join.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <string_view>

#include "observability/log.hpp"
#include "util/quote.hpp"

namespace vantrel::korvi::shard {

namespace detail {

bool is_not_found(const error::Error& error) noexcept {
  const auto* grpc = error.get_if<error::Error::Grpc>();
  return grpc != nullptr && grpc->kind == error::GrpcStatusKind::NotFound;
}

std::optional<error::Error> judge_band_error(error::Error error, bool produced_rows,
                                             std::optional<error::Error>& retained) {
  namespace log = observability::log;
  if (!is_not_found(error)) return error;
  if (produced_rows) {
    // Folding it to empty would silently drop the rows it had delivered.
    VANTREL_WARN(kShardTarget, "shard band produced rows then reported NotFound; failing the band instead of folding it to empty",
                 log::field("error", util::escaped(error.to_string())));
    return error;
  }
  VANTREL_DEBUG(kShardTarget, "empty shard band (NotFound) folded to zero rows");
  if (!retained) retained.emplace(std::move(error));
  return std::nullopt;
}

error::Error abnormal_band_error(const runtime::AbnormalEnd& end) {
  return error::Error::config_internal(fmt::format("shard task terminated abnormally: {}", end.description));
}

}  // namespace detail

BandTask spawn_band_task(asio::awaitable<BandOutcome> body) { return runtime::spawn_task(std::move(body)); }

asio::awaitable<std::expected<JoinedBands, error::Error>> join_shards(std::vector<BandTask> tasks,
                                                                      std::shared_ptr<std::atomic<bool>> ended) {
  using Result = std::expected<JoinedBands, error::Error>;
  // Locals go before parameters: when the frame is dropped, this runs before
  // the tasks are aborted.
  struct EndFirst {
    std::atomic<bool>* flag;
    void end() const noexcept {
      if (flag != nullptr) flag->store(true);
    }
    ~EndFirst() { end(); }
  } end_first{ended.get()};
  JoinedBands bands;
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
    } else if (outcome->result && *outcome->result == nullptr) {
      failure = error::Error::config_internal("shard band succeeded without a band");
    } else if (outcome->result) {
      any_rows = any_rows || (*outcome->result)->has_rows();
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
