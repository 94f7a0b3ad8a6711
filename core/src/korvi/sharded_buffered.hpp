#pragma once
// The sharded road of a buffered request: one band task per band of the
// plan, each collecting its band into a collection of its own, the bands
// joined in plan order (korvi/shard/join.hpp) and merged into the request's
// collection.
//
// Only making a band's collection, handing over what it collected and the
// merge know the record type; the tasks, the join and this road are
// compiled once, in sharded_buffered.cpp.

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "error.hpp"
#include "korvi/request.hpp"
#include "korvi/shard/join.hpp"

namespace vantrel::korvi::request {

// A buffered collection of rows the planner can split.
class BandedCollection : public BufferedCollection {
 public:
  // A fresh collection of the same record type that collects one band; null
  // for a record type the planner never splits.
  virtual std::unique_ptr<BandedCollection> band_collection() const = 0;
  // What a band collection gathered, once its finish() succeeded.
  virtual std::unique_ptr<shard::CollectedBand> take_band() = 0;
  // The joined bands, in band order, merged into this collection's result;
  // fails when their headers drifted apart.
  virtual std::expected<void, error::Error> merge_bands(shard::JoinedBands bands) = 0;
};

// The sharded road of `collection`, which must outlive the returned
// awaitable; the band tasks hold only collections of their own.
asio::awaitable<std::expected<void, error::Error>> run_banded(std::shared_ptr<const ShardRoad> road,
                                                              BandedCollection& collection);

}  // namespace vantrel::korvi::request
