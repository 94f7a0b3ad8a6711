#include "strave/batch_schema.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace strave_batch_schema_test {

namespace {

using vantrel::arrow::Array;
using vantrel::arrow::Type;
using vantrel::strave::batch_schema::StreamBatchBuilder;
using vantrel::strave::batch_schema::stream_batch_schema;
using vantrel::strave::events::ContractPtr;
using vantrel::strave::events::StreamData;
using vantrel::strave::protocol::contract::Contract;
using vantrel::zelko::types::enums::SecType;

ContractPtr stock(const char* root) { return std::make_shared<const Contract>(Contract::stock(root)); }
ContractPtr index_of(const char* root) { return std::make_shared<const Contract>(Contract::index(root)); }
ContractPtr option(const char* root, std::int32_t exp, bool call, std::int32_t thousandths) {
  Contract c;
  c.symbol = std::make_shared<const std::string>(root);
  c.sec_type = SecType::Option;
  c.expiration = exp;
  c.is_call = call;
  c.strike_thousandths = thousandths;
  return std::make_shared<const Contract>(std::move(c));
}
ContractPtr pending(std::int32_t id) {
  Contract c;
  c.symbol = std::make_shared<const std::string>("__pending:" + std::to_string(id));
  return std::make_shared<const Contract>(std::move(c));
}

// A cell as read back: null, an integer, a float or a text.
using Read = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string>;

Read read(const Array& a, std::int64_t i) {
  if (!a.is_valid(i)) return std::monostate{};
  switch (a.type()) {
    case Type::Int32: return std::int64_t{a.int32_at(i)};
    case Type::Int64: return a.int64_at(i);
    case Type::UInt64: return a.uint64_at(i);
    case Type::Float64: return a.float64_at(i);
    case Type::Utf8: return std::string(a.utf8_at(i));
  }
  return std::monostate{};
}

// Row i of a batch: the non-null cells by column name.
std::map<std::string, Read> row(const vantrel::arrow::RecordBatch& b, std::int64_t i) {
  std::map<std::string, Read> out;
  for (std::size_t c = 0; c < b.fields().size(); ++c) {
    Read v = read(b.columns()[c], i);
    if (!std::holds_alternative<std::monostate>(v)) out[b.fields()[c].name] = v;
  }
  return out;
}

std::int64_t I(std::int64_t v) { return v; }

TEST(StraveBatchSchema, TheThirtyTwoColumns) {
  // (name, type, nullable), as the streamed batch publishes them.
  const std::vector<std::tuple<std::string, Type, bool>> want = {
      {"event_type", Type::Utf8, false},     {"symbol", Type::Utf8, false},       {"sec_type", Type::Int32, false},
      {"expiration", Type::Int32, true},     {"strike", Type::Float64, true},     {"right", Type::Utf8, true},
      {"ms_of_day", Type::Int32, false},     {"date", Type::Int32, false},        {"received_at_ns", Type::UInt64, false},
      {"bid", Type::Float64, true},          {"bid_size", Type::Int32, true},     {"bid_exchange", Type::Int32, true},
      {"bid_condition", Type::Int32, true},  {"ask", Type::Float64, true},        {"ask_size", Type::Int32, true},
      {"ask_exchange", Type::Int32, true},   {"ask_condition", Type::Int32, true}, {"price", Type::Float64, true},
      {"size", Type::Int32, true},           {"exchange", Type::Int32, true},     {"sequence", Type::Int32, true},
      {"condition", Type::Int32, true},      {"open_interest", Type::Int32, true}, {"open", Type::Float64, true},
      {"high", Type::Float64, true},         {"low", Type::Float64, true},        {"close", Type::Float64, true},
      {"volume", Type::Int64, true},         {"count", Type::Int64, true},        {"market_bid", Type::Float64, true},
      {"market_ask", Type::Float64, true},   {"market_price", Type::Float64, true},
  };
  const auto& fields = stream_batch_schema();
  ASSERT_EQ(fields.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(fields[i].name, std::get<0>(want[i]));
    EXPECT_EQ(fields[i].type, std::get<1>(want[i])) << fields[i].name;
    EXPECT_EQ(fields[i].nullable, std::get<2>(want[i])) << fields[i].name;
  }
}

TEST(StraveBatchSchema, EachKindFillsItsColumnsAndNullsTheRest) {
  const std::uint64_t stamp = std::numeric_limits<std::uint64_t>::max() - 5;
  struct Case {
    StreamData event;
    std::map<std::string, Read> cells;
  };
  const std::vector<Case> cases = {
      {StreamData{StreamData::Quote{34200000, 10, 4, 150.25, 1, 20, 7, 150.5, 2, 20240102, stamp, stock("AAPL")}},
       {{"event_type", "quote"}, {"symbol", "AAPL"}, {"sec_type", I(0)}, {"ms_of_day", I(34200000)},
        {"date", I(20240102)}, {"received_at_ns", stamp}, {"bid", 150.25}, {"bid_size", I(10)},
        {"bid_exchange", I(4)}, {"bid_condition", I(1)}, {"ask", 150.5}, {"ask_size", I(20)}, {"ask_exchange", I(7)},
        {"ask_condition", I(2)}}},
      {StreamData{StreamData::Trade{34200001, 99, 5, 300, 3, 150.0, 20240102, 7,
                                    option("SPY", 20240315, true, 5400000)}},
       {{"event_type", "trade"}, {"symbol", "SPY"}, {"sec_type", I(1)}, {"expiration", I(20240315)},
        {"strike", 5400.0}, {"right", "C"}, {"ms_of_day", I(34200001)}, {"date", I(20240102)},
        {"received_at_ns", std::uint64_t{7}}, {"price", 150.0}, {"size", I(300)}, {"exchange", I(3)},
        {"sequence", I(99)}, {"condition", I(5)}}},
      {StreamData{StreamData::OpenInterest{0, 12345, 20240103, 0, option("SPY", 20240315, false, 452500)}},
       {{"event_type", "open_interest"}, {"symbol", "SPY"}, {"sec_type", I(1)}, {"expiration", I(20240315)},
        {"strike", 452.5}, {"right", "P"}, {"ms_of_day", I(0)}, {"date", I(20240103)},
        {"received_at_ns", std::uint64_t{0}}, {"open_interest", I(12345)}}},
      {StreamData{StreamData::Ohlcvc{60000, 1.0, 2.0, 0.5, 1.5, 4294967295, 17, 20240102, 1, stock("MSFT")}},
       {{"event_type", "ohlcvc"}, {"symbol", "MSFT"}, {"sec_type", I(0)}, {"ms_of_day", I(60000)},
        {"date", I(20240102)}, {"received_at_ns", std::uint64_t{1}}, {"open", 1.0}, {"high", 2.0}, {"low", 0.5},
        {"close", 1.5}, {"volume", I(4294967295)}, {"count", I(17)}}},
      {StreamData{StreamData::MarketValue{1, 9.5, 10.5, 10.0, 20240102, 2, stock("AAPL")}},
       {{"event_type", "market_value"}, {"symbol", "AAPL"}, {"sec_type", I(0)}, {"ms_of_day", I(1)},
        {"date", I(20240102)}, {"received_at_ns", std::uint64_t{2}}, {"market_bid", 9.5}, {"market_ask", 10.5},
        {"market_price", 10.0}}},
      {StreamData{StreamData::IndexMarketValue{2, 4700.25, 20240102, 3, index_of("SPX")}},
       {{"event_type", "index_market_value"}, {"symbol", "SPX"}, {"sec_type", I(2)}, {"ms_of_day", I(2)},
        {"date", I(20240102)}, {"received_at_ns", std::uint64_t{3}}, {"market_price", 4700.25}}},
      // A tick for a contract id the session has not been told of yet.
      {StreamData{StreamData::Trade{5, 1, 0, 1, 0, 1.0, 20240102, 4, pending(77)}},
       {{"event_type", "trade"}, {"symbol", "__pending:77"}, {"sec_type", I(-1)}, {"ms_of_day", I(5)},
        {"date", I(20240102)}, {"received_at_ns", std::uint64_t{4}}, {"price", 1.0}, {"size", I(1)},
        {"exchange", I(0)}, {"sequence", I(1)}, {"condition", I(0)}}},
  };
  auto builder = StreamBatchBuilder::with_capacity_and_schema(cases.size());
  for (const auto& c : cases) ASSERT_TRUE(builder.append_data(c.event));
  auto batch = builder.finish();
  ASSERT_TRUE(batch.has_value()) << batch.error();
  ASSERT_TRUE(batch->has_value());
  const auto& b = **batch;
  ASSERT_EQ(b.num_rows(), static_cast<std::int64_t>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(row(b, static_cast<std::int64_t>(i)), cases[i].cells) << "row " << i;
  }
}

TEST(StraveBatchSchema, FinishHandsOverTheRowsAndStartsAgain) {
  auto builder = StreamBatchBuilder::with_capacity_and_schema(2);
  auto none = builder.finish();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value()) << "no rows, no batch";

