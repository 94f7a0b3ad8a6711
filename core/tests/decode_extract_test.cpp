// Header lookup through aliases, text columns and the response symbol.

#include <gtest/gtest.h>

#include <functional>

#include "korvi/decode/extract.hpp"
#include "korvi/decode/headers.hpp"
#include "observability/log.hpp"

namespace vantrel::decode_extract_test {
namespace {

using namespace korvi::decode::extract;
using korvi::decode::headers::find_header;
using proto::DataTable;
namespace log = observability::log;

TEST(DecodeHeaders, LookupTable) {
  struct Case {
    std::vector<std::string_view> headers;
    std::string_view wanted;
    std::optional<std::size_t> index;
  };
  const std::vector<Case> cases = {
      {{"timestamp", "ms_of_day"}, "ms_of_day", 1},
      {{"trade_timestamp", "price"}, "ms_of_day", 0},
      {{"trade_timestamp", "price"}, "date", 0},
      {{"symbol"}, "root", 0},
      {{"symbol"}, "symbol", 0},
      {{"root"}, "symbol", std::nullopt},
      {{"MS_OF_DAY"}, "ms_of_day", std::nullopt},
      {{"price", "price"}, "price", 0},
      {{"timestamp", "trade_timestamp"}, "ms_of_day", 0},
      {{}, "price", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_header(c.headers, c.wanted), c.index) << c.wanted;
}

TEST(DecodeExtract, TextColumnCoercions) {
  DataTable t;
  t.headers = {"x", "symbol"};
  const std::vector<std::function<void()>> cells = {
      [&] { t.add_text("AAPL"); },       [&] { t.add_number(-42); },    [&] { t.add_price(15025, 8); },
      [&] { t.add_unset(); },            [&] { t.add_timestamp(1); },   [&] { t.add_null(); },
      [&] { t.add_price(1, 1); },        [&] { t.add_price(7, 0); },    [&] { t.add_price(7, 20); },
  };
  for (const auto& add : cells) {
    t.begin_row();
    t.add_number(0);
    add();
  }
  t.begin_row();  // a row too short for the column
  log::ScopedCapture capture(log::Level::Trace);
  const auto got = extract_text_column(t, "root");
  const std::vector<std::optional<std::string>> want = {"AAPL", "-42", "150.25", std::nullopt, std::nullopt,
                                                        std::nullopt, "0.000000001", "0", std::nullopt,
                                                        std::nullopt};
  EXPECT_EQ(got, want);
  std::size_t drops = 0;
  for (const auto& e : capture.events_with_target("vantrel::korvi::decode::extract")) {
    if (e.message == "dropping Price cell with out-of-range price_type from text column") {
      ++drops;
      ASSERT_NE(e.field("error"), nullptr);
      EXPECT_EQ(log::to_string(*e.field("error")), "price_type 20 outside valid range [0, 19]");
    }
  }
  EXPECT_EQ(drops, 1u);
}

TEST(DecodeExtract, ResolveWarnsOnlyForTablesWithRows) {
  DataTable t;
  t.headers = {"a"};
  log::ScopedCapture capture(log::Level::Warn);
  EXPECT_EQ(resolve_column(t, "b", "Text"), std::nullopt);
  EXPECT_TRUE(capture.events().empty());
  t.begin_row();
  EXPECT_EQ(resolve_column(t, "b", "Text"), std::nullopt);
  EXPECT_EQ(capture.events().size(), 1u);
  EXPECT_TRUE(extract_text_column(t, "b").empty());
}

TEST(DecodeExtract, ResponseSymbolTable) {
  using Cell = std::function<void(DataTable&)>;
  const Cell spy = [](DataTable& t) { t.add_text("SPY"); };
  const Cell aapl = [](DataTable& t) { t.add_text("AAPL"); };
  const Cell n = [](DataTable& t) { t.add_number(1); };
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::vector<Cell> rows;
    ResponseSymbol want;
  };
  const std::vector<Case> cases = {
      {"shared", {"root"}, {spy, spy}, {ResponseSymbol::Shared{"SPY"}}},
      {"per row", {"symbol"}, {spy, aapl}, {ResponseSymbol::PerRow{{"SPY", "AAPL"}}}},
      {"number first", {"root"}, {n, spy}, {ResponseSymbol::PerRow{{"", "SPY"}}}},
      {"numbers only", {"root"}, {n, n}, {ResponseSymbol::NoSymbol{}}},
      {"no rows", {"root"}, {}, {ResponseSymbol::Shared{""}}},
      {"no column", {"x"}, {spy}, {ResponseSymbol::NoSymbol{}}},
  };
  for (const auto& c : cases) {
    DataTable t;
    t.headers = c.headers;
    for (const auto& cell : c.rows) {
      t.begin_row();
      cell(t);
    }
    EXPECT_EQ(response_symbol(t), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::decode_extract_test
