// The ordered merge of a sharded request's bands: the header check and its
// drift error, the contract order of the rows, the presence and the symbols
// carried over from the bands' root-column records.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columns.hpp"
#include "error.hpp"
#include "korvi/decode/decode_error.hpp"
#include "korvi/shard/merge.hpp"
#include "proto/response.hpp"
#include "zelko/types/tick.hpp"

namespace vantrel::korvi_shard_merge_test {
namespace {

using korvi::shard::merge_typed_in_order;
using korvi::shard::RootColumn;
using korvi::shard::TypedBand;
using zelko::types::tick::GreeksAllTick;
using zelko::types::tick::IndexPriceAtTimeTick;
using zelko::types::tick::OptionContract;
using zelko::types::tick::PriceTick;
using zelko::types::tick::TradeTick;
using Opt = std::optional<std::string>;
using Names = std::vector<std::string>;

const Names kTradeHeader = {"ms_of_day", "price", "expiration", "strike", "right"};
const Names kRootHeader = {"ms_of_day", "root", "price", "expiration", "strike", "right"};

std::vector<std::string_view> views(const Names& names) { return {names.begin(), names.end()}; }

// A record's root column as one chunk of `values` leaves it (absent: a null cell).
RootColumn root_of(const std::vector<Opt>& values) {
  proto::DataTable chunk;
  chunk.headers = {"ms_of_day", "root"};
  for (const auto& v : values) {
    chunk.begin_row();
    chunk.add_number(0);
    if (v) {
      chunk.add_text(*v);
    } else {
      chunk.add_null();
    }
  }
  RootColumn root;
  root.observe_chunk(0, chunk, 1);
  return root;
}
RootColumn uniform(Opt value, std::size_t rows) { return root_of(std::vector<Opt>(rows, value)); }

// A contract row of T, told apart from the others by its ms_of_day tag.
template <class T>
T contract_row(std::int32_t expiration, double strike, char32_t right, std::int32_t tag) {
  T row{};
  row.ms_of_day = tag;
  row.expiration = expiration;
  row.strike = strike;
  row.right = right;
  return row;
}

template <class T>
std::vector<std::int32_t> tags(const vantrel::columns::RowSegments<T>& rows) {
  std::vector<std::int32_t> out;
  for (const auto& r : rows) out.push_back(r.ms_of_day);
  return out;
}

template <class T>
TypedBand<T> band(Names headers, std::vector<T> rows, RootColumn root = {}) {
  return TypedBand<T>{std::move(headers), std::move(rows), std::move(root)};
}

// --- header check -----------------------------------------------------------

struct DriftCase {
  std::string name;
  std::vector<Names> headers;  // one band each, without rows
  std::size_t chunk_index;
  std::string first;
  std::string chunk;
};

TEST(KorviShardMerge, HeaderDriftNamesBandAndBothHeaders) {
  const Names h = {"ms_of_day", "price"};
  const Names swapped = {"price", "ms_of_day"};
  const std::vector<DriftCase> cases = {
      {"reordered_names", {h, h, swapped}, 2, "ms_of_day,price", "price,ms_of_day"},
      {"empty_header_keeps_its_position", {h, {}, {"ms_of_day", "price", "date"}}, 2, "ms_of_day,price",
       "ms_of_day,price,date"},
      {"reference_after_leading_empty", {{}, h, {"ms_of_day"}}, 2, "ms_of_day,price", "ms_of_day"},
      {"byte_for_byte", {h, {"ms_of_day", "Price"}}, 1, "ms_of_day,price", "ms_of_day,Price"},
      {"first_difference_wins", {h, {"price"}, swapped}, 1, "ms_of_day,price", "price"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TypedBand<PriceTick>> bands;
    for (const auto& names : c.headers) bands.push_back(band<PriceTick>(names, {PriceTick{}}));
    auto merged = merge_typed_in_order<PriceTick>(std::move(bands));
    ASSERT_FALSE(merged);
    const std::string drift = "chunk " + std::to_string(c.chunk_index) +
                              " headers drifted from first-chunk schema; first: [" + c.first + "]; chunk: [" +
                              c.chunk + "]";
    EXPECT_EQ(merged.error().to_string(), "decode failed (codec: " + drift + "): " + drift);
    const auto* decode = merged.error().get_if<error::Error::Decode>();
    ASSERT_NE(decode, nullptr);
    ASSERT_NE(decode->source, nullptr);
    const auto* cause = decode->source->as<korvi::decode::error::DecodeError>();
    ASSERT_NE(cause, nullptr);
    const auto* fields = std::get_if<korvi::decode::error::DecodeError::ChunkHeaderDrift>(&cause->value);
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(fields->chunk_index, c.chunk_index);
    EXPECT_EQ(fields->first, c.first);
    EXPECT_EQ(fields->chunk, c.chunk);
  }
}

struct HeaderCase {
  std::string name;
  std::vector<TypedBand<TradeTick>> bands;
  Names reference;
  std::vector<std::int32_t> tags;
};

TEST(KorviShardMerge, EmptyHeadersAndEmptyBandsAreHarmless) {
  const Names h = {"ms_of_day", "price", "date"};
  std::vector<HeaderCase> cases;
  cases.push_back({"no_bands", {}, {}, {}});
  cases.push_back({"all_headerless_and_empty", {band<TradeTick>({}, {}), band<TradeTick>({}, {})}, {}, {}});
  {
    HeaderCase c{"leading_empty_band_then_reference", {}, h, {1, 2}};
    c.bands.push_back(band<TradeTick>({}, {}));
    c.bands.push_back(band<TradeTick>(h, {contract_row<TradeTick>(0, 0, 0, 1)}));
    c.bands.push_back(band<TradeTick>(h, {contract_row<TradeTick>(0, 0, 0, 2)}));
    cases.push_back(std::move(c));
  }
  {
    HeaderCase c{"rowless_band_is_the_reference", {}, h, {1}};
    c.bands.push_back(band<TradeTick>(h, {}));
    c.bands.push_back(band<TradeTick>({}, {contract_row<TradeTick>(0, 0, 0, 1)}));
    cases.push_back(std::move(c));
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = merge_typed_in_order<TradeTick>(std::move(c.bands));
    ASSERT_TRUE(merged) << merged.error().to_string();
    EXPECT_EQ(tags(merged->rows), c.tags);
    // The same rule an unsplit request applies to the reference header.
    EXPECT_EQ(merged->presence, columns::WireColumns<TradeTick>::present_columns(views(c.reference)));
    EXPECT_FALSE(merged->presence.common_symbol);
    EXPECT_FALSE(merged->presence.symbols);
  }
}

TEST(KorviShardMerge, PresenceComesFromTheReferenceHeader) {
  std::vector<TypedBand<TradeTick>> bands;
  bands.push_back(band<TradeTick>({}, {}));
  bands.push_back(band<TradeTick>(kTradeHeader, {contract_row<TradeTick>(20240119, 10, U'C', 1)}));
  auto merged = merge_typed_in_order<TradeTick>(std::move(bands));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->presence.columns, (Names{"ms_of_day", "price", "expiration", "strike", "right"}));
}

// --- row order ----------------------------------------------------------------

template <class T>
class KorviShardMergeContracts : public ::testing::Test {};
using ContractTypes = ::testing::Types<TradeTick, GreeksAllTick>;
TYPED_TEST_SUITE(KorviShardMergeContracts, ContractTypes);

struct Contract {
  std::int32_t expiration;
  double strike;
  char32_t right;
};

struct OrderCase {
  std::string name;
  // Per band, its rows as (contract, tag).
  std::vector<std::vector<std::pair<Contract, std::int32_t>>> bands;
  std::vector<std::int32_t> expected;
};

constexpr std::int32_t E1 = 20231215;
constexpr std::int32_t E2 = 20240119;

std::vector<OrderCase> order_cases() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan_pos = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
  const double nan_neg = std::bit_cast<double>(std::uint64_t{0xFFF8000000000000});
  const Contract a{E1, 100, U'C'};
  const Contract b{E1, 105, U'C'};
  const Contract flat{0, 0.0, 0};
  return {
      {"no_contract_columns_keeps_band_order",
       {{{flat, 4}, {flat, 3}}, {{flat, 2}}, {{flat, 1}, {flat, 0}}, {{flat, 9}}},
       {4, 3, 2, 1, 0, 9}},
      {"date_bands_group_each_contract", {{{a, 1}, {a, 2}, {b, 3}}, {{a, 4}, {b, 5}, {b, 6}}}, {1, 2, 4, 3, 5, 6}},
      {"right_split_calls_then_puts_per_strike",
       {{{{E1, 10, U'C'}, 1}, {{E1, 20, U'C'}, 2}}, {{{E1, 10, U'P'}, 3}, {{E1, 20, U'P'}, 4}}},
       {1, 3, 2, 4}},
      {"zero_expiration_last", {{{{0, 100, U'C'}, 1}, {{E2, 100, U'C'}, 2}, {{E1, 100, U'C'}, 3}}}, {3, 2, 1}},
      {"expiration_before_strike", {{{{E2, 1, U'C'}, 1}, {{E1, 99, U'P'}, 2}}}, {2, 1}},
      {"zero_strike_after_nonzero", {{{{E1, 0.0, U'C'}, 1}, {{E1, 50, U'C'}, 2}, {{E1, 10, U'C'}, 3}}}, {3, 2, 1}},
      {"negative_strikes_ascend", {{{{E1, -1, U'C'}, 1}, {{E1, -3, U'C'}, 2}, {{E1, 2, U'C'}, 3}}}, {2, 1, 3}},
      {"signed_zeros_two_contracts_minus_first",
       {{{{E1, 0.0, U'C'}, 1}, {{E1, 5, U'C'}, 2}, {{E1, -0.0, U'C'}, 3}, {{E1, 0.0, U'C'}, 4}}},
       {2, 3, 1, 4}},
      {"nan_sign_clear_after_every_number", {{{{E1, nan_pos, U'C'}, 1}, {{E1, inf, U'C'}, 2}, {{E1, 1, U'C'}, 3}}}, {3, 2, 1}},
      {"nan_sign_set_before_every_number",
       {{{{E1, 1, U'C'}, 1}, {{E1, -inf, U'C'}, 2}, {{E1, nan_neg, U'C'}, 3}}},
       {3, 2, 1}},
      {"calls_puts_then_other_rights", {{{{E1, 10, U'X'}, 1}, {{E1, 10, U'P'}, 2}, {{E1, 10, U'C'}, 3}}}, {3, 2, 1}},
      {"other_rights_are_one_contract", {{{{E1, 10, U'Y'}, 1}, {{E1, 10, U'X'}, 2}}, {{{E1, 10, U'X'}, 3}}}, {1, 2, 3}},
      {"a_b_a_runs_join_in_order", {{{b, 1}, {a, 2}, {b, 3}, {a, 4}}, {{a, 5}}}, {2, 4, 5, 1, 3}},
      {"contract_missing_from_middle_band", {{{b, 1}}, {{a, 2}}, {{b, 3}}}, {2, 1, 3}},
  };
}

TYPED_TEST(KorviShardMergeContracts, RowsFollowContractThenBandOrder) {
  using T = TypeParam;
  for (const auto& c : order_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<TypedBand<T>> bands;
    std::size_t total = 0;
    for (const auto& rows : c.bands) {
      std::vector<T> typed;
      for (const auto& [k, tag] : rows) typed.push_back(contract_row<T>(k.expiration, k.strike, k.right, tag));
      total += typed.size();
      bands.push_back(band<T>(kTradeHeader, std::move(typed)));
    }
    auto merged = merge_typed_in_order<T>(std::move(bands));
    ASSERT_TRUE(merged) << merged.error().to_string();
    EXPECT_EQ(tags(merged->rows), c.expected);
    EXPECT_EQ(merged->rows.size(), total);
  }
}

TYPED_TEST(KorviShardMergeContracts, RowsArriveWhole) {
  using T = TypeParam;
  T row = contract_row<T>(E1, 42.5, U'P', 7);
  row.date = 20231201;
  std::vector<TypedBand<T>> bands;
  bands.push_back(band<T>(kTradeHeader, {row}));
  auto merged = merge_typed_in_order<T>(std::move(bands));
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->rows.size(), 1u);
  EXPECT_EQ(merged->rows[0], row);
}