  const StreamData quote{StreamData::Quote{1, 1, 1, 1.0, 1, 1, 1, 1.0, 1, 20240102, 1, stock("A")}};
  EXPECT_TRUE(builder.append_data(quote));
  EXPECT_TRUE(builder.append_data(quote));
  EXPECT_FALSE(builder.append_data(quote)) << "a full builder takes no row";
  EXPECT_EQ(builder.rows(), 2u);
  auto first = builder.finish();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->num_rows(), 2);
  EXPECT_EQ(builder.rows(), 0u);
  EXPECT_EQ(builder.capacity(), 2u);

  const StreamData trade{StreamData::Trade{2, 2, 2, 2, 2, 2.0, 20240102, 2, stock("B")}};
  EXPECT_TRUE(builder.append_data(trade));
  auto second = builder.finish();
  ASSERT_TRUE(second.has_value() && second->has_value());
  ASSERT_EQ((*second)->num_rows(), 1);
  EXPECT_EQ(row(**second, 0).at("symbol"), Read(std::string("B")));
  // The first batch is untouched by the builder's reuse.
  EXPECT_EQ(row(**first, 1).at("symbol"), Read(std::string("A")));
  EXPECT_EQ((*first)->columns()[0].length(), 2);
}

// A sequence of rows in one batch reads back row for row as each event does
// in a batch of its own: runs of one kind or one contract, their breaks, and
// every kind after every other.
TEST(StraveBatchSchema, ABatchOfManyRowsReadsAsItsRowsOneByOne) {
  const ContractPtr spy = stock("SPY");
  const ContractPtr spy_again = stock("SPY");  // equal, another object
  const ContractPtr call = option("SPY", 20240315, true, 5400000);
  const ContractPtr put = option("SPY", 20240315, false, 5400000);
  const ContractPtr other_strike = option("SPY", 20240315, false, 5405000);
  const ContractPtr later = option("SPY", 20240322, false, 5405000);
  const ContractPtr empty_symbol = stock("");
  auto trade = [](std::int32_t i, ContractPtr c) {
    return StreamData{StreamData::Trade{i, i + 1, i % 3, 100 + i, i % 5, 10.0 + i, 20240102,
                                        static_cast<std::uint64_t>(i), std::move(c)}};
  };
  auto quote = [](std::int32_t i, ContractPtr c) {
    return StreamData{StreamData::Quote{i, 1, 2, 3.5 + i, 4, 5, 6, 7.5, 8, 20240102, 9, std::move(c)}};
  };
  auto every_kind = [](std::int32_t i, ContractPtr c) {
    return std::vector<StreamData>{
        StreamData{StreamData::Quote{i, 1, 2, 3.5, 4, 5, 6, 7.5, 8, 20240102, 9, c}},
        StreamData{StreamData::Trade{i, 1, 2, 3, 4, 5.5, 20240102, 6, c}},
        StreamData{StreamData::OpenInterest{i, 7, 20240102, 8, c}},
        StreamData{StreamData::Ohlcvc{i, 1.0, 2.0, 0.5, 1.5, 4294967295, 17, 20240102, 1, c}},
        StreamData{StreamData::MarketValue{i, 9.5, 10.5, 10.0, 20240102, 2, c}},
        StreamData{StreamData::IndexMarketValue{i, 4700.25, 20240102, 3, c}},
    };
  };
  struct Case {
    std::string name;
    std::vector<StreamData> rows;
  };
  std::vector<Case> cases;
  {
    Case c{"one long run", {}};
    for (int i = 0; i < 300; ++i) c.rows.push_back(trade(i, i % 2 ? spy : spy_again));
    cases.push_back(std::move(c));
  }
  {
    Case c{"a new contract every row", {}};
    const ContractPtr cycle[] = {spy, call, put, other_strike, later, nullptr, empty_symbol, index_of("SPX")};
    for (int i = 0; i < 77; ++i) c.rows.push_back(trade(i, cycle[i % std::size(cycle)]));
    cases.push_back(std::move(c));
  }
  {
    Case c{"kinds in runs and alone", {}};
    for (int i = 0; i < 20; ++i) c.rows.push_back(trade(i, call));
    for (int i = 0; i < 9; ++i) c.rows.push_back(quote(i, call));
    for (int i = 0; i < 30; ++i) c.rows.push_back(i % 3 ? trade(i, put) : quote(i, spy));
    cases.push_back(std::move(c));
  }
  {
    Case c{"every kind after every other", {}};
    for (int i = 0; i < 6; ++i) {
      for (auto& e : every_kind(i, i % 2 ? call : spy)) c.rows.push_back(std::move(e));
      for (auto& e : every_kind(i, nullptr)) c.rows.push_back(std::move(e));
    }
    std::vector<StreamData> reversed(c.rows.rbegin(), c.rows.rend());
    for (auto& e : reversed) c.rows.push_back(std::move(e));
    cases.push_back(std::move(c));
  }
  {
    Case c{"more interleaved contracts than the builder keeps at hand", {}};
    std::vector<ContractPtr> many;
    for (int i = 0; i < 700; ++i) many.push_back(option("QQQ", 20240315 + i % 5, i % 2 == 0, 1000 * (i + 1)));
    for (int i = 0; i < 2100; ++i) c.rows.push_back(trade(i, many[static_cast<std::size_t>(i * 7) % many.size()]));
    cases.push_back(std::move(c));
  }
  {
    Case c{"a single row", {quote(1, put)}};
    cases.push_back(std::move(c));
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = StreamBatchBuilder::with_capacity_and_schema(c.rows.size() + 3);
    for (const auto& e : c.rows) ASSERT_TRUE(builder.append_data(e));
    auto batch = builder.finish();
    ASSERT_TRUE(batch.has_value()) << batch.error();
    ASSERT_TRUE(batch->has_value());
    const auto& b = **batch;
    ASSERT_EQ(b.num_rows(), static_cast<std::int64_t>(c.rows.size()));
    ASSERT_EQ(b.fields(), stream_batch_schema());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      auto alone = StreamBatchBuilder::with_capacity_and_schema(1);
      ASSERT_TRUE(alone.append_data(c.rows[i]));
      auto one = alone.finish();
      ASSERT_TRUE(one.has_value() && one->has_value());
      ASSERT_EQ(row(b, static_cast<std::int64_t>(i)), row(**one, 0)) << "row " << i;
    }
    // Every column says exactly how many nulls it holds, each one a zero in
    // its value slot, and only the nullable ones hold any.
    for (std::size_t col = 0; col < b.columns().size(); ++col) {
      const Array& a = b.columns()[col];
      ASSERT_EQ(a.length(), b.num_rows()) << b.fields()[col].name;
      std::int64_t nulls = 0;
      for (std::int64_t i = 0; i < a.length(); ++i) {
        if (a.is_valid(i)) continue;
        ++nulls;
        switch (a.type()) {
          case Type::Int32: EXPECT_EQ(a.int32_at(i), 0); break;
          case Type::Int64: EXPECT_EQ(a.int64_at(i), 0); break;
          case Type::UInt64: EXPECT_EQ(a.uint64_at(i), 0u); break;
          case Type::Float64: EXPECT_EQ(a.float64_at(i), 0.0); break;
          case Type::Utf8: EXPECT_EQ(a.utf8_at(i), ""); break;
        }
      }
      EXPECT_EQ(a.null_count(), nulls) << b.fields()[col].name;
      if (!b.fields()[col].nullable) {
        EXPECT_EQ(nulls, 0) << b.fields()[col].name;
      }
    }
  }
}

