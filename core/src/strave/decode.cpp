#include "strave/decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include "error.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "strave/protocol/wire.hpp"
#include "util/quote.hpp"
#include "zelko/types/price.hpp"

namespace vantrel::strave::decode {

namespace {

namespace log = observability::log;
namespace metrics = observability::metrics;
using events::StraveEventInternal;
using events::StreamControl;
using events::StreamData;
using protocol::contract::Contract;
using zelko::types::enums::RemoveReason;
using zelko::types::enums::SecType;
using zelko::types::enums::StreamMsgType;
using zelko::types::price::MAX_PRICE_TYPE;
using zelko::types::price::Price;

constexpr std::string_view kDecodeTarget = "vantrel::strave::decode";

std::atomic<std::uint64_t> MISS_COUNT{0};
std::atomic<std::uint64_t> FAIL_COUNT{0};
std::atomic<std::uint64_t> INVALID_COUNT{0};

// The metric label of each tick kind, resolved once: the facade takes the
// labels by value, so a handle is the label set itself. `slot` is the
// kind's place in EventCounts.
struct KindLabels {
  std::string_view kind;
  std::size_t slot;
};
constexpr KindLabels STRAVE_QUOTE{"quote", 0};
constexpr KindLabels STRAVE_TRADE{"trade", 1};
constexpr KindLabels STRAVE_OI{"open_interest", 2};
constexpr KindLabels STRAVE_OHLCVC{"ohlcvc", 3};
constexpr KindLabels STRAVE_MARKET_VALUE{"market_value", 4};

void count(std::string_view name, KindLabels k, std::uint64_t by = 1) noexcept {
  metrics::increment_counter(name, {metrics::Label{"kind", k.kind}}, by);
}

// The kinds by their place in EventCounts.
constexpr std::array<KindLabels, EventCounts::KINDS> COUNTED_KINDS = {STRAVE_QUOTE, STRAVE_TRADE, STRAVE_OI,
                                                                      STRAVE_OHLCVC, STRAVE_MARKET_VALUE};
static_assert([] {
  for (std::size_t i = 0; i < COUNTED_KINDS.size(); ++i) {
    if (COUNTED_KINDS[i].slot != i) return false;
  }
  return true;
}());

StraveEventInternal control(StreamControl&& c) { return StraveEventInternal{std::move(c)}; }
StraveEventInternal data(StreamData&& d) { return StraveEventInternal{std::move(d)}; }
StraveEventInternal unparseable() { return StraveEventInternal{StraveEventInternal::Unparseable{}}; }

// The stamp of a frame read while the wall clock was before the epoch: 0,
// counted and warned (sampled). Out of line: the per-frame road stays short.
[[gnu::cold, gnu::noinline]] std::uint64_t stamp_before_epoch(std::chrono::system_clock::duration since) noexcept {
  const std::uint64_t before = FAIL_COUNT.fetch_add(1);
  if (before % WARN_SAMPLE_EVERY == 0) {
    VANTREL_WARN(kDecodeTarget,
                 "SystemTime::now() returned a time before UNIX_EPOCH; received_at_ns will fall back to 0 for this "
                 "frame -- check host clock configuration",
                 log::field("failure_count", before + 1),
                 log::field("error", fmt::format("wall clock is {} ns before the Unix epoch",
                                                 -static_cast<std::int64_t>(
                                                     std::chrono::duration_cast<std::chrono::nanoseconds>(since)
                                                         .count()))));
  }
  return 0;
}

std::uint64_t receive_stamp(const clock::Clock& clock) noexcept {
  const auto since = clock.wall_now().time_since_epoch();
  if (since < decltype(since)::zero()) [[unlikely]] return stamp_before_epoch(since);
  // Non-negative nanoseconds of a 64-bit signed count always fit in u64.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

bool valid_price_type(std::int32_t t) noexcept { return static_cast<std::uint32_t>(t) <= MAX_PRICE_TYPE; }

[[gnu::always_inline]] inline double price(std::int32_t value, std::int32_t type) noexcept {
  return Price{value, static_cast<std::uint8_t>(type)}.to_f64();
}

// The contract of a tick's id, looked up once: `contract` is null when the
// id has none, and the event then names a placeholder.
struct ResolvedContract {
  std::int32_t id;
  const events::ContractRef* contract;
};

// The unknown-id warning (sampled, quiet right after a close).
[[gnu::cold, gnu::noinline]] ResolvedContract unknown_contract(std::int32_t id, std::string_view kind,
                                                               const delta::DeltaState& state,
                                                               const clock::Clock& clock) noexcept {
  if (state.market_close_at && clock.monotonic_now() - *state.market_close_at < MARKET_CLOSE_QUIET) return {id, nullptr};
  const std::uint64_t before = MISS_COUNT.fetch_add(1);
  if (before % WARN_SAMPLE_EVERY == 0) {
    VANTREL_WARN(kDecodeTarget, "no contract for ID (1 of every 1024 emitted across all streaming clients in this process)",
                 log::field("contract_id", id), log::field("kind", kind), log::field("miss_count", before + 1));
  }
  return {id, nullptr};
}

[[gnu::always_inline]] inline ResolvedContract check_contract(std::int32_t id, std::string_view kind,
                                                              const ContractMap& contracts,
                                                              const delta::DeltaState& state,
                                                              const clock::Clock& clock) noexcept {
  const events::ContractRef* found = contracts.find(id);
  if (found != nullptr) [[likely]] return {id, found};
  return unknown_contract(id, kind, state, clock);
}

// The placeholder an event of an id without a contract names.
[[gnu::cold, gnu::noinline]] events::ContractRef placeholder_contract(std::int32_t id) {
  auto placeholder = std::make_shared<Contract>();
  placeholder->symbol = std::make_shared<const std::string>(fmt::format("__pending:{}", id));
  placeholder->sec_type = SecType::Unknown;
  return events::ContractRef(std::shared_ptr<const Contract>(std::move(placeholder)));
}

// The event's reference: borrowed from the map, which keeps the contract as
// long as the ring may hold the event.
events::ContractRef resolve_contract(const ResolvedContract& resolved) {
  if (resolved.contract != nullptr) [[likely]] return resolved.contract->lend();
  return placeholder_contract(resolved.id);
}

bool is_binary(std::span<const std::uint8_t> payload) noexcept {
  for (std::uint8_t b : payload) {
    if (b <= 0x08 || (b >= 0x0E && b <= 0x1F)) return true;
  }
  return false;
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) noexcept {
  const std::int64_t s = std::int64_t{a} + std::int64_t{b};
  if (s > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (s < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(s);
}

struct TickContext {
  std::uint8_t code;
  std::uint64_t received_at_ns;
  ContractMap& contracts;
  delta::DeltaState& state;
  const clock::Clock& clock;
  EventCounts* counts;  // null: each event is counted as it is decoded
  std::size_t readable_after;  // bytes past the payload that may be loaded
};

[[gnu::always_inline]] inline void count_event(const TickContext& t, KindLabels k) noexcept {
  if (t.counts != nullptr) {
    t.counts->add(k.slot);
  } else {
    count(metrics::STRAVE_EVENTS, k);
  }
}

// A failed row: nothing for a skip row, else counted and Unparseable.
std::optional<StraveEventInternal> tick_failure(const TickContext& t, KindLabels labels) {
  if (t.state.skip_row) return std::nullopt;
  count(metrics::STRAVE_DECODE_FAILURES, labels);
  return unparseable();
}

StraveEventInternal invalid_price(KindLabels labels, std::string_view warn_kind, std::int32_t id,
                                  std::int32_t price_type) {
  count(metrics::STRAVE_DECODE_FAILURES, labels);
  count(metrics::STRAVE_INVALID_PRICE_TYPE, labels);
  warn_invalid_price_type(warn_kind, id, price_type);
  return unparseable();
}

template <class Emit>
std::optional<StraveEventInternal> decode_quote(const TickContext& t, std::span<const std::uint8_t> payload,
                                                Emit&& emit) {
  const delta::Row* row = nullptr;
  const auto id = t.state.decode_tick(delta::Baseline::Quote, t.code, payload, 11, row, t.readable_after);
  if (!id) return tick_failure(t, STRAVE_QUOTE);
  const delta::Row& r = *row;
  const ResolvedContract contract = check_contract(*id, STRAVE_QUOTE.kind, t.contracts, t.state, t.clock);
  const std::int32_t pt = r[9];
  if (!valid_price_type(pt)) return invalid_price(STRAVE_QUOTE, STRAVE_QUOTE.kind, *id, pt);
  count_event(t, STRAVE_QUOTE);
  return emit(contract, [&](StreamData::Quote& e) noexcept {
    e.ms_of_day = r[0];
    e.bid_size = r[1];
    e.bid_exchange = r[2];
    e.bid = price(r[3], pt);
    e.bid_condition = r[4];
    e.ask_size = r[5];
    e.ask_exchange = r[6];
    e.ask = price(r[7], pt);
    e.ask_condition = r[8];
    e.date = r[10];
    e.received_at_ns = t.received_at_ns;
  });
}

template <class Emit>
std::optional<StraveEventInternal> decode_trade(const TickContext& t, std::span<const std::uint8_t> payload,
                                                Emit&& emit) {
  const delta::Row* row = nullptr;
  const auto id = t.state.decode_tick(delta::Baseline::Trade, t.code, payload, 8, row, t.readable_after);
  if (!id) return tick_failure(t, STRAVE_TRADE);
  const delta::Row& r = *row;
  const ResolvedContract contract = check_contract(*id, STRAVE_TRADE.kind, t.contracts, t.state, t.clock);
  const std::int32_t pt = r[6];
  if (!valid_price_type(pt)) return invalid_price(STRAVE_TRADE, STRAVE_TRADE.kind, *id, pt);
  count_event(t, STRAVE_TRADE);
  return emit(contract, [&](StreamData::Trade& e) noexcept {
    e.ms_of_day = r[0];
    e.sequence = r[1];
    e.condition = r[3];  // the wire sends size before condition
    e.size = r[2];
    e.exchange = r[5];
    e.price = price(r[4], pt);
    e.date = r[7];
    e.received_at_ns = t.received_at_ns;
  });
}

template <class Emit>
std::optional<StraveEventInternal> decode_open_interest(const TickContext& t, std::span<const std::uint8_t> payload,
                                                        Emit&& emit) {
  const delta::Row* row = nullptr;
  const auto id = t.state.decode_tick(delta::Baseline::OpenInterest, t.code, payload, 3, row, t.readable_after);
  if (!id) return tick_failure(t, STRAVE_OI);
  const delta::Row& r = *row;
  const ResolvedContract contract = check_contract(*id, STRAVE_OI.kind, t.contracts, t.state, t.clock);
  count_event(t, STRAVE_OI);
  return emit(contract, [&](StreamData::OpenInterest& e) noexcept {
    e.ms_of_day = r[0];
    e.open_interest = r[1];
    e.date = r[2];
    e.received_at_ns = t.received_at_ns;
  });
}

template <class Emit>
std::optional<StraveEventInternal> decode_ohlcvc(const TickContext& t, std::span<const std::uint8_t> payload,
                                                 Emit&& emit) {
  const delta::Row* row = nullptr;
  const auto id = t.state.decode_tick(delta::Baseline::Ohlcvc, t.code, payload, 9, row, t.readable_after);
  if (!id) return tick_failure(t, STRAVE_OHLCVC);
  const delta::Row& r = *row;
  const ResolvedContract contract = check_contract(*id, STRAVE_OHLCVC.kind, t.contracts, t.state, t.clock);
  const std::int32_t pt = r[7];
  if (!valid_price_type(pt)) return invalid_price(STRAVE_OHLCVC, STRAVE_OHLCVC.kind, *id, pt);
  count_event(t, STRAVE_OHLCVC);
  const auto as_unsigned = [](std::int32_t v) { return static_cast<std::int64_t>(static_cast<std::uint32_t>(v)); };
  return emit(contract, [&](StreamData::Ohlcvc& e) noexcept {
    e.ms_of_day = r[0];
    e.open = price(r[1], pt);
    e.high = price(r[2], pt);
    e.low = price(r[3], pt);
    e.close = price(r[4], pt);
    e.volume = as_unsigned(r[5]);
    e.count = as_unsigned(r[6]);
    e.date = r[8];
    e.received_at_ns = t.received_at_ns;
  });
}

template <class Emit>
std::optional<StraveEventInternal> decode_market_value(const TickContext& t, std::span<const std::uint8_t> payload,
                                                       Emit&& emit) {
  const auto is_index = [&](std::int32_t id) {
    const events::ContractRef* c = t.contracts.find(id);
    return c != nullptr && (*c)->sec_type == SecType::Index;
  };
  const delta::Row* row = nullptr;
  const auto id = t.state.decode_tick_with(
      t.code, payload,
      [&](std::int32_t id) {
        return is_index(id) ? delta::RowShape{delta::Baseline::Trade, 8} : delta::RowShape{delta::Baseline::Quote, 11};
      },
      row, t.readable_after);
  if (!id) return tick_failure(t, STRAVE_MARKET_VALUE);
  const delta::Row& r = *row;
  const bool index = is_index(*id);
  const std::string_view kind = index ? std::string_view("index_market_value") : STRAVE_MARKET_VALUE.kind;
  const ResolvedContract contract = check_contract(*id, kind, t.contracts, t.state, t.clock);
  if (index) {
    const std::int32_t pt = r[6];
    if (!valid_price_type(pt)) return invalid_price(STRAVE_MARKET_VALUE, kind, *id, pt);
    const auto raw = gateway_index_market_value(r[4], static_cast<std::uint32_t>(pt));
    if (!raw) return invalid_price(STRAVE_MARKET_VALUE, kind, *id, pt);
    count_event(t, STRAVE_MARKET_VALUE);
    const double market_price = price(*raw, pt);
    return emit(contract, [&](StreamData::IndexMarketValue& e) noexcept {
      e.ms_of_day = r[0];
      e.market_price = market_price;
      e.date = r[7];
      e.received_at_ns = t.received_at_ns;
    });
  }
  const std::int32_t pt = r[9];
  if (!valid_price_type(pt)) return invalid_price(STRAVE_MARKET_VALUE, kind, *id, pt);
  const auto [mbid, mask] = calculate_market_value(r[3], r[7], r[1], r[5]);
  count_event(t, STRAVE_MARKET_VALUE);
  return emit(contract, [&](StreamData::MarketValue& e) noexcept {
    e.ms_of_day = r[0];
    e.market_bid = price(mbid, pt);
    e.market_ask = price(mask, pt);
    e.market_price = price(market_midpoint(mbid, mask), pt);
    e.date = r[10];
    e.received_at_ns = t.received_at_ns;
  });
}

std::optional<StraveEventInternal> decode_disconnected(std::span<const std::uint8_t> payload,
                                                       std::atomic<bool>& authenticated, std::atomic<bool>& stop) {
  const RemoveReason reason = protocol::wire::parse_disconnect_reason(payload);
  const std::string_view name = zelko::types::enums::to_string(reason);
  VANTREL_WARN(kDecodeTarget, "server disconnected us", log::field("reason", name));
  metrics::increment_counter(metrics::STRAVE_DISCONNECTS, {metrics::Label{"reason", name}});
  authenticated.store(false);
  if (is_permanent(reason)) {
    VANTREL_ERROR(kDecodeTarget, "permanent disconnect -- stopping", log::field("reason", name));
    stop.store(true);
  }
  return control(StreamControl{StreamControl::Disconnected{reason}});
}

std::optional<StraveEventInternal> decode_contract(std::span<const std::uint8_t> payload, ContractMap& contracts) {
  auto parsed = protocol::wire::parse_contract_message(payload);
  if (!parsed) {
    const std::string text = parsed.error().to_string();
    VANTREL_WARN(kDecodeTarget, "failed to parse CONTRACT message", log::field("error", text));
    return control(StreamControl{StreamControl::ParseError{"failed to parse CONTRACT message: " + text}});
  }
  auto contract = std::make_shared<const Contract>(std::move(parsed->second));
  const std::int32_t id = parsed->first;
  VANTREL_DEBUG(kDecodeTarget, "contract assigned", log::field("id", id), log::field("contract", contract->debug()));
  contracts.assign(id, contract);
  return control(StreamControl{StreamControl::ContractAssigned{id, events::ContractRef(std::move(contract))}});
}

std::optional<StraveEventInternal> decode_req_response(std::span<const std::uint8_t> payload) {
  auto parsed = protocol::wire::parse_req_response(payload);
  if (!parsed) {
    const std::string text = parsed.error().to_string();
    VANTREL_WARN(kDecodeTarget, "failed to parse REQ_RESPONSE", log::field("error", text));
    return control(StreamControl{StreamControl::ParseError{"failed to parse REQ_RESPONSE: " + text}});
  }
  VANTREL_DEBUG(kDecodeTarget, "subscription response", log::field("req_id", parsed->req_id),
                log::field("result", zelko::types::enums::to_string(parsed->result)));
  return control(StreamControl{StreamControl::ReqResponse{parsed->req_id, parsed->result}});
}

// The binary64 constant nearest to 10^(t - 10), t in 1..19.
constexpr std::array<double, 20> kScale = {0,    1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1,
                                           1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9};

}  // namespace

void reset_decoding_state(delta::DeltaState& state, ContractMap& contracts) noexcept {
  state.reset();
  contracts.clear();
}

bool is_permanent(RemoveReason reason) noexcept {
  const auto n = static_cast<std::int16_t>(reason);
  if (n < 0 || n > 31) return false;
  return ((std::uint32_t{1} << n) & 0x60247u) != 0;
}

std::pair<std::int32_t, std::int32_t> calculate_market_value(std::int32_t bid, std::int32_t ask,
                                                             std::int32_t bid_size, std::int32_t ask_size) noexcept {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::int32_t raised_ask = ask == kMax ? kMax : ask + 1;
  const std::int32_t lowered_ask = ask > 2 ? ask - 1 : ask;
  if (ask_size > bid_size) {
    const std::int32_t market_bid = bid == ask ? raised_ask : (bid > 1 ? bid - 1 : bid);
    return {market_bid, raised_ask};
  }
  std::int32_t market_bid;
  if (bid == ask) {
    market_bid = lowered_ask;
  } else if (bid == 0) {
    market_bid = 0;
  } else if (bid < lowered_ask) {
    market_bid = std::min(bid + 1, std::max(lowered_ask, 1) - 1);
  } else {
    market_bid = bid == kMax ? kMax : bid + 1;
  }
  return {market_bid, lowered_ask};
}

std::int32_t market_midpoint(std::int32_t a, std::int32_t b) noexcept {
  // Each half fits; C++ division truncates toward zero and the remainder
  // takes the dividend's sign.
  return a / 2 + b / 2 + (a % 2 + b % 2) / 2;
}

std::optional<std::int32_t> gateway_index_market_value_with_step(std::int32_t raw, std::uint32_t price_type,
                                                                 std::int32_t k) noexcept {
  if (price_type > MAX_PRICE_TYPE) return std::nullopt;
  if (price_type == 0) return raw;  // converts to 0.0 whatever the offset
  const double offset = std::trunc((static_cast<double>(k) * 0.01) / kScale[price_type]);
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  std::int32_t step;
  if (std::isnan(offset)) {
    step = 0;
  } else if (offset >= static_cast<double>(kMax)) {
    step = kMax - 1;
  } else if (offset <= static_cast<double>(kMin)) {
    step = kMin + 1;
  } else {
    step = static_cast<std::int32_t>(offset);
  }
  const std::int32_t moved = saturating_add(raw, step);
  return moved < 1 ? 1 : moved;
}

std::optional<std::int32_t> gateway_index_market_value(std::int32_t raw, std::uint32_t price_type) {
  static constexpr std::array<std::int32_t, 10> kSteps = {-5, -4, -3, -2, -1, 1, 2, 3, 4, 5};
  if (price_type > MAX_PRICE_TYPE) return std::nullopt;
  if (price_type == 0) return raw;
  thread_local std::minstd_rand generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kSteps.size() - 1);
  return gateway_index_market_value_with_step(raw, price_type, kSteps[pick(generator)]);
}

void warn_invalid_price_type(std::string_view kind, std::int32_t contract_id, std::int32_t price_type) noexcept {
  const std::uint64_t before = INVALID_COUNT.fetch_add(1);
  if (before % WARN_SAMPLE_EVERY == 0) {
    VANTREL_WARN(kDecodeTarget, "dropping STRAVE frame: wire price_type outside 0..=MAX_PRICE_TYPE", log::field("kind", kind),
                 log::field("contract_id", contract_id), log::field("price_type", price_type),
                 log::field("invalid_count", before + 1));
  }
}

std::uint64_t miss_count() noexcept { return MISS_COUNT.load(); }
std::uint64_t fail_count() noexcept { return FAIL_COUNT.load(); }
std::uint64_t invalid_count() noexcept { return INVALID_COUNT.load(); }

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest well-formed prefix is replaced as one unit.
    std::size_t j = 1;
    bool whole = true;
    for (; j <= need; ++j) {
      if (i + j >= n) {
        whole = false;
        break;
      }
      const std::uint8_t c = bytes[i + j];
      if (c < (j == 1 ? lo : 0x80) || c > (j == 1 ? hi : 0xBF)) {
        whole = false;
        break;
      }
    }
    if (whole) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), need + 1);
      i += need + 1;
    } else {
      out += kReplacement;
      i += j;
    }
  }
  return out;
}

