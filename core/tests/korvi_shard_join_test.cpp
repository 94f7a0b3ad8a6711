// The buffered join over real band tasks on the runtime: band order whatever
// the completion order, NotFound folding and its events, the first failure
// in band order, abnormal task ends, and aborting on failure and on drop.

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "error.hpp"
#include "korvi/shard/join.hpp"
#include "observability/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/shard_task.hpp"
#include "zelko/types/tick.hpp"
#include "support/eventually.hpp"

namespace vantrel::korvi_shard_join_test {
namespace {

namespace rt = runtime;
namespace log = observability::log;
using namespace std::chrono_literals;
using korvi::shard::BandOutcome;
using korvi::shard::BandTask;
using korvi::shard::held_band;
using korvi::shard::hold_band;
using korvi::shard::join_shards;
using korvi::shard::JoinedBands;
using korvi::shard::TypedBand;
using zelko::types::tick::TradeTick;
using Joined = std::expected<JoinedBands, error::Error>;

constexpr std::string_view kTarget = "vantrel::korvi::shard";
constexpr std::string_view kFolded = "empty shard band (NotFound) folded to zero rows";
constexpr std::string_view kRowsThenNotFound =
    "shard band produced rows then reported NotFound; failing the band instead of folding it to empty";

using test::eventually;

error::Error grpc(error::GrpcStatusKind kind, std::string message) {
  return error::Error::Grpc{kind, std::move(message), std::nullopt, std::nullopt};
}
error::Error not_found(std::string message) { return grpc(error::GrpcStatusKind::NotFound, std::move(message)); }

// What one band task does once its gate (if any) opens.
struct Script {
  enum class End { Rows, NotFound, Error, Throw, NoBand } end = End::Rows;
  std::vector<std::int32_t> tags;  // rows, by ms_of_day
  bool produced_rows = false;
  std::optional<error::Error> error;
  bool gated = false;
};
Script rows(std::vector<std::int32_t> tags, bool produced = true) {
  return {Script::End::Rows, std::move(tags), produced, std::nullopt, false};
}
Script nf(std::string message, bool produced = false) {
  return {Script::End::NotFound, {}, produced, not_found(std::move(message)), false};
}
Script fails(error::Error e) { return {Script::End::Error, {}, false, std::move(e), false}; }
Script throws() { return {Script::End::Throw, {}, false, std::nullopt, false}; }
// Succeeds with no band at all, which only a broken collection could do.
Script no_band() { return {Script::End::NoBand, {}, true, std::nullopt, false}; }
Script gated(Script s) {
  s.gated = true;
  return s;
}

struct Probe {
  std::shared_ptr<rt::AsyncSemaphore> gate = std::make_shared<rt::AsyncSemaphore>(0);
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};  // reached its outcome
  std::atomic<bool> unwound{false};
  std::atomic<int> stop_reason{0};
  // The join's `ended` flag, and whether it was set when the band was aborted.
  std::shared_ptr<std::atomic<bool>> ended;
  std::atomic<bool> ended_before_abort{false};
};

struct Unwind {
  std::shared_ptr<Probe> probe;
  ~Unwind() { probe->unwound = true; }
};

asio::awaitable<BandOutcome> band_body(std::shared_ptr<Probe> probe, Script script) {
  Unwind unwind{probe};
  probe->started = true;
  if (script.gated) {
    try {
      auto acquiring = probe->gate->acquire();
      auto permit = co_await std::move(acquiring);
    } catch (const std::system_error& e) {
      probe->stop_reason = e.code().value();
      if (probe->ended) probe->ended_before_abort = probe->ended->load();
      throw;
    }
  }
  probe->finished = true;
  BandOutcome out;
  out.produced_rows = script.produced_rows;
  switch (script.end) {
    case Script::End::Rows: {
      TypedBand<TradeTick> band;
      band.headers = {"ms_of_day", "price"};
      std::vector<TradeTick> rows;
      for (auto tag : script.tags) {
        TradeTick row{};
        row.ms_of_day = tag;
        rows.push_back(row);
      }
      band.rows = std::move(rows);
      out.result = hold_band(std::move(band));
      break;
    }
    case Script::End::NotFound:
    case Script::End::Error: out.result = std::unexpected(std::move(*script.error)); break;
    case Script::End::Throw: throw std::runtime_error("band exploded");
    case Script::End::NoBand: out.result = std::unique_ptr<korvi::shard::CollectedBand>(); break;
  }
  co_return out;
}

struct Bands {
  std::vector<std::shared_ptr<Probe>> probes;
  std::vector<std::uint64_t> ids;
  std::vector<BandTask> tasks;
};

// Returns once every gated band waits at its gate, so that an abort reaches
// a running body (a task aborted before it starts never runs one).
Bands spawn_bands(std::vector<Script> scripts, std::shared_ptr<std::atomic<bool>> ended = nullptr) {
  Bands b;
  std::vector<bool> gates;
  for (auto& s : scripts) {
    auto probe = std::make_shared<Probe>();
    probe->ended = ended;
    b.probes.push_back(probe);
    gates.push_back(s.gated);
    b.tasks.push_back(rt::spawn_task(band_body(probe, std::move(s))));
    b.ids.push_back(b.tasks.back().id());
  }
  for (std::size_t i = 0; i < gates.size(); ++i) {
    if (gates[i] && !eventually([&] { return b.probes[i]->gate->waiting() == 1; })) {
      throw std::runtime_error("band did not reach its gate");
    }
  }
  return b;
}

asio::awaitable<std::expected<Joined, error::Error>> wait_join(rt::ShardTask<Joined>& join) {
  auto waiting = join.wait();
  auto outcome = co_await std::move(waiting);
  if (!outcome) co_return std::unexpected(error::Error::config_internal(outcome.error().description));
  co_return std::expected<Joined, error::Error>(std::in_place, std::move(*outcome));
}

// The join runs as a task of its own, awaited from this thread.
Joined await_join(rt::ShardTask<Joined>& join) {
  const auto limit = std::chrono::steady_clock::now() + test::kWatchdog;
  auto r = rt::run_blocking(wait_join(join), [limit]() -> std::optional<error::Error> {
    if (std::chrono::steady_clock::now() > limit) return error::Error::config_internal("test limit reached");
    return std::nullopt;
  });
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

Joined run_join(std::vector<BandTask> tasks, std::shared_ptr<std::atomic<bool>> ended = nullptr) {
  auto join = rt::spawn_task(join_shards(std::move(tasks), std::move(ended)));
  return await_join(join);
}

std::vector<std::vector<std::int32_t>> band_tags(const JoinedBands& bands) {
  std::vector<std::vector<std::int32_t>> out;
  for (const auto& b : bands) {
    out.emplace_back();
    for (const auto& r : held_band<TradeTick>(*b).rows) out.back().push_back(r.ms_of_day);
  }
  return out;
}

std::size_t count(const std::vector<log::Event>& events, log::Level level, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : events) n += (e.level == level && e.message == message) ? 1 : 0;
  return n;
}

TEST(KorviShardJoin, EmptyTaskListIsAnEmptyBandList) {
  auto joined = run_join({});
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->empty());
}

