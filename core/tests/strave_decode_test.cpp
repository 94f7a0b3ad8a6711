// The streaming decoder: every message code to its event, delta rows across
// first rows, short rows, skip rows and resets, unknown contract ids, price
// types, market values, and the counters and sampled warnings behind them.
// Tick rows are FIT-encoded by the tests' own writer (support/fit_row.hpp).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "error.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "strave/clock.hpp"
#include "strave/decode.hpp"
#include "strave/delta.hpp"
#include "strave/events.hpp"
#include "strave/ring.hpp"
#include "support/fit_row.hpp"

namespace strave_decode_test {

using namespace vantrel;
using namespace std::chrono_literals;
using strave::decode::ContractMap;
using strave::events::StraveEventInternal;
using strave::events::StreamControl;
using strave::events::StreamData;
using test::fit_row;
using zelko::types::enums::RemoveReason;
using zelko::types::enums::SecType;
using zelko::types::enums::StreamResponseType;
using Bytes = std::vector<std::uint8_t>;
namespace vlog = observability::log;
namespace metrics = observability::metrics;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes be32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 8),
          static_cast<std::uint8_t>(u)};
}

Bytes contract_frame(std::int32_t id, std::string_view root, std::uint8_t type) {
  Bytes record{static_cast<std::uint8_t>(root.size() + 3), static_cast<std::uint8_t>(root.size())};
  record.insert(record.end(), root.begin(), root.end());
  record.push_back(type);
  return cat({be32(id), record});
}

constexpr std::uint8_t kMetadata = 3, kConnected = 4, kPing = 10, kError = 11, kDisconnected = 12, kReconnected = 13,
                       kContract = 20, kQuote = 21, kTrade = 22, kOpenInterest = 23, kOhlcvc = 24, kMarketValue = 25,
                       kStart = 30, kRestart = 31, kStop = 32, kReqResponse = 40;

// One session's decoder inputs, on a manual clock whose wall clock reads a
// fixed instant after the epoch.
struct Session {
  std::atomic<bool> authenticated{false};
  std::atomic<bool> stop{false};
  ContractMap contracts;
  strave::delta::DeltaState state;
  strave::clock::ManualClock clock{std::chrono::steady_clock::time_point(1000s),
                                   std::chrono::system_clock::time_point(1'700'000'000s)};

  std::optional<StraveEventInternal> decode(std::uint8_t code, const Bytes& payload) {
    return strave::decode::decode_frame(code, payload, authenticated, contracts, stop, state, clock);
  }
  const StreamData& data(std::uint8_t code, const Bytes& payload) {
    last = decode(code, payload);
    if (!last || !last->data()) {
      ADD_FAILURE() << "no data event for code " << int(code);
      static const StreamData empty{};
      return empty;
    }
    return *last->data();
  }
  const StreamControl& control(std::uint8_t code, const Bytes& payload) {
    last = decode(code, payload);
    if (!last || !last->control()) {
      ADD_FAILURE() << "no control event for code " << int(code);
      static const StreamControl empty{};
      return empty;
    }
    return *last->control();
  }
  std::optional<StraveEventInternal> last;
};

// A complete quote row: id, then the eleven fields in wire order.
std::vector<std::int64_t> quote_fields(std::int32_t id, std::int32_t price_type = 8) {
  return {id, 34200000, 10, 1, 15025, 0, 20, 2, 15030, 3, price_type, 20261218};
}

std::uint64_t kind_counter(const metrics::ScopedCapture& m, std::string_view name, std::string_view kind) {
  return m.counter(name, {{"kind", kind}});
}

std::string field_text(const vlog::Event& e, std::string_view name) {
  const vlog::Value* v = e.field(name);
  return v ? vlog::to_string(*v) : std::string("<missing>");
}

std::vector<vlog::Event> with_message(const vlog::ScopedCapture& logs, std::string_view message) {
  std::vector<vlog::Event> out;
  for (auto& e : logs.events()) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

}  // namespace

TEST(StraveDecode, QuoteFirstRowThenDeltaRow) {
  Session s;
  metrics::ScopedCapture m;
  s.control(kContract, contract_frame(7, "AAPL", 0));
  const auto& first = s.data(kQuote, fit_row(quote_fields(7)));
  const auto* q = std::get_if<StreamData::Quote>(&first.value);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->ms_of_day, 34200000);
  EXPECT_EQ(q->bid_size, 10);
  EXPECT_EQ(q->bid_exchange, 1);
  EXPECT_DOUBLE_EQ(q->bid, 150.25);
  EXPECT_EQ(q->bid_condition, 0);
  EXPECT_EQ(q->ask_size, 20);
  EXPECT_EQ(q->ask_exchange, 2);
  EXPECT_DOUBLE_EQ(q->ask, 150.30);
  EXPECT_EQ(q->ask_condition, 3);
  EXPECT_EQ(q->date, 20261218);
  EXPECT_EQ(q->received_at_ns, 1'700'000'000'000'000'000u);
  ASSERT_NE(q->contract, nullptr);
  EXPECT_EQ(q->contract->to_string(), "AAPL STOCK");
  EXPECT_EQ(q->contract.get(), s.contracts.at(7).get()) << "the event shares the map's contract";
  EXPECT_EQ(first.kind_name(), "quote");

  // Three fields: added to the first three, the other eight repeat.
  s.clock.advance(1s);
  const auto& second = s.data(kQuote, fit_row({7, 1000, 5, -1}));
  const auto* q2 = std::get_if<StreamData::Quote>(&second.value);
  ASSERT_NE(q2, nullptr);
  EXPECT_EQ(q2->ms_of_day, 34201000);
  EXPECT_EQ(q2->bid_size, 15);
  EXPECT_EQ(q2->bid_exchange, 0);
  EXPECT_DOUBLE_EQ(q2->bid, 150.25);
  EXPECT_EQ(q2->ask_size, 20);
  EXPECT_DOUBLE_EQ(q2->ask, 150.30);
  EXPECT_EQ(q2->ask_condition, 3);
  EXPECT_EQ(q2->date, 20261218);
  EXPECT_EQ(q2->received_at_ns, 1'700'000'001'000'000'000u);
  EXPECT_EQ(kind_counter(m, metrics::STRAVE_EVENTS, "quote"), 2u);
  EXPECT_EQ(m.counter_total(metrics::STRAVE_DECODE_FAILURES), 0u);
}

// Rows that cannot be decoded: each yields Unparseable (or nothing for a
// skip row) and the counters and warnings that go with it.
TEST(StraveDecode, RowFailures) {
  struct Case {
    const char* name;
    std::uint8_t code;
    std::vector<Bytes> before;  // rows of the same code decoded first
    Bytes row;
    bool nothing;          // no result at all (skip row)
    bool field_warning;    // the field-count warning is logged
    std::string kind;      // metric label
    std::size_t got = 0, expected = 0;
  };
  const Bytes full_quote = fit_row(quote_fields(7));
  const std::vector<Case> cases = {
      {"first quote row one field short", kQuote, {}, fit_row({7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), false, true,
       "quote", 10, 11},
      {"twelve quote fields with a baseline", kQuote, {full_quote},
       fit_row({7, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}), false, true, "quote", 12, 11},
      {"first trade row short", kTrade, {}, fit_row({7, 1, 2, 3}), false, true, "trade", 3, 8},
      {"four open-interest fields", kOpenInterest, {}, fit_row({7, 1, 2, 3, 4}), false, true, "open_interest", 4, 3},
      {"first ohlcvc row short", kOhlcvc, {}, fit_row({7, 1, 2, 3, 4, 5, 6, 7, 8}), false, true, "ohlcvc", 8, 9},
      {"first market-value row short", kMarketValue, {}, fit_row({7, 1}), false, true, "market_value", 1, 11},
      {"empty payload", kQuote, {}, {}, false, false, "quote"},
      {"row without end", kTrade, {}, {0x12, 0xB3}, false, false, "trade"},
      {"id alone without end", kQuote, {}, {0x12}, false, false, "quote"},
      {"eleven-digit field", kOpenInterest, {}, {0x7B, 0x12, 0x34, 0x56, 0x78, 0x90, 0x1D}, false, false,
       "open_interest"},
      {"skip row with its end", kQuote, {}, {0xCE, 0x12, 0x3D}, true, false, "quote"},
      {"skip row with its end after a baseline", kTrade, {fit_row({7, 1, 2, 3, 4, 5, 6, 8, 9})}, {0xCE, 0xD0}, true,
       false, "trade"},
      {"skip row without its end", kQuote, {}, {0xCE, 0x12, 0x34}, false, false, "quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    for (const auto& row : c.before) ASSERT_TRUE(s.decode(c.code, row).has_value());
    metrics::ScopedCapture m;
    vlog::ScopedCapture logs(vlog::Level::Warn);
    const auto r = s.decode(c.code, c.row);
    if (c.nothing) {
      EXPECT_FALSE(r.has_value());
      EXPECT_TRUE(s.state.skip_row);
      EXPECT_EQ(m.counter_total(metrics::STRAVE_DECODE_FAILURES), 0u);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->unparseable());
      EXPECT_EQ(r->value.index(), StraveEventInternal::UNPARSEABLE_TAG);
      EXPECT_FALSE(r->to_event().has_value());
      EXPECT_EQ(kind_counter(m, metrics::STRAVE_DECODE_FAILURES, c.kind), 1u);
      EXPECT_EQ(m.counter_total(metrics::STRAVE_DECODE_FAILURES), 1u);
    }
    EXPECT_EQ(m.counter_total(metrics::STRAVE_EVENTS), 0u);
    const auto warns = with_message(logs, "unexpected field count; marking unparseable");
    if (c.field_warning) {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0].target, "vantrel::strave::delta");
      EXPECT_EQ(warns[0].level, vlog::Level::Warn);
      const char* names[] = {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
                             "Quote", "Trade", "OpenInterest", "Ohlcvc", "MarketValue"};
      EXPECT_EQ(field_text(warns[0], "msg_code"), names[c.code]);
      EXPECT_EQ(field_text(warns[0], "contract_id"), "7");
      EXPECT_EQ(field_text(warns[0], "got"), std::to_string(c.got));
      EXPECT_EQ(field_text(warns[0], "expected"), std::to_string(c.expected));
    } else {
      EXPECT_TRUE(warns.empty());
    }
  }
}

