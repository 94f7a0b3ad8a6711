#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow/batch.hpp"
#include "arrow/c_export.hpp"
#include "arrow_c_consumer.h"
#include "error.hpp"
#include "flatfiles/arrow.hpp"
#include "flatfiles/decoded_row.hpp"

namespace flatfiles_arrow_test {

namespace {

using vantrel::error::DecodeErrorKind;
using vantrel::error::Error;
using vantrel::flatfiles::arrow::rows_to_arrow;
using vantrel::flatfiles::decoded_row::ColumnNames;
using vantrel::flatfiles::decoded_row::DecodedFlatFile;
using vantrel::flatfiles::decoded_row::FlatFileRow;
using vantrel::flatfiles::decoded_row::FlatFileValue;
namespace va = vantrel::arrow;

FlatFileValue I(std::int32_t v) { return FlatFileValue{FlatFileValue::Int{v}}; }
FlatFileValue P(double v) { return FlatFileValue{FlatFileValue::Price{v}}; }

FlatFileRow stock(std::string symbol, std::vector<FlatFileValue> values) {
  return FlatFileRow{std::move(symbol), std::nullopt, std::nullopt, std::nullopt, std::move(values)};
}
FlatFileRow option(std::string symbol, std::int32_t exp, double strike, char right, std::vector<FlatFileValue> values) {
  return FlatFileRow{std::move(symbol), exp, strike, right, std::move(values)};
}

std::string take(char* text) {
  std::string s = text != nullptr ? text : "(null)";
  cc_free(text);
  return s;
}

// The schema and the batch as a foreign reader of the C data interface
// sees them.
std::string render(const va::RecordBatch& batch) {
  ArrowSchema schema{};
  ArrowArray array{};
  va::export_schema(batch, &schema);
  va::export_array(batch, &array);
  std::string out = take(cc_render_schema(&schema)) + take(cc_render_batch(&schema, &array));
  EXPECT_EQ(cc_release_array(&array), 0);
  EXPECT_EQ(cc_release_schema(&schema), 0);
  return out;
}

struct Case {
  std::string what;
  ColumnNames names;
  std::vector<FlatFileRow> rows;
  std::string rendered;
};

const std::string kContractFields =
    "field \"symbol\" u non-null\n"
    "field \"expiration\" i nullable\n"
    "field \"strike\" g nullable\n"
    "field \"right\" u nullable\n";

std::vector<Case> cases() {
  return {
      {"no rows", {}, {}, "+s name=\"\" flags=0 children=0\n+s length=0 nulls=0 children=0\n"},
      {"no rows of a file with columns",
       {"bid", "ask"},
       {},
       "+s name=\"\" flags=0 children=0\n+s length=0 nulls=0 children=0\n"},
      {"stock rows: contract columns all null",
       {"ms_of_day", "price", "size"},
       {stock("AAPL", {I(600), P(185.25), I(100)}), stock("MSFT", {I(601), P(-2.5), I(-7)})},
       "+s name=\"\" flags=0 children=7\n" + kContractFields +
           "field \"ms_of_day\" i non-null\n"
           "field \"price\" g non-null\n"
           "field \"size\" i non-null\n"
           "+s length=2 nulls=0 children=7\n"
           "\"symbol\" u length=2 nulls=0 bitmap=none: [\"AAPL\", \"MSFT\"]\n"
           "\"expiration\" i length=2 nulls=2 bitmap=00: [null, null]\n"
           "\"strike\" g length=2 nulls=2 bitmap=00: [null, null]\n"
           "\"right\" u length=2 nulls=2 bitmap=00: [null, null]\n"
           "\"ms_of_day\" i length=2 nulls=0 bitmap=none: [600, 601]\n"
           "\"price\" g length=2 nulls=0 bitmap=none: [185.25, -2.5]\n"
           "\"size\" i length=2 nulls=0 bitmap=none: [100, -7]\n"},
      {"option rows: contract columns filled",
       {"bid", "date"},
       {option("SPY", 20240119, 150.5, 'C', {P(0.5), I(20240102)}),
        option("QQQ", 20240216, 475.0, 'P', {P(1024.125), I(20240103)}),
        option("IWM", 20991231, 0.001953125, 'C', {P(0.0), I(0)})},
       "+s name=\"\" flags=0 children=6\n" + kContractFields +
           "field \"bid\" g non-null\n"
           "field \"date\" i non-null\n"
           "+s length=3 nulls=0 children=6\n"
           "\"symbol\" u length=3 nulls=0 bitmap=none: [\"SPY\", \"QQQ\", \"IWM\"]\n"
           "\"expiration\" i length=3 nulls=0 bitmap=none: [20240119, 20240216, 20991231]\n"
           "\"strike\" g length=3 nulls=0 bitmap=none: [150.5, 475, 0.001953125]\n"
           "\"right\" u length=3 nulls=0 bitmap=none: [\"C\", \"P\", \"C\"]\n"
           "\"bid\" g length=3 nulls=0 bitmap=none: [0.5, 1024.125, 0]\n"
           "\"date\" i length=3 nulls=0 bitmap=none: [20240102, 20240103, 0]\n"},
      {"a file without a price-type column: integers only; non-ASCII and empty symbols",
       {"bid", "ask"},
       {stock("\xc3\xa9\xe2\x82\xac", {I(12345), I(-2147483647 - 1)}), stock("", {I(0), I(2147483647)})},
       "+s name=\"\" flags=0 children=6\n" + kContractFields +
           "field \"bid\" i non-null\n"
           "field \"ask\" i non-null\n"
           "+s length=2 nulls=0 children=6\n"
           "\"symbol\" u length=2 nulls=0 bitmap=none: [\"\\xc3\\xa9\\xe2\\x82\\xac\", \"\"]\n"
           "\"expiration\" i length=2 nulls=2 bitmap=00: [null, null]\n"
           "\"strike\" g length=2 nulls=2 bitmap=00: [null, null]\n"
           "\"right\" u length=2 nulls=2 bitmap=00: [null, null]\n"
           "\"bid\" i length=2 nulls=0 bitmap=none: [12345, 0]\n"
           "\"ask\" i length=2 nulls=0 bitmap=none: [-2147483648, 2147483647]\n"},
      {"the same column twice: two columns of one name, filled by position",
       {"bid", "bid"},
       {stock("A", {I(1), P(2.5)}), stock("B", {I(3), P(4.5)})},
       "+s name=\"\" flags=0 children=6\n" + kContractFields +
           "field \"bid\" i non-null\n"
           "field \"bid\" g non-null\n"
           "+s length=2 nulls=0 children=6\n"
           "\"symbol\" u length=2 nulls=0 bitmap=none: [\"A\", \"B\"]\n"
           "\"expiration\" i length=2 nulls=2 bitmap=00: [null, null]\n"
           "\"strike\" g length=2 nulls=2 bitmap=00: [null, null]\n"
           "\"right\" u length=2 nulls=2 bitmap=00: [null, null]\n"
           "\"bid\" i length=2 nulls=0 bitmap=none: [1, 3]\n"
           "\"bid\" g length=2 nulls=0 bitmap=none: [2.5, 4.5]\n"},
      {"only a price-type column: the four contract columns",
       {},
       {option("SPXW", 20250321, 5000, 'P', {}), stock("SPX", {})},
       "+s name=\"\" flags=0 children=4\n" + kContractFields +
           "+s length=2 nulls=0 children=4\n"
           "\"symbol\" u length=2 nulls=0 bitmap=none: [\"SPXW\", \"SPX\"]\n"
           "\"expiration\" i length=2 nulls=1 bitmap=01: [20250321, null]\n"
           "\"strike\" g length=2 nulls=1 bitmap=01: [5000, null]\n"
           "\"right\" u length=2 nulls=1 bitmap=01: [\"P\", null]\n"},
  };
}

TEST(FlatFilesArrow, SchemaAndValuesThroughTheCInterface) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    auto batch = rows_to_arrow(c.rows, c.names);
    ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
    EXPECT_EQ(batch->num_rows(), static_cast<std::int64_t>(c.rows.size()));
    EXPECT_EQ(render(*batch), c.rendered);

