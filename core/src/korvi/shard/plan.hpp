#pragma once
// The bulk-fetch planner: whether one history request runs as a single
// stream or is cut into bands of days, of milliseconds of one day, or of
// option sides, that run concurrently over the client's request pool.
//
// A pure decision: it sends nothing and never fails. Each answer is logged
// once at DEBUG under vantrel::korvi::shard.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "korvi/shard/bands.hpp"

namespace vantrel::korvi::client {
struct ClientState;
}

namespace vantrel::korvi::shard {

// The planner's view of a request: each field absent when the request
// leaves the parameter unset or empty.
struct ShardQuery {
  std::optional<std::string> symbol;
  std::optional<std::string> expiration;
  std::optional<std::string> strike;
  std::optional<std::string> right;
  std::optional<std::string> date;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::optional<std::string> interval;
};

enum class ShardSkipReason : std::uint8_t {
  NotShardable = 0,
  NoCutAxis = 1,
  FanOutUnderTwo = 2,
  WindowUnparsable = 3,
  GridProvablySmall = 4,
  WindowTooNarrow = 5,
  BoundedIntervalBars = 6,
  InsideDeliveryHandler = 7,
};
std::string_view reason_text(ShardSkipReason reason) noexcept;

// Bands in merge order: ascending windows; for a side split every call
// band before every put band.
using ShardPlan = std::vector<ShardBand>;

// What the planner reads of the client and the calling task.
struct PlanSettings {
  config::korvi::BulkFetchPolicy policy = config::korvi::BulkFetchPolicy::Auto;
  std::optional<std::uint32_t> shard_concurrency;
  std::size_t pool_size = 1;
  bool in_delivery_handler = false;
};

// The decision without its log event: a plan, a reason, or nothing at all
// when bulk fetch is off.
using PlanDecision = std::variant<std::monostate, ShardSkipReason, ShardPlan>;
PlanDecision decide(const PlanSettings& settings, std::string_view endpoint, const ShardQuery& query);

// decide() with its DEBUG event; the plan, or nothing to run unsplit.
std::optional<ShardPlan> plan(const PlanSettings& settings, std::string_view endpoint, const ShardQuery& query);

// plan() with the client's settings and pool, and whether the calling task
// runs inside one of this client's delivery handlers.
asio::awaitable<std::optional<ShardPlan>> auto_plan(const client::ClientState& client, std::string_view endpoint,
                                                    const ShardQuery& query);

bool is_shardable(std::string_view endpoint) noexcept;
// The request spans an option chain: an expiration, and either every
// expiration, no strike or every strike.
bool chain_cross_product(const ShardQuery& query) noexcept;
// A chain request for both sides (no side, or exactly "both").
bool splittable_by_right(const ShardQuery& query) noexcept;
// No interval, a blank one, or "tick" in any case.
bool is_tick_pull(const ShardQuery& query) noexcept;

// A bar interval in milliseconds ("500", "100ms", "1s", "2m", "1h");
// absent for ticks, zero, other units, fractions and overflow.
std::optional<std::int64_t> interval_ms(std::string_view text) noexcept;
// A time of day as milliseconds ("34200000", "09:30", "9:30:00.5");
// absent when out of range or malformed. No trimming.
std::optional<std::int64_t> parse_ms_of_day(std::string_view text) noexcept;

}  // namespace vantrel::korvi::shard