// Price types: 0..19 decode, anything else (after delta addition, negative
// included) drops the frame with both counters and the sampled warning.
TEST(StraveDecode, PriceTypes) {
  struct Case {
    const char* name;
    std::uint8_t code;
    Bytes first;             // establishes the baseline (valid)
    Bytes row;               // the row under test
    std::string metric_kind;
    std::string warn_kind;
    std::int32_t price_type;
  };
  const std::vector<Case> cases = {
      {"trade 8 + 12 = 20", kTrade, fit_row({7, 1, 2, 3, 4, 5, 6, 8, 9}), fit_row({7, 0, 0, 0, 0, 0, 0, 12}),
       "trade", "trade", 20},
      {"trade 8 - 9 = -1", kTrade, fit_row({7, 1, 2, 3, 4, 5, 6, 8, 9}), fit_row({7, 0, 0, 0, 0, 0, 0, -9}), "trade",
       "trade", -1},
      {"quote first row 25", kQuote, {}, fit_row(quote_fields(7, 25)), "quote", "quote", 25},
      {"ohlcvc first row -3", kOhlcvc, {}, fit_row({7, 1, 2, 3, 4, 5, 6, 7, -3, 9}), "ohlcvc", "ohlcvc", -3},
      {"market value first row 20", kMarketValue, {}, fit_row(quote_fields(7, 20)), "market_value", "market_value",
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.control(kContract, contract_frame(7, "X", 0));
    if (!c.first.empty()) {
      const auto r = s.decode(c.code, c.first);
      ASSERT_TRUE(r && r->data());
    }
    metrics::ScopedCapture m;
    const std::uint64_t before = strave::decode::invalid_count();
    const auto r = s.decode(c.code, c.row);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->unparseable());
    EXPECT_EQ(strave::decode::invalid_count(), before + 1);
    EXPECT_EQ(kind_counter(m, metrics::STRAVE_DECODE_FAILURES, c.metric_kind), 1u);
    EXPECT_EQ(kind_counter(m, metrics::STRAVE_INVALID_PRICE_TYPE, c.metric_kind), 1u);
    EXPECT_EQ(m.counter_total(metrics::STRAVE_EVENTS), 0u);
  }
  // The boundaries 0 and 19 are valid.
  for (std::int32_t pt : {0, 19}) {
    Session s;
    const auto& d = s.data(kQuote, fit_row(quote_fields(7, pt)));
    const auto* q = std::get_if<StreamData::Quote>(&d.value);
    ASSERT_NE(q, nullptr);
    EXPECT_DOUBLE_EQ(q->bid, pt == 0 ? 0.0 : 15025.0 * 1e9);
  }
}