    // The whole-file form gives the same batch.
    DecodedFlatFile file{std::make_shared<const ColumnNames>(c.names), c.rows};
    auto again = rows_to_arrow(file);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(render(*again), c.rendered);
    EXPECT_EQ(file.rows, c.rows);
  }
}

TEST(FlatFilesArrow, ARowThatDoesNotFitTheFirstIsRefused) {
  const ColumnNames five = {"ms_of_day", "bid", "ask", "size", "date"};
  auto row = [](std::vector<FlatFileValue> v) { return stock("A", std::move(v)); };
  const auto good = row({I(1), P(1.5), P(2.5), I(3), I(20240102)});
  struct Refusal {
    std::string what;
    ColumnNames names;
    std::vector<FlatFileRow> rows;
    std::string message;
  };
  const Refusal refusals[] = {
      {"second row one value short", five, {good, row({I(1), P(1.5), P(2.5), I(3)})},
       "truncated row at index 1: expected 5, got 4"},
      {"second row one value long", five, {good, row({I(1), P(1.5), P(2.5), I(3), I(4), I(5)})},
       "truncated row at index 1: expected 5, got 6"},
      {"first row short of the names", five, {row({I(1)}), good}, "truncated row at index 0: expected 5, got 1"},
      {"third row empty", five, {good, good, row({})}, "truncated row at index 2: expected 5, got 0"},
      {"an integer where the first row had a price", five, {good, good, row({I(1), I(15), P(2.5), I(3), I(4)})},
       R"(type mismatch at row 2 column "bid": expected "Float64", got "Int32")"},
      {"a price where the first row had an integer", five, {good, row({I(1), P(1.5), P(2.5), P(3), I(4)})},
       R"(type mismatch at row 1 column "size": expected "Int32", got "Float64")"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    auto got = rows_to_arrow(r.rows, r.names);
    ASSERT_FALSE(got.has_value());
    const auto* decode = got.error().get_if<Error::Decode>();
    ASSERT_NE(decode, nullptr) << got.error().to_string();
    EXPECT_EQ(decode->message, r.message);
    EXPECT_EQ(got.error().to_string(), "decode failed (" + r.message + "): " + r.message);
    const bool truncated = std::holds_alternative<DecodeErrorKind::TruncatedRow>(decode->kind.value);
    const bool mismatch = std::holds_alternative<DecodeErrorKind::ColumnTypeMismatch>(decode->kind.value);
    EXPECT_TRUE(r.message.starts_with("truncated") ? truncated : mismatch);
  }

  // The kinds' fields carry the row, the counts and the texts.
  auto short_row = rows_to_arrow(std::vector<FlatFileRow>{good, row({I(1)})}, five);
  ASSERT_FALSE(short_row.has_value());
  const auto& t = std::get<DecodeErrorKind::TruncatedRow>(short_row.error().get_if<Error::Decode>()->kind.value);
  EXPECT_EQ(t.row_idx, 1u);
  EXPECT_EQ(t.expected_columns, 5u);
  EXPECT_EQ(t.actual_columns, 1u);
  auto kind_row = rows_to_arrow(std::vector<FlatFileRow>{good, row({I(1), P(1.5), I(2), I(3), I(4)})}, five);
  ASSERT_FALSE(kind_row.has_value());
  const auto& m =
      std::get<DecodeErrorKind::ColumnTypeMismatch>(kind_row.error().get_if<Error::Decode>()->kind.value);
  EXPECT_EQ(m.row_idx, 1u);
  EXPECT_EQ(m.column_name, "ask");
  EXPECT_EQ(m.expected, "Float64");
  EXPECT_EQ(m.actual, "Int32");
}

// A batch of many rows: the builders are sized from the row count up front
// and the values land at their positions.
TEST(FlatFilesArrow, ManyRowsLandInOrder) {
  const ColumnNames names = {"size", "price"};
  std::vector<FlatFileRow> rows;
  const std::int32_t n = 50000;
  for (std::int32_t i = 0; i < n; ++i) {
    if (i % 3 == 0)
      rows.push_back(option("R" + std::to_string(i), 20240101 + i % 28, i * 0.5, i % 2 ? 'C' : 'P',
                            {I(i), P(i * 0.25)}));
    else
      rows.push_back(stock(std::string(static_cast<std::size_t>(i % 40), 's'), {I(-i), P(-i * 0.25)}));
  }
  auto batch = rows_to_arrow(rows, names);
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  ASSERT_EQ(batch->num_rows(), n);
  ASSERT_EQ(batch->columns().size(), 6u);
  const auto& cols = batch->columns();
  EXPECT_EQ(cols[1].null_count(), n - (n + 2) / 3);
  for (std::int32_t i = 0; i < n; ++i) {
    const FlatFileRow& r = rows[static_cast<std::size_t>(i)];
    ASSERT_EQ(cols[0].utf8_at(i), r.symbol);
    ASSERT_EQ(cols[1].is_valid(i), r.expiration.has_value());
    if (r.expiration) {
      ASSERT_EQ(cols[1].int32_at(i), *r.expiration);
      ASSERT_EQ(cols[2].float64_at(i), *r.strike);
      ASSERT_EQ(cols[3].utf8_at(i), std::string(1, *r.right));
    } else {
      ASSERT_FALSE(cols[2].is_valid(i));
      ASSERT_FALSE(cols[3].is_valid(i));
    }
    ASSERT_EQ(cols[4].int32_at(i), r.values[0].as_int());
    ASSERT_EQ(cols[5].float64_at(i), r.values[1].as_price());
  }
}

}  // namespace

}  // namespace flatfiles_arrow_test