template <class T>
class KorviShardMergeFlat : public ::testing::Test {};
using FlatTypes = ::testing::Types<PriceTick, IndexPriceAtTimeTick>;
TYPED_TEST_SUITE(KorviShardMergeFlat, FlatTypes);

TYPED_TEST(KorviShardMergeFlat, BandsAreConcatenatedInBandOrder) {
  using T = TypeParam;
  auto row = [](std::int32_t tag) {
    T r{};
    r.ms_of_day = tag;
    r.price = 1000.0 - tag;
    return r;
  };
  const Names h = {"ms_of_day", "price", "date"};
  std::vector<TypedBand<T>> bands;
  bands.push_back(band<T>(h, {row(30), row(20)}));
  bands.push_back(band<T>(h, {}));
  bands.push_back(band<T>(h, {row(10), row(40)}));
  bands.push_back(band<T>(h, {row(0)}));
  auto merged = merge_typed_in_order<T>(std::move(bands));
  ASSERT_TRUE(merged);
  EXPECT_EQ(tags(merged->rows), (std::vector<std::int32_t>{30, 20, 10, 40, 0}));
}

TEST(KorviShardMerge, OptionContractsKeepBandOrderAndTheirOwnSymbols) {
  const Names h = {"root", "expiration", "strike", "right"};
  std::vector<TypedBand<OptionContract>> bands;
  bands.push_back(band<OptionContract>(h, {{"SPY", E2, 500, U'P'}, {"SPY", E1, 400, U'C'}}, uniform("SPY", 2)));
  bands.push_back(band<OptionContract>(h, {{"AAPL", E1, 100, U'C'}}, uniform("AAPL", 1)));
  auto merged = merge_typed_in_order<OptionContract>(std::move(bands));
  ASSERT_TRUE(merged);
  const std::vector<OptionContract> expected = {
      {"SPY", E2, 500, U'P'}, {"SPY", E1, 400, U'C'}, {"AAPL", E1, 100, U'C'}};
  EXPECT_EQ(merged->rows, expected);
  EXPECT_TRUE(merged->presence.contains("symbol"));
  EXPECT_FALSE(merged->presence.common_symbol);
  EXPECT_FALSE(merged->presence.symbols);
}

