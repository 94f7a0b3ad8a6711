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

}  // namespace

}  // namespace strave_batch_schema_test