TEST(KorviShardJoin, BandsFinishingInReverseOrderComeOutInBandOrder) {
  // produced_rows does not matter for a successful band.
  auto b = spawn_bands({gated(rows({1, 2}, true)), gated(rows({}, false)), gated(rows({3}, false)),
                        gated(rows({4, 5}, true))});
  auto join = rt::spawn_task(join_shards(std::move(b.tasks)));
  for (std::size_t i = b.probes.size(); i-- > 0;) {
    b.probes[i]->gate->add_permits(1);
    ASSERT_TRUE(eventually([&] { return b.probes[i]->finished.load(); }));
  }
  auto joined = await_join(join);
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_EQ(band_tags(*joined), (std::vector<std::vector<std::int32_t>>{{1, 2}, {}, {3}, {4, 5}}));
}

struct FoldCase {
  std::string name;
  std::vector<Script> scripts;
  std::optional<std::vector<std::vector<std::int32_t>>> bands;  // success
  std::string error;                                           // else this display text
  std::size_t debug_events;
};

TEST(KorviShardJoin, NotFoundWithoutRowsFolds) {
  const std::vector<FoldCase> cases = {
      {"middle_band_not_found", {rows({1}), nf("band 1"), rows({3})}, {{{1}, {3}}}, "", 1},
      {"every_band_not_found", {nf("band 0"), nf("band 1"), nf("band 2")}, std::nullopt, "gRPC status NotFound: band 0", 3},
      {"not_found_and_empty_bands", {rows({}), nf("band 1"), rows({}), nf("band 3")}, std::nullopt,
       "gRPC status NotFound: band 1", 2},
      {"every_band_empty_without_not_found", {rows({}), rows({})}, {{{}, {}}}, "", 0},
      {"two_not_found_then_rows", {nf("band 0"), nf("band 1"), rows({7, 8})}, {{{7, 8}}}, "", 2},
      {"rows_flag_on_a_success_does_not_count_as_rows", {rows({}, true), nf("band 1")}, std::nullopt,
       "gRPC status NotFound: band 1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture(log::Level::Debug);
    auto b = spawn_bands(c.scripts);
    auto joined = run_join(std::move(b.tasks));
    if (c.bands) {
      ASSERT_TRUE(joined) << joined.error().to_string();
      EXPECT_EQ(band_tags(*joined), *c.bands);
    } else {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error().to_string(), c.error);
    }
    const auto events = capture.events_with_target(kTarget);
    EXPECT_EQ(events.size(), c.debug_events);
    EXPECT_EQ(count(events, log::Level::Debug, kFolded), c.debug_events);
    for (const auto& e : events) EXPECT_TRUE(e.fields.empty());
  }
}