// The invalid-price warning is logged for the first of every 1024 drops,
// process-wide, with the running count.
TEST(StraveDecode, InvalidPriceTypeWarningIsSampled) {
  vlog::ScopedCapture logs(vlog::Level::Warn);
  const std::uint64_t start = strave::decode::invalid_count();
  for (int i = 0; i < 2048; ++i) strave::decode::warn_invalid_price_type("trade", 7, 20 + i);
  EXPECT_EQ(strave::decode::invalid_count(), start + 2048);
  const auto warns = with_message(logs, "dropping STRAVE frame: wire price_type outside 0..=MAX_PRICE_TYPE");
  ASSERT_EQ(warns.size(), 2u);
  for (const auto& w : warns) {
    EXPECT_EQ(w.target, "vantrel::strave::decode");
    EXPECT_EQ(field_text(w, "kind"), "trade");
    EXPECT_EQ(field_text(w, "contract_id"), "7");
    const std::uint64_t n = std::stoull(field_text(w, "invalid_count"));
    EXPECT_EQ(n % 1024, 1u) << n;
    EXPECT_GT(n, start);
    EXPECT_LE(n, start + 2048);
    const std::int64_t pt = std::stoll(field_text(w, "price_type"));
    EXPECT_EQ(static_cast<std::uint64_t>(pt - 20), n - 1 - start);
  }
}

// Trades read size from the third field and condition from the fourth;
// open interest carries no price; OHLC volume and count are unsigned.
TEST(StraveDecode, FieldPositionsOfEachKind) {
  Session s;
  const auto& t = s.data(kTrade, fit_row({7, 34200001, 99, 300, 12, 15025, 4, 8, 20261218}));
  const auto* trade = std::get_if<StreamData::Trade>(&t.value);
  ASSERT_NE(trade, nullptr);
  EXPECT_EQ(trade->ms_of_day, 34200001);
  EXPECT_EQ(trade->sequence, 99);
  EXPECT_EQ(trade->size, 300);
  EXPECT_EQ(trade->condition, 12);
  EXPECT_DOUBLE_EQ(trade->price, 150.25);
  EXPECT_EQ(trade->exchange, 4);
  EXPECT_EQ(trade->date, 20261218);

  const auto& o = s.data(kOpenInterest, fit_row({7, 21600000, 123456, 20261218}));
  const auto* oi = std::get_if<StreamData::OpenInterest>(&o.value);
  ASSERT_NE(oi, nullptr);
  EXPECT_EQ(oi->ms_of_day, 21600000);
  EXPECT_EQ(oi->open_interest, 123456);
  EXPECT_EQ(oi->date, 20261218);

  const auto& b = s.data(kOhlcvc, fit_row({7, 34260000, 100, 110, 90, 105, -1, 2147483648LL, 10, 20261218}));
  const auto* bar = std::get_if<StreamData::Ohlcvc>(&b.value);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->ms_of_day, 34260000);
  EXPECT_DOUBLE_EQ(bar->open, 100.0);
  EXPECT_DOUBLE_EQ(bar->high, 110.0);
  EXPECT_DOUBLE_EQ(bar->low, 90.0);
  EXPECT_DOUBLE_EQ(bar->close, 105.0);
  EXPECT_EQ(bar->volume, 4294967295LL);
  EXPECT_EQ(bar->count, 2147483648LL);
  EXPECT_EQ(bar->date, 20261218);
}

// Every field after the id is delta-coded with 32-bit wrapping addition.
TEST(StraveDecode, DeltaAdditionWraps) {
  Session s;
  ASSERT_TRUE(s.decode(kOpenInterest, fit_row({7, 1, 2147483647, 20261218})));
  const auto& d = s.data(kOpenInterest, fit_row({7, 0, 1}));
  const auto* oi = std::get_if<StreamData::OpenInterest>(&d.value);
  ASSERT_NE(oi, nullptr);
  EXPECT_EQ(oi->open_interest, -2147483647 - 1);
  EXPECT_EQ(oi->date, 20261218);
}

// Baselines are kept per family and per contract id.
TEST(StraveDecode, BaselinesArePerFamilyAndContract) {
  Session s;
  ASSERT_TRUE(s.decode(kQuote, fit_row(quote_fields(7))));
  // Contract 8 has no quote baseline, contract 7 no trade baseline.
  EXPECT_TRUE(s.decode(kQuote, fit_row({8, 1}))->unparseable());
  EXPECT_TRUE(s.decode(kTrade, fit_row({7, 1}))->unparseable());
  EXPECT_TRUE(s.decode(kQuote, fit_row({7, 1}))->data());
  EXPECT_TRUE(s.state.has_baseline(strave::delta::Baseline::Quote, 7));
  EXPECT_FALSE(s.state.has_baseline(strave::delta::Baseline::Trade, 7));
}

// RECONNECTED, START, RESTART and STOP forget every baseline and contract:
// the next short row fails, and ids need assigning again.
TEST(StraveDecode, ResetsForgetBaselinesAndContracts) {
  struct Case {
    std::uint8_t code;
    std::size_t control_index;
  };
  for (const Case c : {Case{kReconnected, 14}, Case{kStart, 3}, Case{kRestart, 15}, Case{kStop, 4}}) {
    SCOPED_TRACE(int(c.code));
    Session s;
    s.control(kContract, contract_frame(7, "AAPL", 0));
    ASSERT_TRUE(s.decode(kQuote, fit_row(quote_fields(7)))->data());
    const auto& ctl = s.control(c.code, {});
    EXPECT_EQ(ctl.value.index(), c.control_index);
    EXPECT_TRUE(s.contracts.empty());
    EXPECT_FALSE(s.state.has_baseline(strave::delta::Baseline::Quote, 7));
    EXPECT_TRUE(s.decode(kQuote, fit_row({7, 1, 2, 3}))->unparseable());
    EXPECT_EQ(s.state.market_close_at.has_value(), c.code == kStop);
  }
}

