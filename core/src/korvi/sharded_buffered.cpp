#include "korvi/sharded_buffered.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace vantrel::korvi::request {

namespace {

// One band of a split request, collected by `band`.
asio::awaitable<shard::BandOutcome> band_task(std::shared_ptr<const ShardRoad> road, std::size_t index,
                                              std::unique_ptr<BandedCollection> band) {
  bool rows_seen = false;
  auto running = road->run_band(index, *band, rows_seen);
  auto ran = co_await std::move(running);
  if (road->call.progress) road->call.progress->add(1);
  if (!ran) co_return shard::BandOutcome{rows_seen, std::unexpected(std::move(ran.error()))};
  co_return shard::BandOutcome{rows_seen, band->take_band()};
}

}  // namespace

asio::awaitable<std::expected<void, error::Error>> run_banded(std::shared_ptr<const ShardRoad> road,
                                                              BandedCollection& collection) {
  std::vector<shard::BandTask> tasks;
  tasks.reserve(road->plan.size());
  for (std::size_t i = 0; i < road->plan.size(); ++i) {
    auto band = collection.band_collection();
    if (!band) co_return std::unexpected(error::Error::config_internal("this response cannot be collected in bands"));
    tasks.push_back(shard::spawn_band_task(band_task(road, i, std::move(band))));
  }
  auto joining = shard::join_shards(std::move(tasks), road->ended);
  auto joined = co_await std::move(joining);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  // A request whose bands drifted apart failed: it leaves no latency
  // sample, as no failed request does.
  if (auto merged = collection.merge_bands(std::move(*joined)); !merged) co_return merged;
  road->record_joined();
  co_return std::expected<void, error::Error>();
}

}  // namespace vantrel::korvi::request
