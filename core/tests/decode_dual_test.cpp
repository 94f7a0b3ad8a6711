// Calendar days and option contracts: text-or-number columns.

#include <gtest/gtest.h>

#include <functional>

#include "korvi/decode/dual_type_columns.hpp"

namespace vantrel::decode_dual_test {
namespace {

using namespace korvi::decode::dual_type_columns;
using namespace zelko::types::tick;
using proto::DataTable;

using Cell = std::function<void(DataTable&)>;
Cell num(std::int64_t v) { return [v](DataTable& t) { t.add_number(v); }; }
Cell txt(std::string s) { return [s](DataTable& t) { t.add_text(s); }; }
Cell prc(std::int32_t v, std::int32_t ty) { return [v, ty](DataTable& t) { t.add_price(v, ty); }; }
Cell nul() { return [](DataTable& t) { t.add_null(); }; }

DataTable table(std::vector<std::string> headers, const std::vector<std::vector<Cell>>& rows) {
  DataTable t;
  t.headers = std::move(headers);
  for (const auto& r : rows) {
    t.begin_row();
    for (const auto& c : r) c(t);
  }
  return t;
}

TEST(DecodeCalendar, DaysAndTimes) {
  auto d = parse_calendar_days_v3(table({"date", "type", "open", "close"},
                                        {{txt("2024-11-28"), txt("full_close"), nul(), nul()},
                                         {num(20241129), txt("early_close"), txt("09:30:00"), num(46'800'000)}}));
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0], (CalendarDay{20241128, 0, 0, CalendarStatus::FullClose}));
  EXPECT_EQ((*d)[1], (CalendarDay{20241129, 34'200'000, 46'800'000, CalendarStatus::EarlyClose}));

  struct Case {
    Cell open;
    std::string want;  // "ok:<ms>" or the error text
  };
  const std::vector<Case> cases = {
      {txt("09:30:00"), "ok:34200000"},
      {num(34'200'000), "ok:34200000"},
      {num(86'400'000), "ok:86400000"},
      {num(-1), "invalid time text \"-1\" (expected HH:MM:SS)"},
      {num(1LL << 33), "integer overflow: int64 8589934592 does not fit i32"},
      {txt("24:00:00"), "invalid time text \"24:00:00\" (expected HH:MM:SS)"},
      {txt("09:30"), "invalid time text \"09:30\" (expected HH:MM:SS)"},
      {txt("09:30:00.5"), "invalid time text \"09:30:00.5\" (expected HH:MM:SS)"},
      {prc(1, 10), "column 2: expected Text|Number, got Price"},
  };
  for (const auto& c : cases) {
    auto r = parse_calendar_days_v3(table({"date", "type", "open"}, {{nul(), txt("open"), c.open}}));
    const std::string got = r ? "ok:" + std::to_string((*r)[0].open_time) : r.error().to_string();
    EXPECT_EQ(got, c.want);
  }
}

TEST(DecodeCalendar, TypeColumnAndRequiredHeader) {
  EXPECT_EQ(parse_calendar_days_v3(table({"type"}, {{txt("holiday")}})).error().to_string(),
            "unknown enum variant \"holiday\" on field `calendar.type`");
  EXPECT_EQ(parse_calendar_days_v3(table({"type"}, {{num(1)}})).error().to_string(),
            "column 0: expected Text, got Number");
  EXPECT_EQ(parse_calendar_days_v3(table({"date", "open"}, {{num(20240105), nul()}})).error().to_string(),
            "required column `type` missing from 1-row DataTable; available headers: date,open");
  EXPECT_TRUE(parse_calendar_days_v3(table({"date", "open"}, {}))->empty());
  auto no_date = parse_calendar_days_v3(table({"type"}, {{txt("weekend")}}));
  ASSERT_TRUE(no_date.has_value());
  EXPECT_EQ((*no_date)[0], (CalendarDay{0, 0, 0, CalendarStatus::Weekend}));
}

TEST(DecodeContracts, ColumnsAndErrors) {
  auto c = parse_option_contracts_v3(table({"symbol", "expiration", "strike", "right"},
                                           {{txt("SPY"), num(20240119), prc(15025, 8), txt("CALL")},
                                            {nul(), txt("2024-01-19"), num(150), num(80)}}));
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ((*c)[0].symbol, "SPY");
  EXPECT_EQ((*c)[0].expiration, 20240119);
  EXPECT_DOUBLE_EQ((*c)[0].strike, 150.25);
  EXPECT_EQ((*c)[0].right, U'C');
  EXPECT_EQ((*c)[1].symbol, "");
  EXPECT_EQ((*c)[1].expiration, 20240119);
  EXPECT_DOUBLE_EQ((*c)[1].strike, 150.0);
  EXPECT_EQ((*c)[1].right, U'P');

  const std::vector<std::string> h = {"root", "strike", "right"};
  struct Case {
    std::vector<Cell> row;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{txt("A"), prc(1, 20), nul()}, "invalid price_type 20 (expected 0..=19)"},
      {{txt("A"), nul(), txt("call")}, "unknown enum variant \"call\" on field `right`"},
      {{num(1), nul(), nul()}, "column 0: expected Text, got Number"},
      {{txt("A"), txt("1"), nul()}, "column 1: expected Price|Number, got Text"},
      {{txt("A"), nul()}, "column 2: missing cell"},
  };
  for (const auto& cs : cases) EXPECT_EQ(parse_option_contracts_v3(table(h, {cs.row})).error().to_string(), cs.want);
  auto no_right = parse_option_contracts_v3(table({"root"}, {{txt("A")}}));
  ASSERT_TRUE(no_right.has_value());
  EXPECT_EQ((*no_right)[0].right, U'\0');
  EXPECT_EQ(parse_option_contracts_v3(table({"strike"}, {{nul()}})).error().to_string(),
            "required column `root` missing from 1-row DataTable; available headers: strike");
}

}  // namespace
}  // namespace vantrel::decode_dual_test