// --- symbols -------------------------------------------------------------------

struct SymbolBand {
  Names headers;
  std::vector<std::pair<Contract, std::int32_t>> rows;
  RootColumn root;
};

struct SymbolCase {
  std::string name;
  std::vector<SymbolBand> bands;
  std::vector<std::int32_t> tags;                     // result order
  std::optional<std::string> common;                  // single symbol
  std::optional<std::vector<std::string>> per_row;    // per-row list
};

std::vector<SymbolCase> symbol_cases() {
  const Contract a{E1, 100, U'C'};
  const Contract b{E1, 200, U'C'};
  const Names symbol_header = {"ms_of_day", "symbol", "price"};
  std::vector<SymbolCase> cases;
  cases.push_back({"same_uniform_text_is_single",
                   {{kRootHeader, {{a, 1}}, uniform("SPY", 1)}, {kRootHeader, {{a, 2}, {a, 3}}, uniform("SPY", 2)}},
                   {1, 2, 3},
                   "SPY",
                   std::nullopt});
  // Band 1's contract sorts first, so its symbol leads the list.
  cases.push_back({"differing_uniform_texts_per_row_in_result_order",
                   {{kRootHeader, {{b, 1}, {b, 2}}, uniform("AAA", 2)}, {kRootHeader, {{a, 3}}, uniform("BBB", 1)}},
                   {3, 1, 2},
                   std::nullopt,
                   std::vector<std::string>{"BBB", "AAA", "AAA"}});
  cases.push_back({"per_row_absent_values_are_empty",
                   {{kRootHeader, {{a, 1}, {a, 2}, {a, 3}}, root_of({"SPY", std::nullopt, "QQQ"})},
                    {kRootHeader, {{b, 4}}, uniform("IWM", 1)}},
                   {1, 2, 3, 4},
                   std::nullopt,
                   std::vector<std::string>{"SPY", "", "QQQ", "IWM"}});
  cases.push_back({"every_band_empty_is_empty_single",
                   {{kRootHeader, {}, {}}, {kRootHeader, {}, {}}},
                   {},
                   std::string(),
                   std::nullopt});
  cases.push_back({"uniform_absent_everywhere_attaches_nothing",
                   {{kRootHeader, {{a, 1}}, uniform(std::nullopt, 1)}, {kRootHeader, {{a, 2}}, uniform(std::nullopt, 1)}},
                   {1, 2},
                   std::nullopt,
                   std::nullopt});
  cases.push_back({"text_and_absent_differ",
                   {{kRootHeader, {{a, 1}}, uniform("SPY", 1)}, {kRootHeader, {{a, 2}, {a, 3}}, uniform(std::nullopt, 2)}},
                   {1, 2, 3},
                   std::nullopt,
                   std::vector<std::string>{"SPY", "", ""}});
  cases.push_back({"unseen_counts_as_absent",
                   {{kRootHeader, {{a, 1}}, RootColumn()}, {kRootHeader, {{a, 2}}, uniform("SPY", 1)}},
                   {1, 2},
                   std::nullopt,
                   std::vector<std::string>{"", "SPY"}});
  cases.push_back({"rowless_band_ignored_by_the_decision",
                   {{kRootHeader, {}, {}}, {kRootHeader, {{a, 1}}, uniform("SPY", 1)}},
                   {1},
                   "SPY",
                   std::nullopt});
  cases.push_back({"symbol_column_stands_for_root",
                   {{symbol_header, {{a, 1}}, uniform("SPY", 1)}, {symbol_header, {{a, 2}}, uniform("SPY", 1)}},
                   {1, 2},
                   "SPY",
                   std::nullopt});
  cases.push_back({"no_root_column_attaches_nothing",
                   {{kTradeHeader, {{a, 1}}, uniform("SPY", 1)}, {kTradeHeader, {{a, 2}}, uniform("QQQ", 1)}},
                   {1, 2},
                   std::nullopt,
                   std::nullopt});
  return cases;
}