// MARKET_VALUE: an index contract decodes 8 fields on the trade chain and
// gives an index market value; any other id 11 fields on the quote chain.
TEST(StraveDecode, MarketValues) {
  Session s;
  metrics::ScopedCapture m;
  s.control(kContract, contract_frame(5, "SPX", 2));
  // Index: trade layout, price 100 at type 8 (0.01 units).
  const auto& idx = s.data(kMarketValue, fit_row({5, 34200000, 0, 0, 0, 100, 0, 8, 20261218}));
  const auto* imv = std::get_if<StreamData::IndexMarketValue>(&idx.value);
  ASSERT_NE(imv, nullptr);
  EXPECT_EQ(idx.kind_name(), "index_market_value");
  EXPECT_EQ(imv->ms_of_day, 34200000);
  EXPECT_EQ(imv->date, 20261218);
  const std::set<double> allowed = {0.95, 0.96, 0.97, 0.98, 0.99, 1.01, 1.02, 1.03, 1.04, 1.05};
  EXPECT_TRUE(allowed.contains(imv->market_price)) << imv->market_price;
  // It continued the index's trade chain: a short TRADE row now decodes.
  const auto& trade = s.data(kTrade, fit_row({5, 1000}));
  const auto* t = std::get_if<StreamData::Trade>(&trade.value);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ms_of_day, 34201000);
  EXPECT_DOUBLE_EQ(t->price, 1.0);

  // Unknown id: quote layout and chain.
  const auto& mv = s.data(kMarketValue, fit_row({9, 34200000, 5, 0, 100, 0, 9, 0, 102, 0, 10, 20261218}));
  const auto* v = std::get_if<StreamData::MarketValue>(&mv.value);
  ASSERT_NE(v, nullptr);
  EXPECT_DOUBLE_EQ(v->market_bid, 99.0);
  EXPECT_DOUBLE_EQ(v->market_ask, 103.0);
  EXPECT_DOUBLE_EQ(v->market_price, 101.0);
  EXPECT_EQ(v->contract->symbol_text(), "__pending:9");
  EXPECT_TRUE(s.state.has_baseline(strave::delta::Baseline::Quote, 9));
  EXPECT_EQ(kind_counter(m, metrics::STRAVE_EVENTS, "market_value"), 2u);
  EXPECT_EQ(kind_counter(m, metrics::STRAVE_EVENTS, "trade"), 1u);

  // An index row with an invalid price type counts under market_value and
  // warns under index_market_value.
  vlog::ScopedCapture logs(vlog::Level::Warn);
  const auto bad = s.decode(kMarketValue, fit_row({5, 0, 0, 0, 0, 0, 0, 20}));  // 8 + 20 = 28
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(bad->unparseable());
  EXPECT_EQ(kind_counter(m, metrics::STRAVE_INVALID_PRICE_TYPE, "market_value"), 1u);
  EXPECT_EQ(kind_counter(m, metrics::STRAVE_DECODE_FAILURES, "market_value"), 1u);
}

TEST(StraveDecode, CalculateMarketValue) {
  struct Case {
    std::int32_t bid, ask, bid_size, ask_size;
    std::int32_t market_bid, market_ask;
    std::optional<std::int32_t> mid;
  };
  constexpr std::int32_t kMax = 2147483647;
  const std::vector<Case> cases = {
      {100, 102, 5, 9, 99, 103, 101},
      {100, 102, 9, 5, 100, 101, 100},
      {100, 105, 9, 5, 101, 104, std::nullopt},
      {100, 101, 9, 5, 101, 100, std::nullopt},
      {100, 100, 5, 5, 99, 99, std::nullopt},
      {0, 5, 5, 5, 0, 4, 2},
      {1, 1, 5, 9, 2, 2, std::nullopt},
      {1, 5, 5, 9, 1, 6, std::nullopt},      // bid 1 is not lowered
      {2, 2, 9, 5, 2, 2, std::nullopt},      // ask 2 is not lowered
      {kMax, kMax, 5, 9, kMax, kMax, kMax},  // the raised ask saturates
      {kMax, 5, 9, 5, kMax, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bid << " " << c.ask << " " << c.bid_size << " " << c.ask_size);
    const auto [b, a] = strave::decode::calculate_market_value(c.bid, c.ask, c.bid_size, c.ask_size);
    EXPECT_EQ(b, c.market_bid);
    EXPECT_EQ(a, c.market_ask);
    if (c.mid) {
      EXPECT_EQ(strave::decode::market_midpoint(b, a), *c.mid);
    }
  }
  EXPECT_EQ(strave::decode::market_midpoint(kMax, kMax), kMax);
  EXPECT_EQ(strave::decode::market_midpoint(-3, -4), -3);
  EXPECT_EQ(strave::decode::market_midpoint(3, 4), 3);
}

TEST(StraveDecode, IndexMarketValueOffsets) {
  struct Case {
    std::int32_t raw;
    std::uint32_t price_type;
    std::int32_t k;
    std::optional<std::int32_t> want;
  };
  std::vector<Case> cases = {
      {3, 8, -5, 1},            // floored at 1
      {100, 10, 5, 100},        // offset truncates to 0
      {100, 19, -5, 100},
      {0, 12, -1, 1},           // only the floor applies
      {10000, 5, -4, 6001},     // -3999 raw units
      {100, 0, 3, 100},         // type 0: no offset
      {100, 20, 1, std::nullopt},
      {2147483600, 1, 5, 2147483647},  // saturating add
  };
  for (std::int32_t k : {-5, -4, -3, -2, -1, 1, 2, 3, 4, 5}) cases.push_back({100, 8, k, 100 + k});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.raw << " type " << c.price_type << " k " << c.k);
    EXPECT_EQ(strave::decode::gateway_index_market_value_with_step(c.raw, c.price_type, c.k), c.want);
  }
  // The random draw is one of the ten steps, never 0.
  std::set<std::int32_t> seen;
  for (int i = 0; i < 500; ++i) {
    const auto v = strave::decode::gateway_index_market_value(100, 8);
    ASSERT_TRUE(v.has_value());
    EXPECT_NE(*v, 100);
    EXPECT_GE(*v, 95);
    EXPECT_LE(*v, 105);
    seen.insert(*v);
  }
  EXPECT_GE(seen.size(), 2u);
  EXPECT_FALSE(strave::decode::gateway_index_market_value(100, 20).has_value());
}