namespace {

// The one decoder behind both entry points: `emit(contract, fill)` makes a
// tick's event, of the kind `fill` takes by reference, has `fill` set every
// field but the contract, names the contract, and returns the result. The
// fields are set where the event lies, so the staged road writes them once,
// into the slot, with no event in between to move.
template <class Emit>
std::optional<StraveEventInternal> decode_frame_with(std::uint8_t code, std::span<const std::uint8_t> payload,
                                                     std::atomic<bool>& authenticated, ContractMap& contracts,
                                                     std::atomic<bool>& stop, delta::DeltaState& state,
                                                     const clock::Clock& clock, EventCounts* counts,
                                                     std::size_t readable_after, Emit&& emit) {
  const std::uint64_t received_at_ns = receive_stamp(clock);
  const TickContext tick{code, received_at_ns, contracts, state, clock, counts, readable_after};
  const auto type = zelko::types::enums::stream_msg_type_from_code(code);
  switch (type.value_or(StreamMsgType::Credentials)) {
    case StreamMsgType::Metadata: {
      std::string permissions = utf8_lossy(payload);
      VANTREL_TRACE(kDecodeTarget, "received METADATA", log::field("permissions", util::escaped(permissions)));
      authenticated.store(true);
      return control(StreamControl{StreamControl::LoginSuccess{std::move(permissions)}});
    }
    case StreamMsgType::Connected:
      VANTREL_DEBUG(kDecodeTarget, "STRAVE server CONNECTED frame received");
      return control(StreamControl{StreamControl::Connected{}});
    case StreamMsgType::Ping:
      return control(StreamControl{StreamControl::Ping{std::vector<std::uint8_t>(payload.begin(), payload.end())}});
    case StreamMsgType::Error: {
      if (is_binary(payload)) {
        VANTREL_DEBUG(kDecodeTarget, "skipping binary Error frame (replay boundary artifact)",
                      log::field("len", payload.size()));
        return std::nullopt;
      }
      std::string message = utf8_lossy(payload);
      // In a field of its own, which the log line quotes (a field named
      // "message" would be appended to the message as it is).
      VANTREL_WARN(kDecodeTarget, "server error", log::field("server_message", message));
      return control(StreamControl{StreamControl::ServerError{std::move(message)}});
    }
    case StreamMsgType::Disconnected:
      return decode_disconnected(payload, authenticated, stop);
    case StreamMsgType::Reconnected:
      VANTREL_DEBUG(kDecodeTarget, "STRAVE server RECONNECTED frame received");
      reset_decoding_state(state, contracts);
      return control(StreamControl{StreamControl::ReconnectedServer{}});
    case StreamMsgType::Contract:
      return decode_contract(payload, contracts);
    case StreamMsgType::Quote:
      return decode_quote(tick, payload, emit);
    case StreamMsgType::Trade:
      return decode_trade(tick, payload, emit);
    case StreamMsgType::OpenInterest:
      return decode_open_interest(tick, payload, emit);
    case StreamMsgType::Ohlcvc:
      return decode_ohlcvc(tick, payload, emit);
    case StreamMsgType::MarketValue:
      return decode_market_value(tick, payload, emit);
    case StreamMsgType::Start:
      VANTREL_INFO(kDecodeTarget, "market open signal received");
      reset_decoding_state(state, contracts);
      return control(StreamControl{StreamControl::MarketOpen{}});
    case StreamMsgType::Restart:
      VANTREL_INFO(kDecodeTarget, "STRAVE server RESTART frame received");
      reset_decoding_state(state, contracts);
      return control(StreamControl{StreamControl::Restart{}});
    case StreamMsgType::Stop:
      VANTREL_INFO(kDecodeTarget, "market close signal received");
      state.market_close_at = clock.monotonic_now();
      reset_decoding_state(state, contracts);
      return control(StreamControl{StreamControl::MarketClose{}});
    case StreamMsgType::ReqResponse:
      return decode_req_response(payload);
    default:
      break;
  }
  VANTREL_WARN(kDecodeTarget, "unrecognized STRAVE frame code", log::field("code", code),
               log::field("payload_len", payload.size()));
  return control(StreamControl{
      StreamControl::UnknownFrame{code, std::vector<std::uint8_t>(payload.begin(), payload.end())}});
}

// The kind an `emit` fill takes (by reference, as its one parameter).
template <class Member>
struct FillParameter;
template <class Fill, class Kind>
struct FillParameter<void (Fill::*)(Kind&) const noexcept> {
  using type = Kind;
};
template <class Fill>
using FilledKind = typename FillParameter<decltype(&std::remove_cvref_t<Fill>::operator())>::type;

// The slot's event of kind `Kind`, to be filled in: the event of that kind
// the slot still holds (the usual case on a stream of one kind, and then no
// variant is destroyed and made again, and the fields are written over),
// else a new one in its place.
template <class Kind>
Kind& slot_event(std::optional<events::StreamEvent>& slot) noexcept {
  if (slot) {
    if (auto* d = std::get_if<StreamData>(&slot->value)) {
      if (auto* same = std::get_if<Kind>(&d->value)) return *same;
      return d->value.template emplace<Kind>();
    }
  }
  slot.emplace(events::StreamEvent{StreamData{Kind{}}});
  return std::get<Kind>(std::get<StreamData>(slot->value).value);
}

}  // namespace