TEST(KorviShardMerge, SymbolsFromRootColumns) {
  for (auto& c : symbol_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<TypedBand<TradeTick>> bands;
    for (auto& sb : c.bands) {
      std::vector<TradeTick> rows;
      for (const auto& [k, tag] : sb.rows) rows.push_back(contract_row<TradeTick>(k.expiration, k.strike, k.right, tag));
      bands.push_back(band<TradeTick>(sb.headers, std::move(rows), std::move(sb.root)));
    }
    auto merged = merge_typed_in_order<TradeTick>(std::move(bands));
    ASSERT_TRUE(merged) << merged.error().to_string();
    EXPECT_EQ(tags(merged->rows), c.tags);
    EXPECT_EQ(merged->presence.common_symbol, c.common);
    EXPECT_EQ(merged->presence.symbols, c.per_row);
    EXPECT_FALSE(merged->presence.contains("symbol"));
  }
}

TEST(KorviShardMerge, RootFixturesHaveTheIntendedStates) {
  // The symbol table leans on these; a change in how chunks fold would make
  // its cases test something else.
  EXPECT_TRUE(root_of({"SPY", std::nullopt, "QQQ"}).is_per_row());
  EXPECT_EQ(uniform("SPY", 2).state(), RootColumn::State(RootColumn::Uniform{"SPY"}));
  EXPECT_EQ(uniform(std::nullopt, 2).state(), RootColumn::State(RootColumn::Uniform{std::nullopt}));
}

}  // namespace
}  // namespace vantrel::korvi_shard_merge_test