TEST(StraveDecode, Disconnected) {
  struct Case {
    Bytes payload;
    RemoveReason reason;
    bool permanent;
  };
  const std::vector<Case> cases = {
      {{}, RemoveReason::Unspecified, false},
      {{0x00}, RemoveReason::Unspecified, false},
      {{0x00, 0x0A}, RemoveReason::Unspecified, false},
      {{0x00, 0x00}, RemoveReason::InvalidCredentials, true},
      {{0x00, 0x01}, RemoveReason::InvalidLoginValues, true},
      {{0x00, 0x02}, RemoveReason::InvalidLoginSize, true},
      {{0x00, 0x03}, RemoveReason::GeneralValidationError, false},
      {{0x00, 0x04}, RemoveReason::TimedOut, false},
      {{0x00, 0x05}, RemoveReason::ClientForcedDisconnect, false},
      {{0x00, 0x06}, RemoveReason::AccountAlreadyConnected, true},
      {{0x00, 0x07}, RemoveReason::SessionTokenExpired, false},
      {{0x00, 0x08}, RemoveReason::InvalidSessionToken, false},
      {{0x00, 0x09}, RemoveReason::FreeAccount, true},
      {{0x00, 0x0C}, RemoveReason::TooManyRequests, false},
      {{0x00, 0x0D}, RemoveReason::NoStartDate, false},
      {{0x00, 0x0E}, RemoveReason::LoginTimedOut, false},
      {{0x00, 0x0F}, RemoveReason::ServerRestarting, false},
      {{0x00, 0x10}, RemoveReason::SessionTokenNotFound, false},
      {{0x00, 0x11}, RemoveReason::ServerUserDoesNotExist, true},
      {{0x00, 0x12}, RemoveReason::InvalidCredentialsNullUser, true},
  };
  for (const auto& c : cases) {
    const std::string name(zelko::types::enums::to_string(c.reason));
    SCOPED_TRACE(name);
    Session s;
    s.authenticated = true;
    metrics::ScopedCapture m;
    vlog::ScopedCapture logs(vlog::Level::Warn);
    const auto& ctl = s.control(kDisconnected, c.payload);
    const auto* d = std::get_if<StreamControl::Disconnected>(&ctl.value);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->reason, c.reason);
    EXPECT_FALSE(s.authenticated.load());
    EXPECT_EQ(s.stop.load(), c.permanent);
    EXPECT_EQ(strave::decode::is_permanent(c.reason), c.permanent);
    EXPECT_EQ(m.counter(metrics::STRAVE_DISCONNECTS, {{"reason", name}}), 1u);
    const auto warns = with_message(logs, "server disconnected us");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(field_text(warns[0], "reason"), name);
    EXPECT_EQ(with_message(logs, "permanent disconnect -- stopping").size(), c.permanent ? 1u : 0u);
  }
}

TEST(StraveDecode, ContractAssignments) {
  Session s;
  const auto& a = s.control(kContract, contract_frame(7, "AAPL", 0));
  const auto* ca = std::get_if<StreamControl::ContractAssigned>(&a.value);
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(ca->id, 7);
  EXPECT_EQ(ca->contract->to_string(), "AAPL STOCK");
  EXPECT_EQ(s.contracts.at(7).get(), ca->contract.get());
  // The same id again replaces the contract.
  s.control(kContract, contract_frame(7, "MSFT", 0));
  EXPECT_EQ(s.contracts.at(7)->to_string(), "MSFT STOCK");
  EXPECT_EQ(s.contracts.size(), 1u);

  struct Bad {
    Bytes payload;
    std::string message;
  };
  const std::string prefix = "failed to parse CONTRACT message: stream error (ProtocolError): ";
  const std::vector<Bad> bad = {
      {{0, 0, 0, 8}, prefix + "CONTRACT payload too short: 4 bytes"},
      {cat({contract_frame(8, "IBM", 0), {1, 2}}),
       prefix + "CONTRACT frame has 2 trailing byte(s) after the contract record"},
      {{0, 0, 0, 8, 3, 0, 9}, prefix + "failed to parse contract: unknown sec_type code: 9"},
  };
  for (const auto& b : bad) {
    vlog::ScopedCapture logs(vlog::Level::Warn);
    const auto& ctl = s.control(kContract, b.payload);
    const auto* pe = std::get_if<StreamControl::ParseError>(&ctl.value);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->message, b.message);
    EXPECT_EQ(with_message(logs, "failed to parse CONTRACT message").size(), 1u);
    EXPECT_EQ(s.contracts.size(), 1u) << "the map is unchanged";
  }
}

TEST(StraveDecode, ReqResponses) {
  struct Case {
    Bytes payload;
    std::optional<std::pair<std::int32_t, StreamResponseType>> ok;
    std::string message;
  };
  const std::string prefix = "failed to parse REQ_RESPONSE: stream error (ProtocolError): ";
  const std::vector<Case> cases = {
      {{0, 0, 0, 3, 0, 0, 0, 0}, std::pair{3, StreamResponseType::Subscribed}, ""},
      {{0, 0, 0, 3, 0, 0, 0, 2, 9, 9, 9, 9}, std::pair{3, StreamResponseType::MaxStreamsReached}, ""},
      {{0, 0, 0, 3, 0, 0, 0}, std::nullopt, prefix + "REQ_RESPONSE payload too short: 7 bytes, expected 8"},
      {{0, 0, 0, 3, 0, 0, 0, 4}, std::nullopt, prefix + "unknown REQ_RESPONSE code: 4"},
      {{0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt, prefix + "unknown REQ_RESPONSE code: -1"},
  };
  for (const auto& c : cases) {
    Session s;
    const auto& ctl = s.control(kReqResponse, c.payload);
    if (c.ok) {
      const auto* rr = std::get_if<StreamControl::ReqResponse>(&ctl.value);
      ASSERT_NE(rr, nullptr);
      EXPECT_EQ(rr->req_id, c.ok->first);
      EXPECT_EQ(rr->result, c.ok->second);
    } else {
      const auto* pe = std::get_if<StreamControl::ParseError>(&ctl.value);
      ASSERT_NE(pe, nullptr);
      EXPECT_EQ(pe->message, c.message);
    }
  }
}

TEST(StraveDecode, TextFrames) {
  Session s;
  const auto& login = s.control(kMetadata, {'o', 'p', 't', 0xFF, 's'});
  const auto* ls = std::get_if<StreamControl::LoginSuccess>(&login.value);
  ASSERT_NE(ls, nullptr);
  EXPECT_EQ(ls->permissions, "opt\xEF\xBF\xBDs");
  EXPECT_TRUE(s.authenticated.load());

  struct Case {
    Bytes payload;
    std::optional<std::string> message;  // none: no event
  };
  const std::vector<Case> cases = {
      {{'b', 'a', 'd', '\t', 'x', '\n', '\r'}, std::string("bad\tx\n\r")},
      {{'a', 0x0B, 0x0C, 0x7F}, std::string("a\x0B\x0C\x7F")},
      {{'a', 0x01}, std::nullopt},
      {{0x00}, std::nullopt},
      {{'a', 0x08}, std::nullopt},
      {{0x0E}, std::nullopt},
      {{0x1F, 'z'}, std::nullopt},
      {{0xC3, 0xA9, 0xE2, 0x82}, std::string("\xC3\xA9\xEF\xBF\xBD")},
      {{}, std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.payload));
    const auto r = s.decode(kError, c.payload);
    if (!c.message) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r && r->control());
    const auto* se = std::get_if<StreamControl::ServerError>(&r->control()->value);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->message, *c.message);
  }
}