// A caller may drop a row's contract as soon as the row is appended; the
// next contract, made in its place, may take its address.
TEST(StraveBatchSchema, ARowKeepsItsContractAfterTheCallerDropsIt) {
  auto builder = StreamBatchBuilder::with_capacity_and_schema(64);
  std::vector<std::string> symbols;
  for (int i = 0; i < 64; ++i) {
    symbols.push_back("S" + std::to_string(i));
    ContractPtr c = i % 2 ? stock(symbols.back().c_str()) : option(symbols.back().c_str(), 20240315, true, 1000 + i);
    ASSERT_TRUE(builder.append_data(StreamData{StreamData::Trade{i, i, 0, 1, 0, 1.0, 20240102, 0, std::move(c)}}));
  }
  auto batch = builder.finish();
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  const auto& b = **batch;
  for (std::int64_t i = 0; i < b.num_rows(); ++i) {
    const auto r = row(b, i);
    EXPECT_EQ(r.at("symbol"), Read(symbols[static_cast<std::size_t>(i)])) << "row " << i;
    EXPECT_EQ(r.count("strike"), i % 2 ? 0u : 1u) << "row " << i;
    if (i % 2 == 0) {
      EXPECT_EQ(r.at("strike"), Read((1000.0 + static_cast<double>(i)) / 1000.0)) << "row " << i;
    }
  }
}

