#include "korvi/shard/plan.hpp"

#include <algorithm>
#include <limits>

#include "auth/dotenv.hpp"
#include "korvi/client.hpp"
#include "korvi/shard/generated.hpp"
#include "observability/log.hpp"
#include "util/ascii.hpp"

namespace vantrel::korvi::shard {

namespace log = observability::log;

namespace {


// The regular session, 09:30 to 16:00, for a bar grid without times.
constexpr std::int64_t kDefaultWindowMs = 23'400'000;
// Grids of fewer bars come back fast enough as one stream.
constexpr std::uint64_t kSmallGridBars = 10'000'000;
constexpr std::int64_t kTimeSliceMs = 300'000;
constexpr std::int64_t kMsPerDay = 86'400'000;


bool all_digits(std::string_view s) noexcept { return !s.empty() && std::all_of(s.begin(), s.end(), util::is_digit); }

// Unsigned digits to a non-negative i64; absent on overflow.
std::optional<std::int64_t> digits_value(std::string_view s) noexcept {
  std::int64_t v = 0;
  for (char c : s) {
    const int d = c - '0';
    if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// An optionally signed decimal integer ("+5", "-3", "7").
std::optional<std::int64_t> signed_value(std::string_view s) noexcept {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  auto v = digits_value(s);
  if (!v) return std::nullopt;
  return negative ? -*v : *v;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::int64_t fan_out(const PlanSettings& s) noexcept {
  const auto pool = static_cast<std::int64_t>(std::max<std::size_t>(s.pool_size, 1));
  if (!s.shard_concurrency) return pool;
  if (*s.shard_concurrency == 0) return 1;
  return std::min<std::int64_t>(*s.shard_concurrency, pool);
}

ShardPlan both_sides(ShardPlan calls, ShardPlan puts) {
  calls.insert(calls.end(), std::make_move_iterator(puts.begin()), std::make_move_iterator(puts.end()));
  return calls;
}

PlanDecision date_axis(std::string_view endpoint, const ShardQuery& q, std::int64_t n, std::int64_t first,
                       std::int64_t last) {
  if (n < 2) return ShardSkipReason::FanOutUnderTwo;
  const std::int64_t days = last - first + 1;
  const bool chain = chain_cross_product(q);
  if (!chain && q.interval) {
    if (const auto interval = interval_ms(*q.interval)) {
      std::int64_t window = kDefaultWindowMs;
      if (q.start_time && q.end_time) {
        const auto s = parse_ms_of_day(*q.start_time);
        const auto e = parse_ms_of_day(*q.end_time);
        if (s && e && *e > *s) window = *e - *s;
      }
      const auto bars_per_day = static_cast<std::uint64_t>(window / std::max<std::int64_t>(*interval, 1) + 1);
      std::uint64_t total = 0;
      const bool overflow = __builtin_mul_overflow(static_cast<std::uint64_t>(days), bars_per_day, &total);
      if (!overflow && total < kSmallGridBars) return ShardSkipReason::GridProvablySmall;
    }
  }
  const bool tick = is_tick_pull(q);
  if (splittable_by_right(q) && days < n && (!tick || 2 * days <= n)) {
    const std::int64_t sides = std::max<std::int64_t>(std::min(n / 2, days), 1);
    return both_sides(date_bands(first, last, sides, "call"), date_bands(first, last, sides, "put"));
  }
  const bool one_per_day = tick && chain && endpoint.find("at_time") == std::string_view::npos;
  const std::int64_t k = one_per_day ? days : std::min(n, days);
  if (k < 2) return ShardSkipReason::WindowTooNarrow;
  return date_bands(first, last, k, std::nullopt);
}

PlanDecision time_axis(const ShardQuery& q, std::int64_t n) {
  if (!q.start_time || !q.end_time) return ShardSkipReason::NoCutAxis;
  if (n < 2) return ShardSkipReason::FanOutUnderTwo;
  const auto s = parse_ms_of_day(*q.start_time);
  const auto e = parse_ms_of_day(*q.end_time);
  if (!s || !e || *e <= *s) return ShardSkipReason::WindowUnparsable;
  if (!is_tick_pull(q)) return ShardSkipReason::BoundedIntervalBars;
  const std::int64_t slices = (*e - *s + 1) / kTimeSliceMs;
  if (splittable_by_right(q)) {
    const std::int64_t sides = std::max<std::int64_t>(std::min(n / 2, slices), 1);
    return both_sides(time_bands(*s, *e, sides, "call"), time_bands(*s, *e, sides, "put"));
  }
  const std::int64_t k = std::min(n, slices);
  if (k < 2) return ShardSkipReason::WindowTooNarrow;
  return time_bands(*s, *e, k, std::nullopt);
}

}  // namespace

std::string_view reason_text(ShardSkipReason reason) noexcept {
  switch (reason) {
    case ShardSkipReason::NotShardable: return "endpoint is not a shardable history endpoint";
    case ShardSkipReason::NoCutAxis: return "request shape has no cut axis";
    case ShardSkipReason::FanOutUnderTwo: return "fan-out width under two";
    case ShardSkipReason::WindowUnparsable: return "band window does not parse";
    case ShardSkipReason::GridProvablySmall: return "bar grid provably small";
    case ShardSkipReason::WindowTooNarrow: return "window too narrow for two bands";
    case ShardSkipReason::BoundedIntervalBars: return "bounded-interval bars anchor to the window start";
    case ShardSkipReason::InsideDeliveryHandler: return "issued inside the client's streaming delivery handler";
  }
  return "unknown";
}

bool is_shardable(std::string_view endpoint) noexcept {
  return std::find(SHARDABLE_ENDPOINTS.begin(), SHARDABLE_ENDPOINTS.end(), endpoint) != SHARDABLE_ENDPOINTS.end();
}

bool chain_cross_product(const ShardQuery& q) noexcept {
  return q.expiration && (*q.expiration == "*" || !q.strike || *q.strike == "*");
}

bool splittable_by_right(const ShardQuery& q) noexcept {
  return chain_cross_product(q) && (!q.right || *q.right == "both");
}

bool is_tick_pull(const ShardQuery& q) noexcept {
  if (!q.interval) return true;
  const std::string_view t = auth::dotenv::trim_whitespace(*q.interval);
  return t.empty() || equals_ignoring_ascii_case(t, "tick");
}

std::optional<std::int64_t> interval_ms(std::string_view text) noexcept {
  const std::string_view t = auth::dotenv::trim_whitespace(text);
  if (t.empty() || equals_ignoring_ascii_case(t, "tick")) return std::nullopt;
  if (all_digits(t)) {
    auto v = digits_value(t);
    if (!v || *v == 0) return std::nullopt;
    return v;
  }
  std::int64_t unit = 0;
  std::string_view prefix;
  if (t.ends_with("ms")) {
    unit = 1, prefix = t.substr(0, t.size() - 2);
  } else {
    switch (t.back()) {
      case 'h': unit = 3'600'000; break;
      case 's': unit = 1'000; break;
      case 'm': unit = 60'000; break;
      default: return std::nullopt;
    }
    prefix = t.substr(0, t.size() - 1);
  }
  const auto count = signed_value(prefix);
  if (!count || *count <= 0) return std::nullopt;
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(*count, unit, &ms)) return std::nullopt;
  return ms;
}

std::optional<std::int64_t> parse_ms_of_day(std::string_view text) noexcept {
  if (all_digits(text)) {
    auto v = digits_value(text);
    if (!v || *v >= kMsPerDay) return std::nullopt;
    return v;
  }
  std::string_view parts[3];
  std::size_t count = 0;
  for (std::size_t from = 0;;) {
    if (count == 3) return std::nullopt;
    const std::size_t colon = text.find(':', from);
    parts[count++] = text.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (count < 2) return std::nullopt;
  const auto hours = signed_value(parts[0]);
  const auto minutes = signed_value(parts[1]);
  if (!hours || *hours < 0 || *hours > 23 || !minutes || *minutes < 0 || *minutes > 59) return std::nullopt;
  std::int64_t seconds = 0, millis = 0;
  if (count == 3) {
    std::string_view sec = parts[2];
    const std::size_t dot = sec.find('.');
    if (dot != std::string_view::npos) {
      const std::string_view fraction = sec.substr(dot + 1);
      if (fraction.empty() || fraction.size() > 3 || !all_digits(fraction)) return std::nullopt;
      static constexpr std::int64_t kScale[] = {0, 100, 10, 1};
      millis = *digits_value(fraction) * kScale[fraction.size()];
      sec = sec.substr(0, dot);
    }
    const auto s = signed_value(sec);
    if (!s || *s < 0 || *s > 59) return std::nullopt;
    seconds = *s;
  }
  return *hours * 3'600'000 + *minutes * 60'000 + seconds * 1'000 + millis;
}

PlanDecision decide(const PlanSettings& settings, std::string_view endpoint, const ShardQuery& q) {
  if (settings.policy == config::korvi::BulkFetchPolicy::Off) return std::monostate{};
  if (settings.in_delivery_handler) return ShardSkipReason::InsideDeliveryHandler;
  if (!is_shardable(endpoint)) return ShardSkipReason::NotShardable;
  if ((endpoint == "option_at_time_trade" || endpoint == "option_at_time_quote") && !chain_cross_product(q)) {
    return ShardSkipReason::GridProvablySmall;
  }
  const std::int64_t n = fan_out(settings);
  if (q.start_date) {
    const auto start = Ymd::from_yyyymmdd(*q.start_date);
    if (!start || !q.end_date || q.date) return ShardSkipReason::NoCutAxis;
    const auto end = Ymd::from_yyyymmdd(*q.end_date);
    if (!end) return ShardSkipReason::NoCutAxis;
    const std::int64_t first = start->to_ord(), last = end->to_ord();
    if (last < first) return ShardSkipReason::NoCutAxis;
    if (first == last) return time_axis(q, n);
    return date_axis(endpoint, q, n, first, last);
  }
  if (!q.date || q.end_date) return ShardSkipReason::NoCutAxis;
  return time_axis(q, n);
}

std::optional<ShardPlan> plan(const PlanSettings& settings, std::string_view endpoint, const ShardQuery& query) {
  PlanDecision decision = decide(settings, endpoint, query);
  if (auto* reason = std::get_if<ShardSkipReason>(&decision)) {
    VANTREL_DEBUG(kShardTarget, "bulk fetch not sharded \xe2\x80\x94 running on a single stream",
                  log::field("endpoint", endpoint), log::field("reason", reason_text(*reason)));
    return std::nullopt;
  }
  auto* bands = std::get_if<ShardPlan>(&decision);
  if (!bands) return std::nullopt;
  const char* axis = bands->empty() ? "none" : std::holds_alternative<ShardBand::Date>(bands->front().value) ? "date" : "time";
  VANTREL_DEBUG(kShardTarget, "bulk fetch sharded across the request pool", log::field("endpoint", endpoint),
                log::field("axis", axis), log::field("shards", static_cast<std::uint64_t>(bands->size())));
  return std::move(*bands);
}

asio::awaitable<std::optional<ShardPlan>> auto_plan(const client::ClientState& client, std::string_view endpoint,
                                                    const ShardQuery& query) {
  const auto& md = client.config.market_data;
  PlanSettings settings{md.bulk_fetch, md.shard_concurrency, client.pool.size(), false};
  if (settings.policy != config::korvi::BulkFetchPolicy::Off) {
    auto inside = client::in_delivery_handler(*client.request_semaphore);
    settings.in_delivery_handler = co_await std::move(inside);
  }
  co_return plan(settings, endpoint, query);
}

}  // namespace vantrel::korvi::shard