TEST(StraveDecode, Utf8Lossy) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{'a', 'b'}, "ab"},
      {{0xE2, 0x82, 0xAC}, "\xE2\x82\xAC"},
      {{0x80}, "\xEF\xBF\xBD"},
      {{0xE2, 0x82, 'x'}, "\xEF\xBF\xBDx"},                      // one replacement for the cut sequence
      {{0xF0, 0x9F, 0x98}, "\xEF\xBF\xBD"},
      {{0xC0, 0xAF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong: each byte
      {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strave::decode::utf8_lossy(in), out) << testing::PrintToString(in);
}

// Codes the decoder does not handle become UnknownFrame with a copy of the
// payload; control frames without payload map one to one.
TEST(StraveDecode, OtherCodes) {
  Session s;
  for (std::uint8_t code : {0, 1, 2, 5, 51, 54, 99}) {
    vlog::ScopedCapture logs(vlog::Level::Warn);
    const auto& ctl = s.control(code, {1, 2, 3});
    const auto* u = std::get_if<StreamControl::UnknownFrame>(&ctl.value);
    ASSERT_NE(u, nullptr) << int(code);
    EXPECT_EQ(u->code, code);
    EXPECT_EQ(u->payload, (Bytes{1, 2, 3}));
    const auto warns = with_message(logs, "unrecognized STRAVE frame code");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(field_text(warns[0], "code"), std::to_string(code));
    EXPECT_EQ(field_text(warns[0], "payload_len"), "3");
  }
  EXPECT_EQ(s.control(kConnected, {}).name(), "Connected");
  const auto& ping = s.control(kPing, {9, 8});
  const auto* p = std::get_if<StreamControl::Ping>(&ping.value);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->payload, (Bytes{9, 8}));
  EXPECT_EQ(s.control(kStart, {}).name(), "MarketOpen");
  EXPECT_EQ(s.control(kStop, {}).name(), "MarketClose");
  EXPECT_EQ(s.control(kRestart, {}).name(), "Restart");
  EXPECT_EQ(s.control(kReconnected, {}).name(), "ReconnectedServer");
  EXPECT_FALSE(s.stop.load());
}

// Unknown ids: the event carries a placeholder contract (not stored); the
// miss counter advances except within 5 s of a STOP frame.
TEST(StraveDecode, UnknownContractIds) {
  Session s;
  const std::uint64_t before = strave::decode::miss_count();
  const auto& d = s.data(kOpenInterest, fit_row({99, 1, 2, 3}));
  ASSERT_NE(d.contract(), nullptr);
  EXPECT_EQ(d.contract()->symbol_text(), "__pending:99");
  EXPECT_EQ(d.contract()->sec_type, SecType::Unknown);
  EXPECT_FALSE(d.contract()->expiration.has_value());
  EXPECT_FALSE(s.contracts.contains(99));
  EXPECT_EQ(strave::decode::miss_count(), before + 1);
  const auto& neg = s.data(kOpenInterest, fit_row({-4, 1, 2, 3}));
  EXPECT_EQ(neg.contract()->symbol_text(), "__pending:-4");
  EXPECT_EQ(strave::decode::miss_count(), before + 2);

  // A known id does not count.
  s.control(kContract, contract_frame(7, "AAPL", 0));
  s.data(kOpenInterest, fit_row({7, 1, 2, 3}));
  EXPECT_EQ(strave::decode::miss_count(), before + 2);

  // Within 5 s of STOP: no count; from 5 s on: counted again.
  s.control(kStop, {});
  s.clock.advance(2s);
  s.data(kOpenInterest, fit_row({7, 1, 2, 3}));
  EXPECT_EQ(strave::decode::miss_count(), before + 2);
  s.clock.advance(2999ms);
  s.data(kOpenInterest, fit_row({8, 1, 2, 3}));
  EXPECT_EQ(strave::decode::miss_count(), before + 2);
  s.clock.advance(1ms);
  s.data(kOpenInterest, fit_row({9, 1, 2, 3}));
  EXPECT_EQ(strave::decode::miss_count(), before + 3);
}

// The unknown-id warning is logged for the first of every 1024 misses.
TEST(StraveDecode, UnknownContractWarningIsSampled) {
  Session s;
  vlog::ScopedCapture logs(vlog::Level::Warn);
  const std::uint64_t start = strave::decode::miss_count();
  const Bytes first = fit_row({42, 1, 2, 3});
  const Bytes again = fit_row({42, 0});
  ASSERT_TRUE(s.decode(kOpenInterest, first)->data());
  for (int i = 1; i < 2048; ++i) ASSERT_TRUE(s.decode(kOpenInterest, again)->data());
  EXPECT_EQ(strave::decode::miss_count(), start + 2048);
  const auto warns =
      with_message(logs, "no contract for ID (1 of every 1024 emitted across all streaming clients in this process)");
  ASSERT_EQ(warns.size(), 2u);
  for (const auto& w : warns) {
    EXPECT_EQ(field_text(w, "contract_id"), "42");
    EXPECT_EQ(field_text(w, "kind"), "open_interest");
    EXPECT_EQ(std::stoull(field_text(w, "miss_count")) % 1024, 1u);
  }
}

