// Channel pool selection: the exact sequences, over bare counters and over
// real channels.

#include <gtest/gtest.h>

#include "grpc/pool.hpp"
#include "grpc_test_support.hpp"

namespace vantrel::grpc::pool::grpc_pool_test {
namespace {

struct Loads {
  std::vector<InFlightCounter> counters;
  explicit Loads(std::vector<std::size_t> init) : counters(init.size()) {
    for (std::size_t i = 0; i < init.size(); ++i) counters[i].store(init[i]);
  }
  std::size_t pick(std::atomic<std::size_t>& cursor) {
    return detail::select_least_loaded(
        counters.size(), [this](std::size_t i) -> InFlightCounter& { return counters[i]; }, cursor,
        [](std::size_t, int) {});
  }
  std::vector<std::size_t> values() const {
    std::vector<std::size_t> v;
    for (const auto& c : counters) v.push_back(c.load());
    return v;
  }
};

TEST(GrpcPool, SelectionSequences) {
  struct Case {
    const char* name;
    std::vector<std::size_t> loads;
    std::size_t cursor;
    std::vector<std::size_t> picks;
  };
  const Case cases[] = {
      {"three idle channels from 7", {0, 0, 0}, 7, {1, 2, 0, 1}},
      {"first minimum from start", {2, 0, 0}, 0, {1}},
      {"ties keep the start", {1, 1, 1}, 2, {2}},
      {"one channel", {5}, 123, {0, 0, 0}},
      {"cursor wraps", {0, 0}, std::numeric_limits<std::size_t>::max(), {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loads loads(c.loads);
    std::atomic<std::size_t> cursor{c.cursor};
    for (const auto expected : c.picks) EXPECT_EQ(loads.pick(cursor), expected);
    EXPECT_EQ(cursor.load(), c.cursor + c.picks.size());
  }
}

TEST(GrpcPool, RaceBetweenScanAndClaimIsUndoneAndRetried) {
  Loads loads({1, 0, 1});
  std::atomic<std::size_t> cursor{0};
  int raced = 0;
  const auto i = detail::select_least_loaded(
      3, [&](std::size_t k) -> InFlightCounter& { return loads.counters[k]; }, cursor,
      [&](std::size_t best, int attempt) {
        if (attempt == 0) {
          loads.counters[best].fetch_add(2);  // another request claimed it meanwhile
          ++raced;
        }
      });
  EXPECT_EQ(raced, 1);
  EXPECT_EQ(i, 0u);  // rescan from the same start: 1, 2, 1 -> channel 0
  EXPECT_EQ(loads.values(), (std::vector<std::size_t>{2, 2, 1}));
}

TEST(GrpcPool, LoadThatWentDownKeepsTheClaim) {
  Loads loads({3, 2});
  std::atomic<std::size_t> cursor{0};
  const auto i = detail::select_least_loaded(
      2, [&](std::size_t k) -> InFlightCounter& { return loads.counters[k]; }, cursor,
      [&](std::size_t best, int) { loads.counters[best].fetch_sub(1); });
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(loads.values(), (std::vector<std::size_t>{3, 2}));
}

TEST(GrpcPool, FourLostRacesFallBackToTheStart) {
  Loads loads({0, 5, 5});
  std::atomic<std::size_t> cursor{1};
  const auto i = detail::select_least_loaded(
      3, [&](std::size_t k) -> InFlightCounter& { return loads.counters[k]; }, cursor,
      [&](std::size_t best, int) { loads.counters[best].fetch_add(10); });
  // Each attempt rescans from start 1 and loses its race; the claims are
  // undone, and the fallback takes the start without checking.
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(loads.values(), (std::vector<std::size_t>{20, 16, 15}));
}

TEST(GrpcPool, EmptyPoolIsRefused) {
  auto p = ChannelPool::from_channels({});
  ASSERT_FALSE(p);
  const auto* config = p.error().get_if<error::Error::Config>();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->message, "ChannelPool must hold at least one Channel");
}

TEST(GrpcPool, RealChannelsTakeTurnsAndGuardsRelease) {
  test::Peer peer("raw_h2_peer.py", {});
  std::vector<channel::Channel> chans;
  for (int i = 0; i < 3; ++i) chans.push_back(test::connect_plain(peer.port()));
  auto pool = ChannelPool::from_channels_with_cursor(std::move(chans), 7);
  ASSERT_TRUE(pool);
  std::vector<InFlightGuard> guards;
  std::vector<std::size_t> picked;
  for (int i = 0; i < 4; ++i) {
    auto pick = pool->next();
    picked.push_back(pick.index);
    EXPECT_EQ(&pick.channel, &pool->channel(pick.index));
    guards.push_back(std::move(pick.guard));
  }
  EXPECT_EQ(picked, (std::vector<std::size_t>{1, 2, 0, 1}));
  EXPECT_EQ(pool->channel(1).in_flight(), 2u);
  guards.clear();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(pool->channel(i).in_flight(), 0u);
  auto random_start = ChannelPool::from_channels({test::connect_plain(peer.port())});
  ASSERT_TRUE(random_start);
  EXPECT_EQ(random_start->next().index, 0u);
}

}  // namespace
}  // namespace vantrel::grpc::pool::grpc_pool_test