TEST(KorviShardJoin, NotFoundAfterRowsFailsAndAbortsTheRest) {
  log::ScopedCapture capture(log::Level::Debug);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto b = spawn_bands({rows({1}), nf("late miss", true), gated(rows({3}))}, ended);
  auto joined = run_join(std::move(b.tasks), ended);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().to_string(), "gRPC status NotFound: late miss");
  const auto events = capture.events_with_target(kTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message, kRowsThenNotFound);
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "error");
  EXPECT_EQ(log::to_string(events[0].fields[0].value), "gRPC status NotFound: late miss");
  // The band after it was still waiting on its gate: aborted, not finished,
  // and told the request was over before the abort reached it.
  ASSERT_TRUE(eventually([&] { return b.probes[2]->unwound.load(); }));
  EXPECT_FALSE(b.probes[2]->finished);
  EXPECT_EQ(b.probes[2]->stop_reason, asio::error::operation_aborted);
  EXPECT_TRUE(b.probes[2]->ended_before_abort);
}

TEST(KorviShardJoin, LaterFailureWaitsForEarlierBands) {
  log::ScopedCapture capture(log::Level::Debug);
  auto b = spawn_bands({gated(rows({1})), gated(rows({2})),
                        fails(grpc(error::GrpcStatusKind::PermissionDenied, "no entitlement")), gated(rows({4}))});
  auto join = rt::spawn_task(join_shards(std::move(b.tasks)));
  ASSERT_TRUE(eventually([&] { return b.probes[2]->unwound.load(); }));
  EXPECT_FALSE(join.is_finished());
  b.probes[0]->gate->add_permits(1);
  ASSERT_TRUE(eventually([&] { return b.probes[0]->unwound.load(); }));
  // Band 1 still runs, so the join cannot have reached band 2.
  EXPECT_FALSE(join.is_finished());
  b.probes[1]->gate->add_permits(1);
  auto joined = await_join(join);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().to_string(), "gRPC status PermissionDenied: no entitlement");
  EXPECT_TRUE(b.probes[0]->finished);
  EXPECT_TRUE(b.probes[1]->finished);
  ASSERT_TRUE(eventually([&] { return b.probes[3]->unwound.load(); }));
  EXPECT_FALSE(b.probes[3]->finished);
  EXPECT_TRUE(capture.events_with_target(kTarget).empty());
}