// The receive stamp: nanoseconds of the wall clock; 0 before the epoch, with
// the failure counted.
TEST(StraveDecode, ReceiveStamp) {
  Session s;
  using WallDuration = std::chrono::system_clock::duration;
  s.clock.set_wall(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<WallDuration>(std::chrono::nanoseconds(1'500'000'123))));
  EXPECT_EQ(s.data(kOpenInterest, fit_row({7, 1, 2, 3})).received_at_ns(), 1'500'000'123u);

  s.clock.set_wall(std::chrono::system_clock::time_point(-5s));
  const std::uint64_t before = strave::decode::fail_count();
  EXPECT_EQ(s.data(kOpenInterest, fit_row({7, 0})).received_at_ns(), 0u);
  EXPECT_EQ(strave::decode::fail_count(), before + 1);
  // Control frames pay for the stamp too.
  s.control(kConnected, {});
  EXPECT_EQ(strave::decode::fail_count(), before + 2);
}

// The ring element's tags and the consumer's view of it.
TEST(StraveDecode, InternalEventTags) {
  Session s;
  const auto data = s.decode(kOpenInterest, fit_row({7, 1, 2, 3}));
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->value.index(), StraveEventInternal::DATA_TAG);
  const auto ev = data->to_event();
  ASSERT_TRUE(ev && ev->data());
  EXPECT_EQ(ev->data()->kind_name(), "open_interest");
  const auto ctl = s.decode(kConnected, {});
  ASSERT_TRUE(ctl.has_value());
  EXPECT_EQ(ctl->value.index(), StraveEventInternal::CONTROL_TAG);
  ASSERT_TRUE(ctl->to_event() && ctl->to_event()->control());
}

// A tick borrows its contract from the map. A contract the map drops (its id
// assigned again, or a reset) stays readable through the ticks that borrowed
// it until the ring has lapped them, one publish of slack included; a copy of
// a tick's reference owns the contract outright.
TEST(StraveContractMap, ADroppedContractLivesUntilTheRingHasLappedIt) {
  constexpr std::uint64_t kCapacity = 64;
  enum class Drop { Reassign, Reset };
  for (const Drop drop : {Drop::Reassign, Drop::Reset}) {
    SCOPED_TRACE(drop == Drop::Reassign ? "reassign" : "reset");
    Session s;
    s.contracts.set_position(10);
    s.control(kContract, contract_frame(7, "AAPL", 0));
    const StreamData& tick = s.data(kTrade, fit_row({7, 1000, 1, 100, 0, 5, 15000, 1, 20240102}));
    const strave::events::ContractRef borrowed = std::get<StreamData::Trade>(tick.value).contract.lend();
    ASSERT_TRUE(borrowed.borrowed());
    const strave::events::ContractRef owner = borrowed;
    EXPECT_FALSE(owner.borrowed()) << "a copy shares the ownership";
    std::weak_ptr<const strave::protocol::contract::Contract> watch = borrowed.shared();

    s.contracts.set_position(20);
    if (drop == Drop::Reassign) {
      s.control(kContract, contract_frame(7, "MSFT", 0));
      EXPECT_EQ(s.contracts.at(7)->to_string(), "MSFT STOCK");
    } else {
      s.contracts.clear();
      EXPECT_FALSE(s.contracts.contains(7));
    }
    ASSERT_TRUE(s.contracts.has_retired());
    s.contracts.collect(20 + kCapacity, kCapacity);
    EXPECT_TRUE(s.contracts.has_retired()) << "a tick of the last lap may still be in its slot";
    EXPECT_EQ(borrowed->to_string(), "AAPL STOCK");
    s.contracts.collect(20 + kCapacity + 1, kCapacity);
    EXPECT_FALSE(s.contracts.has_retired());
    EXPECT_FALSE(watch.expired()) << "the copy still owns it";
    EXPECT_EQ(owner->to_string(), "AAPL STOCK");
  }
}

// The ring keeps the map's contracts as long as its slots: a tick published
// before the map went away still names its contract.
TEST(StraveContractMap, TheRingKeepsTheContractsOfItsEvents) {
  auto parts = strave::ring::build_poller_producer<strave::events::StreamEvent>(64, nullptr);
  ASSERT_TRUE(parts.has_value());
  {
    Session s;
    parts->producer.retain(s.contracts.storage());
    s.control(kContract, contract_frame(7, "AAPL", 0));
    auto tick = s.decode(kTrade, fit_row({7, 1000, 1, 100, 0, 5, 15000, 1, 20240102}));
    ASSERT_TRUE(tick && tick->data());
    ASSERT_TRUE(parts->producer.try_publish(strave::ring::RingTag::Data, std::move(*tick).to_event()));
  }
  const auto& slot = parts->poller.reader.ring->slot(0);
  ASSERT_TRUE(slot.event && slot.event->data());
  const auto& contract = slot.event->data()->contract();
  EXPECT_TRUE(contract.borrowed());
  EXPECT_EQ(contract->to_string(), "AAPL STOCK");
}

// The I/O thread's road: each tick made in its ring slot, over whatever
// event of another kind (or control) the slot held a lap before, gives the
// events decode_frame gives, in order, every field alike (a placeholder
// contract's too), and the event counts reach the
// metrics at the flush with the same totals.
TEST(StraveDecode, TheStagedRoadMakesTheEventsOfDecodeFrameInTheirSlots) {
  using strave::ring::RingTag;
  const std::vector<std::pair<std::uint8_t, Bytes>> opening = {
      {kContract, contract_frame(7, "AAPL", 0)}, {kContract, contract_frame(9, "MSFT", 0)}};
  // A cycle of kinds on two contracts, first rows then deltas, with a row
  // that fails and a control between them.
  std::vector<std::pair<std::uint8_t, Bytes>> frames = opening;
  for (const std::int32_t id : {7, 9}) {
    frames.push_back({kQuote, fit_row(quote_fields(id))});
    frames.push_back({kTrade, fit_row({id, 34200000, 1, 100, 0, 5, 15000, 8, 20261218})});
    frames.push_back({kOpenInterest, fit_row({id, 34200000, 1234, 20261218})});
    frames.push_back({kOhlcvc, fit_row({id, 34200000, 100, 110, 90, 105, 1000, 10, 8, 20261218})});
  }
  // An id the server never assigned: its events name a placeholder.
  frames.push_back({kTrade, fit_row({11, 34200000, 1, 100, 0, 5, 15000, 8, 20261218})});
  for (int round = 0; round < 240; ++round) {
    const std::int32_t id = round % 2 == 0 ? 7 : 9;
    switch (round % 6) {
      case 0: frames.push_back({kQuote, fit_row({id, 10, 1, 0, round})}); break;
      case 1: frames.push_back({kTrade, fit_row({id, 10, 1, round, 0, 0, -round})}); break;
      case 2: frames.push_back({kOpenInterest, fit_row({id, 10, round})}); break;
      case 3: frames.push_back({kOhlcvc, fit_row({id, 10, 1, 2, -1, round, 7})}); break;
      case 4: frames.push_back({kMarketValue, fit_row({id, 10, 0, 0, 1})}); break;
      default: frames.push_back({kTrade, {0x12, 0xB3}}); break;  // cut off: Unparseable
    }
    if (round % 13 == 0) frames.push_back({kConnected, {}});
    if (round % 17 == 0) frames.push_back({kTrade, fit_row({11, 10, 1, round})});
  }

  const auto render = [](const strave::events::StreamEvent& e) {
    if (const auto* c = e.control()) return std::string(c->name());
    const StreamData& d = *e.data();
    std::string out = fmt::format("{} {} {} {} {}", d.kind_name(), d.ms_of_day(), d.date(), d.received_at_ns(),
                                  d.contract()->to_string());
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, StreamData::Quote>) {
            out += fmt::format(" {} {} {} {} {} {} {} {}", v.bid_size, v.bid_exchange, v.bid, v.bid_condition,
                               v.ask_size, v.ask_exchange, v.ask, v.ask_condition);
          } else if constexpr (std::is_same_v<T, StreamData::Trade>) {
            out += fmt::format(" {} {} {} {} {}", v.sequence, v.condition, v.size, v.exchange, v.price);
          } else if constexpr (std::is_same_v<T, StreamData::OpenInterest>) {
            out += fmt::format(" {}", v.open_interest);
          } else if constexpr (std::is_same_v<T, StreamData::Ohlcvc>) {
            out += fmt::format(" {} {} {} {} {} {}", v.open, v.high, v.low, v.close, v.volume, v.count);
          } else if constexpr (std::is_same_v<T, StreamData::MarketValue>) {
            out += fmt::format(" {} {} {}", v.market_bid, v.market_ask, v.market_price);
          } else {
            out += fmt::format(" {}", v.market_price);
          }
        },
        d.value);
    return out;
  };

  std::vector<std::string> want;
  std::uint64_t want_unparseable = 0;
  std::array<std::uint64_t, 5> want_counts{};
  const std::array<std::string_view, 5> kinds = {"quote", "trade", "open_interest", "ohlcvc", "market_value"};
  {
    Session s;
    metrics::ScopedCapture m;
    for (const auto& [code, payload] : frames) {
      auto r = s.decode(code, payload);
      if (!r) continue;
      if (auto e = r->to_event()) {
        want.push_back(render(*e));
      } else {
        ++want_unparseable;
      }
    }
    for (std::size_t k = 0; k < kinds.size(); ++k) want_counts[k] = kind_counter(m, metrics::STRAVE_EVENTS, kinds[k]);
  }
  ASSERT_GT(want_unparseable, 0u);
  ASSERT_GT(want.size(), frames.size() / 2);

  auto parts = strave::ring::build_poller_producer<strave::events::StreamEvent>(64, nullptr);
  ASSERT_TRUE(parts.has_value());
  auto& ring = *parts->poller.reader.ring;
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  strave::ring::StreamGuardedProducer producer(std::move(parts->producer),
                                               strave::ring::ProducerShared{dropped, {}, {}, {}});
  Session s;
  producer.producer().retain(s.contracts.storage());
  strave::decode::EventCounts counts;
  metrics::ScopedCapture m;
  std::vector<std::string> got;
  std::uint64_t got_unparseable = 0;
  std::int64_t seen = -1;
  for (const auto& [code, payload] : frames) {
    auto r = strave::decode::decode_frame_staged(code, payload, s.authenticated, s.contracts, s.stop, s.state, s.clock,
                                                 producer, counts);
    if (r) {
      EXPECT_EQ(r->data(), nullptr) << "a tick's event goes to its slot";
      if (r->control() != nullptr) {
        ASSERT_TRUE(strave::ring::publish_result(producer, std::move(*r)));
      } else {
        ASSERT_TRUE(strave::ring::stage_result(producer, std::move(*r)));
      }
    }
    producer.flush();
    // Consume what was published and hand the slots back, so that the ring
    // laps and slots are written over by other kinds.
    const std::int64_t last = ring.producer_cursor.load();
    for (; seen < last; ++seen) {
      const auto& slot = ring.slot(seen + 1);
      if (slot.tag == RingTag::Unparseable) {
        EXPECT_FALSE(slot.event.has_value());
        ++got_unparseable;
        continue;
      }
      ASSERT_TRUE(slot.event.has_value());
      got.push_back(render(*slot.event));
    }
    ring.consumer_cursor.store(last);
  }
  EXPECT_GT(static_cast<std::uint64_t>(seen + 1), 64u * 3) << "the ring went round several times";
  EXPECT_EQ(dropped->load(), 0u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got_unparseable, want_unparseable);

  EXPECT_EQ(m.counter_total(metrics::STRAVE_EVENTS), 0u) << "tallied, not yet counted";
  for (std::size_t k = 0; k < kinds.size(); ++k) EXPECT_EQ(counts.pending(k), want_counts[k]) << kinds[k];
  counts.flush();
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    EXPECT_EQ(kind_counter(m, metrics::STRAVE_EVENTS, kinds[k]), want_counts[k]) << kinds[k];
    EXPECT_EQ(counts.pending(k), 0u);
  }
  std::uint64_t total = 0;
  for (const std::uint64_t c : want_counts) total += c;
  counts.flush();
  EXPECT_EQ(m.counter_total(metrics::STRAVE_EVENTS), total) << "a second flush adds nothing";
}

}  // namespace strave_decode_test