std::optional<StraveEventInternal> decode_frame(std::uint8_t code, std::span<const std::uint8_t> payload,
                                                std::atomic<bool>& authenticated, ContractMap& contracts,
                                                std::atomic<bool>& stop, delta::DeltaState& state,
                                                const clock::Clock& clock) {
  return decode_frame_with(code, payload, authenticated, contracts, stop, state, clock, nullptr, 0,
                           [](const ResolvedContract& contract, auto&& fill) -> std::optional<StraveEventInternal> {
                             FilledKind<decltype(fill)> value;
                             fill(value);
                             value.contract = resolve_contract(contract);
                             return data(StreamData{std::move(value)});
                           });
}

std::optional<StraveEventInternal> decode_frame_staged(std::uint8_t code, std::span<const std::uint8_t> payload,
                                                       std::atomic<bool>& authenticated, ContractMap& contracts,
                                                       std::atomic<bool>& stop, delta::DeltaState& state,
                                                       const clock::Clock& clock, ring::StreamGuardedProducer& producer,
                                                       EventCounts& counts, std::size_t readable_after) {
  return decode_frame_with(code, payload, authenticated, contracts, stop, state, clock, &counts, readable_after,
                           [&](const ResolvedContract& contract, auto&& fill) -> std::optional<StraveEventInternal> {
                             using Kind = FilledKind<decltype(fill)>;
                             // The contract is lent to the event in its slot, in place: made beside the
                             // event's other fields and moved in with them, it was written in narrow
                             // stores that the move's wide loads then waited on, every event. A
                             // placeholder (which allocates) is made before the slot is taken.
                             events::ContractRef placeholder;
                             if (contract.contract == nullptr) [[unlikely]] placeholder = resolve_contract(contract);
                             producer.stage_in_place([&](std::optional<events::StreamEvent>& slot) noexcept {
                               Kind& placed = slot_event<Kind>(slot);
                               fill(placed);
                               if (contract.contract != nullptr) [[likely]] {
                                 placed.contract.assign_lent(*contract.contract);
                               } else {
                                 placed.contract = std::move(placeholder);
                               }
                               return ring::RingTag::Data;
                             });
                             return std::nullopt;
                           });
}

void EventCounts::flush() noexcept {
  for (std::size_t i = 0; i < KINDS; ++i) {
    if (pending_[i] == 0) continue;
    count(metrics::STRAVE_EVENTS, COUNTED_KINDS[i], pending_[i]);
    pending_[i] = 0;
  }
}

}  // namespace vantrel::strave::decode