TEST(KorviShardJoin, FirstFailureInBandOrderWins) {
  // Band 2 fails first in time, band 1 later; band 1's error is reported.
  auto b = spawn_bands({gated(rows({1})), gated(fails(grpc(error::GrpcStatusKind::Unavailable, "band 1 down"))),
                        fails(grpc(error::GrpcStatusKind::PermissionDenied, "band 2 denied"))});
  auto join = rt::spawn_task(join_shards(std::move(b.tasks)));
  ASSERT_TRUE(eventually([&] { return b.probes[2]->unwound.load(); }));
  b.probes[1]->gate->add_permits(1);
  b.probes[0]->gate->add_permits(1);
  auto joined = await_join(join);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().to_string(), "gRPC status Unavailable: band 1 down");
}

TEST(KorviShardJoin, AbnormalTaskEndIsAnInternalError) {
  log::ScopedCapture capture(log::Level::Debug);
  auto b = spawn_bands({rows({1}), throws(), gated(rows({3}))});
  const std::uint64_t thrower = b.ids[1];
  auto joined = run_join(std::move(b.tasks));
  ASSERT_FALSE(joined);
  const std::string text = "shard task terminated abnormally: task " + std::to_string(thrower) +
                           " ended with an unhandled exception: band exploded";
  EXPECT_EQ(joined.error().to_string(), "configuration error (internal): " + text);
  const auto* config = joined.error().get_if<error::Error::Config>();
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(std::holds_alternative<error::ConfigErrorKind::Internal>(config->kind.value));
  EXPECT_EQ(config->message, text);
  ASSERT_TRUE(eventually([&] { return b.probes[2]->unwound.load(); }));
  EXPECT_FALSE(b.probes[2]->finished);
  EXPECT_TRUE(capture.events_with_target(kTarget).empty());
}

TEST(KorviShardJoin, ASuccessWithoutABandIsAnInternalError) {
  log::ScopedCapture capture(log::Level::Debug);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto b = spawn_bands({rows({1}), no_band(), gated(rows({3}))}, ended);
  auto joined = run_join(std::move(b.tasks), ended);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().to_string(), "configuration error (internal): shard band succeeded without a band");
  const auto* config = joined.error().get_if<error::Error::Config>();
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(std::holds_alternative<error::ConfigErrorKind::Internal>(config->kind.value));
  ASSERT_TRUE(eventually([&] { return b.probes[2]->unwound.load(); }));
  EXPECT_FALSE(b.probes[2]->finished);
  EXPECT_EQ(b.probes[2]->stop_reason, asio::error::operation_aborted);
  EXPECT_TRUE(b.probes[2]->ended_before_abort);
  EXPECT_TRUE(capture.events_with_target(kTarget).empty());
}

TEST(KorviShardJoin, DroppingTheJoinAbortsTheBandsItStillHolds) {
  log::ScopedCapture capture(log::Level::Debug);
  // Band 0 folds at once; its DEBUG event shows the join has moved on to
  // band 1, which stays gated like bands 2 and 3.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto b = spawn_bands({nf("band 0"), gated(rows({1})), gated(rows({2})), gated(rows({3}))}, ended);
  {
    auto join = rt::spawn_task(join_shards(std::move(b.tasks), ended));
    ASSERT_TRUE(eventually([&] { return count(capture.events_with_target(kTarget), log::Level::Debug, kFolded) == 1; }));
    EXPECT_FALSE(join.is_finished());
  }
  for (std::size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(eventually([&] { return b.probes[i]->unwound.load(); }));
    EXPECT_FALSE(b.probes[i]->finished);
    EXPECT_EQ(b.probes[i]->stop_reason, asio::error::operation_aborted);
    EXPECT_TRUE(b.probes[i]->ended_before_abort);
  }
  EXPECT_TRUE(b.probes[0]->finished);
  EXPECT_EQ(capture.events_with_target(kTarget).size(), 1u);
}

TEST(KorviShardJoin, DroppingAJoinThatNeverRanAbortsEveryBand) {
  auto b = spawn_bands({gated(rows({1})), gated(rows({2}))});
  {
    auto join = join_shards(std::move(b.tasks));
    (void)join;
  }
  for (const auto& probe : b.probes) {
    ASSERT_TRUE(eventually([&] { return probe->unwound.load(); }));
    EXPECT_FALSE(probe->finished);
  }
}

}  // namespace
}  // namespace vantrel::korvi_shard_join_test