// However many contracts interleave, a batch holds each once: a contract
// met again costs no second copy of it, whichever others came between.
TEST(StraveBatchSchema, ABatchHoldsEachContractOnceHoweverTheyInterleave) {
  constexpr int kContracts = 700, kRounds = 20;
  auto builder = StreamBatchBuilder::with_capacity_and_schema(kContracts * kRounds);
  std::vector<std::shared_ptr<const Contract>> held;
  for (int i = 0; i < kContracts; ++i) {
    held.push_back(std::make_shared<const Contract>(Contract::stock(("S" + std::to_string(i)).c_str())));
  }
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kContracts; ++i) {
      const auto& c = held[static_cast<std::size_t>((i * 7 + round) % kContracts)];
      ASSERT_TRUE(builder.append_data(StreamData{StreamData::Trade{i, i, 0, 1, 0, 1.0, 20240102, 0, ContractPtr(c)}}));
    }
  }
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].use_count(), 2) << "contract " << i;
  auto batch = builder.finish();
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  EXPECT_EQ((*batch)->num_rows(), kContracts * kRounds);
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].use_count(), 1) << "contract " << i;
}

// Batches of one builder, of equal and of different lengths, stay as they
// were made while the builder goes on.
TEST(StraveBatchSchema, LaterBatchesLeaveEarlierOnesAlone) {
  auto builder = StreamBatchBuilder::with_capacity_and_schema(4);
  std::vector<vantrel::arrow::RecordBatch> batches;
  const std::vector<std::vector<StreamData>> inputs = {
      {StreamData{StreamData::Trade{1, 1, 1, 1, 1, 1.0, 20240102, 1, stock("A")}},
       StreamData{StreamData::Trade{2, 2, 2, 2, 2, 2.0, 20240102, 2, stock("A")}}},
      {StreamData{StreamData::Quote{3, 3, 3, 3.0, 3, 3, 3, 3.0, 3, 20240102, 3, option("B", 20240315, true, 1000)}},
       StreamData{StreamData::Quote{4, 4, 4, 4.0, 4, 4, 4, 4.0, 4, 20240102, 4, stock("C")}}},
      {StreamData{StreamData::Trade{5, 5, 5, 5, 5, 5.0, 20240102, 5, stock("D")}}},
      {StreamData{StreamData::OpenInterest{6, 6, 20240102, 6, stock("E")}},
       StreamData{StreamData::OpenInterest{7, 7, 20240102, 7, stock("E")}},
       StreamData{StreamData::OpenInterest{8, 8, 20240102, 8, stock("F")}},
       StreamData{StreamData::OpenInterest{9, 9, 20240102, 9, stock("F")}}},
  };
  std::vector<std::vector<std::map<std::string, Read>>> want;
  for (const auto& rows : inputs) {
    want.emplace_back();
    for (const auto& e : rows) {
      auto alone = StreamBatchBuilder::with_capacity_and_schema(1);
      ASSERT_TRUE(alone.append_data(e));
      auto one = alone.finish();
      ASSERT_TRUE(one.has_value() && one->has_value());
      want.back().push_back(row(**one, 0));
      ASSERT_TRUE(builder.append_data(e));
    }
    auto batch = builder.finish();
    ASSERT_TRUE(batch.has_value() && batch->has_value());
    batches.push_back(std::move(**batch));
  }
  for (std::size_t n = 0; n < batches.size(); ++n) {
    ASSERT_EQ(batches[n].num_rows(), static_cast<std::int64_t>(want[n].size()));
    for (std::size_t i = 0; i < want[n].size(); ++i)
      EXPECT_EQ(row(batches[n], static_cast<std::int64_t>(i)), want[n][i]) << "batch " << n << " row " << i;
  }
}

}  // namespace

}  // namespace strave_batch_schema_test
