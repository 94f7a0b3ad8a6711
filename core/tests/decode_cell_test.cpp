// The cell readers: accepted kinds, conversions and refusals, one table.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "korvi/decode/cell.hpp"
#include "korvi/decode/dual_type_columns.hpp"

namespace vantrel::decode_cell_test {
namespace {

using namespace korvi::decode::cell;
using proto::DataTable;

using AddCell = std::function<void(DataTable&)>;
AddCell num(std::int64_t v) { return [v](DataTable& t) { t.add_number(v); }; }
AddCell txt(std::string s) { return [s](DataTable& t) { t.add_text(s); }; }
AddCell prc(std::int32_t v, std::int32_t ty) { return [v, ty](DataTable& t) { t.add_price(v, ty); }; }
AddCell ts(std::int64_t ms) { return [ms](DataTable& t) { t.add_timestamp(ms); }; }
AddCell nul() { return [](DataTable& t) { t.add_null(); }; }
AddCell unset() { return [](DataTable& t) { t.add_unset(); }; }

template <class T>
std::string render(const std::expected<std::optional<T>, DecodeError>& r) {
  if (!r) return "error: " + r.error().to_string();
  if (!r->has_value()) return "absent";
  if constexpr (std::is_same_v<T, char32_t>) return std::string(1, static_cast<char>(**r));
  else return fmt::format("{}", **r);
}

using ReaderFn = std::function<std::string(const proto::RowView&, std::size_t)>;
template <class R>
ReaderFn fn() {
  return [](const proto::RowView& row, std::size_t c) { return render(read_cell<R>(row, c)); };
}

// 2024-01-02 14:30 UTC (winter) and 2024-07-02 13:30 UTC (summer): 09:30 Eastern.
constexpr std::int64_t kWinter = 1'704'205'800'000;
constexpr std::int64_t kSummer = 1'719'927'000'000;
// 2024-01-02 00:00 UTC: still 1 January in Eastern time.
constexpr std::int64_t kMidnightUtc = 1'704'153'600'000;

struct Case {
  const char* reader;
  ReaderFn read;
  AddCell cell;
  std::string expected;
};

TEST(DecodeCell, ReaderTable) {
  const ReaderFn price = fn<RowPriceF64>(), number = fn<RowNumber>(), i64 = fn<RowNumberI64>(),
                 date = fn<RowDate>(), expiration = fn<RowContractExpiration>(), right = fn<RowContractRight>(),
                 eod = fn<RowEodNumber>(), eod64 = fn<RowEodNumberI64>(), eod_date = fn<RowEodDate>();
  const std::vector<Case> cases = {
      {"price_f64", price, prc(15025, 8), "150.25"},
      {"price_f64", price, prc(15025, 10), "15025"},
      {"price_f64", price, prc(15025, 12), "1502500"},
      {"price_f64", price, prc(15025, 0), "0"},
      {"price_f64", price, prc(15025, 20), "error: invalid price_type 20 (expected 0..=19)"},
      {"price_f64", price, prc(15025, -1), "error: invalid price_type -1 (expected 0..=19)"},
      {"price_f64", price, num(42), "42"},
      {"price_f64", price, nul(), "absent"},
      {"price_f64", price, txt("1"), "error: column 0: expected Price|Number, got Text"},
      {"price_f64", price, ts(1), "error: column 0: expected Price|Number, got Timestamp"},
      {"price_f64", price, unset(), "error: column 0: expected Price|Number, got Unset"},
      {"number", number, num(2147483647), "2147483647"},
      {"number", number, num(2147483648), "error: integer overflow: int64 2147483648 does not fit i32"},
      {"number", number, num(-2147483649), "error: integer overflow: int64 -2147483649 does not fit i32"},
      {"number", number, ts(kWinter), "34200000"},
      {"number", number, ts(kSummer), "34200000"},
      {"number", number, ts(-1),
       "error: timestamp epoch_ms 18446744073709551615 is outside the supported 1900..=2100 conversion window"},
      {"number", number, ts(4'133'980'800'000),
       "error: timestamp epoch_ms 4133980800000 is outside the supported 1900..=2100 conversion window"},
      {"number", number, ts(4'133'980'799'999), "68399999"},
      {"number", number, prc(1, 10), "error: column 0: expected Number|Timestamp, got Price"},
      {"number", number, nul(), "absent"},
      {"number_i64", i64, prc(15025, 8), "150"},
      {"number_i64", i64, prc(-15025, 8), "-150"},
      {"number_i64", i64, prc(0, 25), "0"},
      {"number_i64", i64, prc(7, 25), "error: invalid price_type 25 (expected 0..=19)"},
      {"number_i64", i64, prc(2147483647, 19), "2147483647000000000"},
      {"number_i64", i64, num(-5'000'000'000), "-5000000000"},
      {"number_i64", i64, ts(1), "error: column 0: expected Number|Price, got Timestamp"},
      {"date", date, num(20240229), "20240229"},
      {"date", date, num(20230229), "error: invalid date text \"20230229\" (expected YYYY-MM-DD or YYYYMMDD)"},
      {"date", date, num(18991231), "error: invalid date text \"18991231\" (expected YYYY-MM-DD or YYYYMMDD)"},
      {"date", date, txt("2024-01-05"), "20240105"},
      {"date", date, ts(kMidnightUtc), "20240101"},
      {"date", date, prc(20240105, 0), "error: column 0: expected Number|Timestamp|Text, got Price"},
      {"contract_expiration", expiration, txt("20240105"), "20240105"},
      {"contract_expiration", expiration, num(20240105), "20240105"},
      {"contract_expiration", expiration, ts(kWinter), "error: column 0: expected Number|Text, got Timestamp"},
      {"contract_right", right, txt("C"), "C"},
      {"contract_right", right, txt("CALL"), "C"},
      {"contract_right", right, txt("PUT"), "P"},
      {"contract_right", right, txt("call"), "error: unknown enum variant \"call\" on field `right`"},
      {"contract_right", right, num(80), "P"},
      {"contract_right", right, num(81), "error: unknown enum variant \"81\" on field `right`"},
      {"contract_right", right, nul(), "absent"},
      {"eod_number", eod, prc(123, 25), "123"},
      {"eod_number", eod, ts(kWinter), "34200000"},
      {"eod_number", eod, num(1LL << 40), "error: integer overflow: int64 1099511627776 does not fit i32"},
      {"eod_number", eod, txt("1"), "error: column 0: expected Number|Price|Timestamp, got Text"},
      {"eod_number_i64", eod64, prc(-9, 3), "-9"},
      {"eod_number_i64", eod64, num(1LL << 40), "1099511627776"},
      {"eod_date", eod_date, prc(20240105, 7), "20240105"},
      {"eod_date", eod_date, prc(20240231, 7), "error: invalid date text \"20240231\" (expected YYYY-MM-DD or YYYYMMDD)"},
      {"eod_date", eod_date, txt("2024-01-05"), "error: column 0: expected Number|Price|Timestamp, got Text"},
      {"eod_date", eod_date, ts(kMidnightUtc), "20240101"},
  };
  for (const auto& c : cases) {
    DataTable t;
    t.begin_row();
    c.cell(t);
    EXPECT_EQ(c.read(t.row(0), 0), c.expected) << c.reader;
  }
}

TEST(DecodeCell, EveryReaderRefusesAMissingCell) {
  DataTable t;
  t.begin_row();
  t.add_number(1);
  const std::string want = "error: column 3: missing cell";
  for (const auto& read : {fn<RowPriceF64>(), fn<RowNumber>(), fn<RowNumberI64>(), fn<RowDate>(),
                           fn<RowContractExpiration>(), fn<RowContractRight>(), fn<RowEodNumber>(),
                           fn<RowEodNumberI64>(), fn<RowEodDate>()}) {
    EXPECT_EQ(read(t.row(0), 3), want);
  }
}

TEST(DecodeCell, IsoDateTexts) {
  namespace dtc = korvi::decode::dual_type_columns;
  for (const char* ok : {"20240105", "2024-01-05", "+20240105", "2024-1-5", "+2024-+01-+5"}) {
    auto d = dtc::parse_iso_date(ok);
    ASSERT_TRUE(d.has_value()) << ok;
    EXPECT_EQ(*d, 20240105) << ok;
  }
  for (const char* bad : {"2024-02-30", "1899-12-31", "2024/01/05", "-20240105", "2024-01-05 ", "", "2024-01",
                          "2024-01-05-1", "2024--05", "99999999999"}) {
    auto d = dtc::parse_iso_date(bad);
    ASSERT_FALSE(d.has_value()) << bad;
    EXPECT_EQ(d.error().to_string(),
              fmt::format("invalid date text \"{}\" (expected YYYY-MM-DD or YYYYMMDD)", bad));
  }
}

}  // namespace
}  // namespace vantrel::decode_cell_test
