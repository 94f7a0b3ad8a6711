#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "arrow/tick_batch.hpp"

namespace arrow_tick_batch_test {

using namespace vantrel;
using namespace vantrel::arrow;
using namespace vantrel::arrow::slice_arrow;
using columns::ColumnPresence;
namespace tick = vantrel::zelko::types::tick;
using tick::AllTicks;
using tick::CalendarDay;
using tick::CalendarStatus;
using tick::OptionalI32;
using tick::OptionContract;
using tick::PriceTick;
using tick::TickTraits;
using tick::TradeTick;

namespace {

constexpr std::string_view kRowCountError =
    "Invalid argument error: all columns in a record batch must have the specified row count";

// One cell, as a record holds it or as an array exports it: null, an
// integer, a double or a text.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

std::string show(const Value& v) {
  std::ostringstream os;
  std::visit(
      [&](const auto& x) {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::monostate>) {
          os << "null";
        } else if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
          os << '"' << x << '"';
        } else {
          os << x;
        }
      },
      v);
  return os.str();
}

Value cell(const Array& a, std::int64_t i) {
  if (!a.is_valid(i)) return std::monostate{};
  switch (a.type()) {
    case Type::Int32: return std::int64_t{a.int32_at(i)};
    case Type::Int64: return a.int64_at(i);
    case Type::Float64: return a.float64_at(i);
    case Type::Utf8: return std::string(a.utf8_at(i));
    case Type::UInt64: break;  // no tick column is unsigned
  }
  return std::monostate{};
}

std::vector<Value> cells(const Array& a) {
  std::vector<Value> out;
  for (std::int64_t i = 0; i < a.length(); ++i) out.push_back(cell(a, i));
  return out;
}

// Writing a Value into a record member of each column kind.
void assign(std::int32_t& m, const Value& v) { m = static_cast<std::int32_t>(std::get<std::int64_t>(v)); }
void assign(std::int64_t& m, const Value& v) { m = std::get<std::int64_t>(v); }
void assign(double& m, const Value& v) { m = std::get<double>(v); }
void assign(char32_t& m, const Value& v) { m = static_cast<char32_t>(std::get<std::int64_t>(v)); }
void assign(CalendarStatus& m, const Value& v) { m = static_cast<CalendarStatus>(std::get<std::int64_t>(v)); }
void assign(std::string& m, const Value& v) { m = std::get<std::string>(v); }
void assign(OptionalI32& m, const Value& v) {
  m = std::holds_alternative<std::monostate>(v) ? OptionalI32{}
                                                : OptionalI32::some(static_cast<std::int32_t>(std::get<std::int64_t>(v)));
}

// The exported form of a member where no contract-tail rule applies:
// numbers as they are, an absent optional as null, a right as its one-letter
// text (empty when unset), a calendar status as its word.
Value exported(std::int32_t m) { return std::int64_t{m}; }
Value exported(std::int64_t m) { return m; }
Value exported(double m) { return m; }
Value exported(char32_t m) { return m == 0 ? std::string() : std::string(1, static_cast<char>(m)); }
Value exported(CalendarStatus m) { return std::string(tick::calendar_status_text(m)); }
Value exported(const std::string& m) { return m; }
Value exported(const OptionalI32& m) {
  return m.has_value() ? Value{std::int64_t{m.get()}} : Value{std::monostate{}};
}

// Rows of one type, type-erased so that one table of cases covers all 23.
struct Rows {
  std::shared_ptr<void> keep;
  std::byte* data = nullptr;
  std::size_t n = 0;
  std::size_t stride = 0;
  std::byte* row(std::size_t r) const { return data + r * stride; }
};

struct TypeCase {
  std::string_view name;
  const TickDesc* desc = nullptr;
  std::vector<std::string> columns;
  bool contract_tail = false;
  std::function<Rows(std::size_t n)> make;
  // Every column of row r gets a present, non-zero value distinct per row
  // and column.
  std::function<void(std::byte* row, std::size_t r)> fill;
  std::function<void(std::byte* row, std::string_view column, const Value&)> set;
  std::function<Value(const std::byte* row, std::string_view column)> get;
  // The typed entry, through tick_desc<T>().
  std::function<BatchResult(const Rows&, const ColumnPresence&)> build;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

template <class T>
TypeCase make_case() {
  using Tr = TickTraits<T>;
  TypeCase c;
  c.name = Tr::name;
  c.desc = &tick_desc<T>();
  c.columns.assign(Tr::columns.begin(), Tr::columns.end());
  c.contract_tail = Tr::contract_tail;
  c.make = [](std::size_t n) {
    auto v = std::make_shared<std::vector<T>>(n);
    Rows r;
    r.data = reinterpret_cast<std::byte*>(v->data());
    r.n = n;
    r.stride = sizeof(T);
    r.keep = std::move(v);
    return r;
  };
  c.fill = [](std::byte* p, std::size_t r) {
    T& row = *reinterpret_cast<T*>(p);
    std::int64_t j = 0;
    tick::for_each_field<T>([&](const auto& f) {
      using M = typename std::decay_t<decltype(f)>::Member;
      const std::int64_t base = 1 + static_cast<std::int64_t>(r) * 100 + j++;
      auto& m = row.*f.ptr;
      if constexpr (std::is_same_v<M, std::int32_t>) {
        m = static_cast<std::int32_t>(base);
      } else if constexpr (std::is_same_v<M, OptionalI32>) {
        m = OptionalI32::some(static_cast<std::int32_t>(base));
      } else if constexpr (std::is_same_v<M, std::int64_t>) {
        m = (std::int64_t{1} << 40) + base;  // past 32 bits
      } else if constexpr (std::is_same_v<M, double>) {
        m = static_cast<double>(base) + 0.25;
      } else if constexpr (std::is_same_v<M, char32_t>) {
        m = r % 2 == 0 ? U'C' : U'P';
      } else if constexpr (std::is_same_v<M, CalendarStatus>) {
        m = static_cast<CalendarStatus>(base % 4);
      } else {
        m = "SYM" + std::to_string(base);
      }
    });
  };
  c.set = [](std::byte* p, std::string_view column, const Value& v) {
    bool found = false;
    tick::for_each_field<T>([&](const auto& f) {
      if (f.name == column) {
        found = true;
        assign(reinterpret_cast<T*>(p)->*f.ptr, v);
      }
    });
    ASSERT_TRUE(found) << column;
  };
  c.get = [](const std::byte* p, std::string_view column) {
    Value out;
    tick::for_each_field<T>([&](const auto& f) {
      if (f.name == column) out = exported(reinterpret_cast<const T*>(p)->*f.ptr);
    });
    return out;
  };
  c.build = [](const Rows& rows, const ColumnPresence& presence) {
    return read_arrow_batch_projected<T>(std::span<const T>(reinterpret_cast<const T*>(rows.data), rows.n), presence);
  };
  return c;
}

std::vector<TypeCase> all_cases() {
  std::vector<TypeCase> out;
  tick::for_each_tick_type([&]<class T>() { out.push_back(make_case<T>()); }, AllTicks{});
  return out;
}

const std::vector<TypeCase>& cases() {
  static const std::vector<TypeCase> all = all_cases();
  return all;
}

std::vector<std::string> field_names(const RecordBatch& b) {
  std::vector<std::string> out;
  for (const Field& f : b.fields()) out.push_back(f.name);
  return out;
}

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// "name:type" with type i (Int32), l (Int64), g (Float64) or u (Utf8), and a
// trailing "?" for a nullable field; fields separated by blanks.
std::vector<Field> parse_fields(std::string_view text) {
  std::vector<Field> out;
  std::istringstream in{std::string(text)};
  std::string tok;
  while (in >> tok) {
    auto colon = tok.find(':');
    Field f;
    f.name = tok.substr(0, colon);
    f.nullable = tok.back() == '?';
    switch (tok[colon + 1]) {
      case 'i': f.type = Type::Int32; break;
      case 'l': f.type = Type::Int64; break;
      case 'g': f.type = Type::Float64; break;
      default: f.type = Type::Utf8; break;
    }
    out.push_back(f);
  }
  return out;
}

std::string show(const std::vector<Field>& fields) {
  std::string out;
  for (const Field& f : fields) {
    out += f.name + ":" + format_of(f.type) + (f.nullable ? "?" : "") + " ";
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Schemas

TEST(ArrowTickSchema, DescriptorsFollowTheRecordTable) {
  auto descs = all_tick_descs();
  ASSERT_EQ(descs.size(), cases().size());
  for (std::size_t i = 0; i < descs.size(); ++i) {
    const TypeCase& c = cases()[i];
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(descs[i], c.desc);
    EXPECT_EQ(c.desc->qualname, c.name);
    ASSERT_EQ(c.desc->columns.size(), c.columns.size());
    for (std::size_t j = 0; j < c.columns.size(); ++j) EXPECT_EQ(c.desc->columns[j].name, c.columns[j]);
    EXPECT_EQ(c.desc->own_symbol, c.name == "OptionContract");
  }
}

TEST(ArrowTickSchema, EveryTypeAtFullPresenceEqualsTheLookup) {
  for (const TypeCase& c : cases()) {
    SCOPED_TRACE(std::string(c.name));
    const std::vector<Field>* schema = arrow_schema_for_qualname(c.name);
    ASSERT_NE(schema, nullptr);
    ColumnPresence all;
    all.columns = c.columns;
    Rows rows = c.make(2);
    for (std::size_t r = 0; r < rows.n; ++r) c.fill(rows.row(r), r);
    auto batch = c.build(rows, all);
    ASSERT_TRUE(batch.has_value()) << batch.error();
    EXPECT_EQ(batch->fields(), *schema) << show(batch->fields()) << "\n" << show(*schema);
    EXPECT_EQ(batch->num_rows(), 2);
  }
}

TEST(ArrowTickSchema, HandCopiedTables) {
  const std::pair<std::string_view, std::string_view> tables[] = {
      {"TradeTick",
       "ms_of_day:i sequence:i ext_condition1:i? ext_condition2:i? ext_condition3:i? ext_condition4:i? "
       "condition:i? size:i exchange:i? price:g condition_flags:i price_flags:i volume_type:i records_back:i "
       "date:i expiration:i? strike:g? right:u?"},
      {"GreeksEodTick",
       "ms_of_day:i open:g high:g low:g close:g volume:l count:l bid_size:i bid_exchange:i? bid:g "
       "bid_condition:i? ask_size:i ask_exchange:i? ask:g ask_condition:i? delta:g theta:g vega:g rho:g "
       "epsilon:g lambda:g gamma:g vanna:g charm:g vomma:g veta:g vera:g speed:g zomma:g color:g ultima:g "
       "d1:g d2:g dual_delta:g dual_gamma:g implied_volatility:g iv_error:g underlying_ms_of_day:i "
       "underlying_price:g date:i expiration:i? strike:g? right:u?"},
      {"GreeksAllTick",
       "ms_of_day:i bid:g ask:g implied_volatility:g delta:g gamma:g theta:g vega:g rho:g iv_error:g "
       "vanna:g charm:g vomma:g veta:g speed:g zomma:g color:g ultima:g d1:g d2:g dual_delta:g "
       "dual_gamma:g epsilon:g lambda:g vera:g underlying_ms_of_day:i underlying_price:g date:i "
       "expiration:i? strike:g? right:u?"},
      {"IvTick",
       "ms_of_day:i bid:g bid_implied_volatility:g midpoint:g implied_volatility:g ask:g "
       "ask_implied_volatility:g iv_error:g underlying_ms_of_day:i underlying_price:g date:i "
       "expiration:i? strike:g? right:u?"},
      {"EodTick",
       "created_ms_of_day:i last_trade_ms_of_day:i open:g high:g low:g close:g volume:l count:l "
       "bid_size:i bid_exchange:i? bid:g bid_condition:i? ask_size:i ask_exchange:i? ask:g "
       "ask_condition:i? date:i expiration:i? strike:g? right:u?"},
      {"InterestRateTick", "date:i rate:g"},
      {"OptionContract", "symbol:u expiration:i strike:g right:u"},
      {"CalendarDay", "date:i open_time:i close_time:i status:u"},
      {"PriceTick", "ms_of_day:i price:g date:i"},
  };
  for (const auto& [name, text] : tables) {
    SCOPED_TRACE(std::string(name));
    const std::vector<Field>* schema = arrow_schema_for_qualname(name);
    ASSERT_NE(schema, nullptr);
    EXPECT_EQ(*schema, parse_fields(text)) << show(*schema);
  }
  EXPECT_EQ(arrow_schema_for_qualname("TradeTick")->size(), 18u);
  EXPECT_EQ(arrow_schema_for_qualname("GreeksEodTick")->size(), 43u);
}

TEST(ArrowTickSchema, Int64AndNullableColumnsAcrossAllTypes) {
  const std::vector<std::string> codes = {"ext_condition1", "ext_condition2", "ext_condition3", "ext_condition4",
                                          "condition",      "exchange",       "bid_exchange",   "bid_condition",
                                          "ask_exchange",   "ask_condition"};
  std::vector<std::string_view> with_int64;
  for (const TypeCase& c : cases()) {
    SCOPED_TRACE(std::string(c.name));
    const std::vector<Field>& schema = *arrow_schema_for_qualname(c.name);
    bool any_int64 = false;
    for (const Field& f : schema) {
      SCOPED_TRACE(f.name);
      EXPECT_EQ(f.type == Type::Int64, f.name == "volume" || f.name == "count");
      any_int64 = any_int64 || f.type == Type::Int64;
      const bool contract = f.name == "expiration" || f.name == "strike" || f.name == "right";
      EXPECT_EQ(f.nullable, has(codes, f.name) || (contract && c.name != "OptionContract"));
      EXPECT_NE(f.name, "lambda_");
    }
    if (any_int64) with_int64.push_back(c.name);
  }
  EXPECT_EQ(with_int64, (std::vector<std::string_view>{"OhlcTick", "EodTick", "GreeksEodTick"}));
}

TEST(ArrowTickSchema, LookupTakesExactNamesOnly) {
  const std::string_view misses[] = {"tradetick", "TradeTick ", " TradeTick", "TradeTickList", "vantrel.TradeTick",
                                     "StringList", "Trade",      "",           "TRADETICK",     "TradeTic"};
  for (std::string_view name : misses) EXPECT_EQ(arrow_schema_for_qualname(name), nullptr) << '"' << name << '"';
  for (const TypeCase& c : cases()) {
    // A name that merely starts like a known one is no match either.
    std::string longer = std::string(c.name) + "x";
    EXPECT_EQ(arrow_schema_for_qualname(longer), nullptr) << longer;
    EXPECT_NE(arrow_schema_for_qualname(std::string(c.name)), nullptr) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The projected builder, over every type

class ArrowTickProjection : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ArrowTickProjection, KeepsTheTypeOrderWhateverThePresenceOrder) {
  const TypeCase& c = GetParam();
  Rows rows = c.make(3);
  for (std::size_t r = 0; r < rows.n; ++r) c.fill(rows.row(r), r);
  const std::vector<Field>& full = *arrow_schema_for_qualname(c.name);

  for (std::size_t parity = 0; parity < 2; ++parity) {
    std::vector<std::string> subset;
    for (std::size_t j = parity; j < c.columns.size(); j += 2) subset.push_back(c.columns[j]);
    // The presence lists them backwards and rotated, among names that are
    // no column of the type (or differ in case).
    ColumnPresence presence;
    presence.columns.push_back("not_a_column");
    presence.columns.insert(presence.columns.end(), subset.rbegin(), subset.rend());
    std::rotate(presence.columns.begin(), presence.columns.begin() + presence.columns.size() / 2,
                presence.columns.end());
    for (const std::string& s : subset) {
      std::string upper = s;
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
      presence.columns.push_back(upper);
    }

    auto batch = c.build(rows, presence);
    ASSERT_TRUE(batch.has_value()) << batch.error();
    EXPECT_EQ(field_names(*batch), subset);
    EXPECT_EQ(batch->num_rows(), 3);
    ASSERT_EQ(batch->columns().size(), subset.size());
    for (std::size_t k = 0; k < subset.size(); ++k) {
      SCOPED_TRACE(subset[k]);
      const Field& f = batch->fields()[k];
      auto it = std::find_if(full.begin(), full.end(), [&](const Field& g) { return g.name == f.name; });
      ASSERT_NE(it, full.end());
      EXPECT_EQ(f, *it);
      const Array& a = batch->columns()[k];
      EXPECT_EQ(a.type(), f.type);
      ASSERT_EQ(a.length(), 3);
      EXPECT_EQ(a.null_count(), 0);
      for (std::size_t r = 0; r < rows.n; ++r) {
        Value want = c.get(rows.row(r), subset[k]);
        Value got = cell(a, static_cast<std::int64_t>(r));
        EXPECT_EQ(got, want) << "row " << r << ": " << show(got) << " != " << show(want);
      }
    }
  }
}

TEST_P(ArrowTickProjection, SymbolColumnSources) {
  const TypeCase& c = GetParam();
  const bool own = c.desc->own_symbol;
  Rows rows = c.make(3);
  for (std::size_t r = 0; r < rows.n; ++r) c.fill(rows.row(r), r);
  const std::vector<std::string> per_row = {"AAPL", "MSFT", "SPXW"};

  struct Case {
    const char* label;
    bool per_row;
    bool shared;
    bool symbol_named;
    std::vector<std::string> leading;  // the list-symbol column; empty: none
  };
  const Case table[] = {
      {"none", false, false, false, {}},
      {"symbol named but no symbols", false, false, true, {}},
      {"shared", false, true, false, {"QQQ", "QQQ", "QQQ"}},
      {"per row", true, false, false, per_row},
      {"per row wins over shared", true, true, true, per_row},
  };
  for (const Case& k : table) {
    SCOPED_TRACE(k.label);
    ColumnPresence presence;
    presence.columns = {c.columns.front()};
    if (k.symbol_named) presence.columns.push_back("symbol");
    if (k.per_row) presence.symbols = per_row;
    if (k.shared) presence.common_symbol = "QQQ";

    auto batch = c.build(rows, presence);
    ASSERT_TRUE(batch.has_value()) << batch.error();
    std::vector<std::string> want_names;
    if (!own && !k.leading.empty()) want_names.push_back("symbol");
    // A record holding its own symbol (its first column) shows it only once.
    want_names.push_back(c.columns.front());
    EXPECT_EQ(field_names(*batch), want_names);
    if (!own && !k.leading.empty()) {
      EXPECT_EQ(batch->fields()[0], (Field{"symbol", Type::Utf8, false}));
      std::vector<Value> want(k.leading.begin(), k.leading.end());
      EXPECT_EQ(cells(batch->columns()[0]), want);
      EXPECT_EQ(batch->columns()[0].null_count(), 0);
    }
  }
}

TEST_P(ArrowTickProjection, EmptyListKeepsTypesAndFlags) {
  const TypeCase& c = GetParam();
  Rows rows = c.make(0);
  ColumnPresence presence;
  presence.columns = c.columns;
  presence.common_symbol = "SPY";
  auto batch = c.build(rows, presence);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  std::vector<Field> want;
  if (!c.desc->own_symbol) want.push_back(Field{"symbol", Type::Utf8, false});
  const std::vector<Field>& full = *arrow_schema_for_qualname(c.name);
  want.insert(want.end(), full.begin(), full.end());
  EXPECT_EQ(batch->fields(), want);
  EXPECT_EQ(batch->num_rows(), 0);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(batch->columns()[i].type(), want[i].type);
    EXPECT_EQ(batch->columns()[i].length(), 0);
    EXPECT_EQ(batch->columns()[i].null_count(), 0);
  }
}

TEST_P(ArrowTickProjection, NoColumnsStillCountsTheRows) {
  const TypeCase& c = GetParam();
  Rows rows = c.make(5);
  ColumnPresence presence;
  presence.columns = {"nothing", "here"};
  auto batch = c.build(rows, presence);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_TRUE(batch->fields().empty());
  EXPECT_TRUE(batch->columns().empty());
  EXPECT_EQ(batch->num_rows(), 5);
}

TEST_P(ArrowTickProjection, SymbolListOfAnotherLengthIsRefused) {
  const TypeCase& c = GetParam();
  Rows rows = c.make(4);
  for (std::size_t r = 0; r < rows.n; ++r) c.fill(rows.row(r), r);
  for (std::size_t len : {std::size_t{3}, std::size_t{5}, std::size_t{0}}) {
    SCOPED_TRACE(len);
    ColumnPresence presence;
    presence.columns = c.columns;
    presence.symbols = std::vector<std::string>(len, "AAPL");
    auto batch = c.build(rows, presence);
    if (c.desc->own_symbol) {
      // Its symbols are its own: the list's are never read.
      ASSERT_TRUE(batch.has_value()) << batch.error();
      EXPECT_EQ(batch->fields(), *arrow_schema_for_qualname(c.name));
    } else {
      ASSERT_FALSE(batch.has_value());
      EXPECT_EQ(batch.error(), kRowCountError);
    }
  }
}

TEST_P(ArrowTickProjection, NullRules) {
  const TypeCase& c = GetParam();
  // Rows 0 to 3 as set below; row 4 is all zeros with every optional absent.
  Rows rows = c.make(5);
  for (std::size_t r = 0; r < 4; ++r) c.fill(rows.row(r), r);
  const Value null{};
  if (c.contract_tail) {
    // (expiration, strike, right) per row.
    const Value tail[4][3] = {
        {std::int64_t{0}, 12.5, std::int64_t{0}},            // no contract, a stale strike
        {std::int64_t{20240119}, 0.0, std::int64_t{'C'}},     // a real zero strike
        {std::int64_t{20240216}, 450.0, std::int64_t{'P'}},
        {std::int64_t{0}, 0.0, std::int64_t{'P'}},            // the right has its own rule
    };
    for (std::size_t r = 0; r < 4; ++r) {
      c.set(rows.row(r), "expiration", tail[r][0]);
      c.set(rows.row(r), "strike", tail[r][1]);
      c.set(rows.row(r), "right", tail[r][2]);
    }
  }
  std::vector<std::string> opt;
  for (const ColumnDesc& d : c.desc->columns) {
    if (d.rule != Rule::OptI32) continue;
    opt.emplace_back(d.name);
    // absent, a held 0, 7, absent
    c.set(rows.row(0), d.name, null);
    c.set(rows.row(1), d.name, std::int64_t{0});
    c.set(rows.row(2), d.name, std::int64_t{7});
    c.set(rows.row(3), d.name, null);
  }

  ColumnPresence presence;
  presence.columns = c.columns;
  auto batch = c.build(rows, presence);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  const auto names = field_names(*batch);
  auto column = [&](std::string_view name) -> const Array& {
    auto it = std::find(names.begin(), names.end(), name);
    return batch->columns()[static_cast<std::size_t>(it - names.begin())];
  };
  if (c.contract_tail) {
    EXPECT_EQ(cells(column("expiration")),
              (std::vector<Value>{null, std::int64_t{20240119}, std::int64_t{20240216}, null, null}));
    EXPECT_EQ(cells(column("strike")), (std::vector<Value>{null, 0.0, 450.0, null, null}));
    EXPECT_EQ(cells(column("right")),
              (std::vector<Value>{null, std::string("C"), std::string("P"), std::string("P"), null}));
    EXPECT_EQ(column("expiration").null_count(), 3);
    EXPECT_EQ(column("strike").null_count(), 3);
    EXPECT_EQ(column("right").null_count(), 2);
  }
  for (const std::string& name : opt) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cells(column(name)), (std::vector<Value>{null, std::int64_t{0}, std::int64_t{7}, null, null}));
    EXPECT_EQ(column(name).null_count(), 3);
  }
  // Every other column holds no null, also where the row holds zeros (an
  // option contract's 0 expiration and unset right included).
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (has(opt, names[i]) || (c.contract_tail && (names[i] == "expiration" || names[i] == "strike" ||
                                                  names[i] == "right"))) {
      continue;
    }
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(batch->columns()[i].null_count(), 0);
    EXPECT_EQ(cell(batch->columns()[i], 4), c.get(rows.row(4), names[i]));
  }
}

// A table large enough to be filled by several threads equals the same
// rows built in slices small enough for one: every cell, null and count,
// with nulls and texts spread through the rows and a symbol column of
// either source.
TEST_P(ArrowTickProjection, LargeTableEqualsItsSlices) {
  const TypeCase& c = GetParam();
  const std::size_t n = PARALLEL_BUILD_ROWS + 1'001;
  const std::size_t slice = PARALLEL_BUILD_ROWS / 2;
  Rows rows = c.make(n);
  std::vector<std::string> per_row(n);
  for (std::size_t r = 0; r < n; ++r) {
    c.fill(rows.row(r), r);
    per_row[r] = "S" + std::to_string(r % 97);
    for (const ColumnDesc& d : c.desc->columns) {
      if (d.rule == Rule::OptI32 && r % 3 == 0) c.set(rows.row(r), d.name, Value{});
    }
    if (c.contract_tail && r % 5 == 0) c.set(rows.row(r), "expiration", std::int64_t{0});
  }
  for (int source = 0; source < 2; ++source) {
    SCOPED_TRACE(source == 0 ? "shared symbol" : "per-row symbols");
    ColumnPresence presence;
    presence.columns = c.columns;
    if (source == 0) {
      presence.common_symbol = "AAPL";
    } else {
      presence.symbols = per_row;
    }
    auto whole = c.build(rows, presence);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    ASSERT_EQ(whole->num_rows(), static_cast<std::int64_t>(n));
    const std::size_t width = whole->columns().size();
    std::vector<std::int64_t> nulls(width, 0);
    for (std::size_t first = 0; first < n; first += slice) {
      const std::size_t count = std::min(slice, n - first);
      Rows part = rows;
      part.data = rows.row(first);
      part.n = count;
      ColumnPresence part_presence = presence;
      if (part_presence.symbols) {
        part_presence.symbols = std::vector<std::string>(per_row.begin() + static_cast<std::ptrdiff_t>(first),
                                                         per_row.begin() + static_cast<std::ptrdiff_t>(first + count));
      }
      auto piece = c.build(part, part_presence);
      ASSERT_TRUE(piece.has_value()) << piece.error();
      ASSERT_EQ(piece->fields(), whole->fields());
      for (std::size_t k = 0; k < width; ++k) {
        const Array& big = whole->columns()[k];
        const Array& small = piece->columns()[k];
        nulls[k] += small.null_count();
        // Typed reads, without a Value per cell: the table is large.
        const auto same = [&](std::int64_t b, std::int64_t a) {
          if (big.is_valid(b) != small.is_valid(a)) return false;
          switch (big.type()) {
            case Type::Int32: return big.int32_at(b) == small.int32_at(a);
            case Type::Int64: return big.int64_at(b) == small.int64_at(a);
            case Type::Float64: return std::bit_cast<std::uint64_t>(big.float64_at(b)) ==
                                       std::bit_cast<std::uint64_t>(small.float64_at(a));
            case Type::Utf8: return big.utf8_at(b) == small.utf8_at(a);
            case Type::UInt64: return big.uint64_at(b) == small.uint64_at(a);
          }
          return false;
        };
        for (std::size_t i = 0; i < count; ++i) {
          const auto at = static_cast<std::int64_t>(i);
          const auto big_at = static_cast<std::int64_t>(first + i);
          if (!same(big_at, at)) {
            FAIL() << whole->fields()[k].name << " row " << first + i << ": " << show(cell(big, big_at))
                   << " != " << show(cell(small, at));
          }
        }
      }
    }
    for (std::size_t k = 0; k < width; ++k) EXPECT_EQ(whole->columns()[k].null_count(), nulls[k]) << k;
  }
}

TEST_P(ArrowTickProjection, FloatsKeepNaNAndInfinities) {
  const TypeCase& c = GetParam();
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), -0.0};
  Rows rows = c.make(std::size(specials));
  std::vector<std::string> floats;
  for (const ColumnDesc& d : c.desc->columns) {
    if (d.type == Type::Float64) floats.emplace_back(d.name);
  }
  if (floats.empty()) GTEST_SKIP() << "no float column";
  for (std::size_t r = 0; r < rows.n; ++r) {
    c.fill(rows.row(r), r);  // a contract on every row: the strike is kept
    for (const std::string& name : floats) c.set(rows.row(r), name, specials[r]);
  }
  ColumnPresence presence;
  presence.columns = floats;
  auto batch = c.build(rows, presence);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  ASSERT_EQ(batch->columns().size(), floats.size());
  for (std::size_t i = 0; i < floats.size(); ++i) {
    SCOPED_TRACE(floats[i]);
    const Array& a = batch->columns()[i];
    EXPECT_EQ(a.null_count(), 0);
    for (std::size_t r = 0; r < rows.n; ++r) {
      ASSERT_TRUE(a.is_valid(static_cast<std::int64_t>(r)));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a.float64_at(static_cast<std::int64_t>(r))),
                std::bit_cast<std::uint64_t>(specials[r]));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ArrowTickTypes, ArrowTickProjection, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The members with rules of their own

TEST(ArrowTickOwnContract, OptionContractWritesItsColumnsAsHeld) {
  std::vector<OptionContract> rows = {
      {"SPXW", 0, 4500.0, U'\0'},
      {"AAPL", 20240119, 0.0, U'C'},
      {"MSFT", 20240216, 410.5, U'P'},
  };
  ColumnPresence presence;
  presence.columns = {"right", "strike", "expiration", "symbol"};
  presence.common_symbol = "IGNORED";
  auto batch = read_arrow_batch_projected<OptionContract>(rows, presence);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ(batch->fields(), *arrow_schema_for_qualname("OptionContract"));
  const auto& cols = batch->columns();
  EXPECT_EQ(cells(cols[0]), (std::vector<Value>{std::string("SPXW"), std::string("AAPL"), std::string("MSFT")}));
  EXPECT_EQ(cells(cols[1]), (std::vector<Value>{std::int64_t{0}, std::int64_t{20240119}, std::int64_t{20240216}}));
  EXPECT_EQ(cells(cols[2]), (std::vector<Value>{4500.0, 0.0, 410.5}));
  EXPECT_EQ(cells(cols[3]), (std::vector<Value>{std::string(""), std::string("C"), std::string("P")}));
  for (const Array& a : cols) EXPECT_EQ(a.null_count(), 0);
}

TEST(ArrowTickOwnContract, CalendarStatusTexts) {
  std::vector<CalendarDay> rows = {
      {20240102, 34200000, 57600000, CalendarStatus::Open},
      {20240703, 34200000, 46800000, CalendarStatus::EarlyClose},
      {20240704, 0, 0, CalendarStatus::FullClose},
      {20240706, 0, 0, CalendarStatus::Weekend},
  };
  ColumnPresence presence;
  presence.columns = {"status", "close_time", "open_time"};
  auto batch = read_arrow_batch_projected<CalendarDay>(rows, presence);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ(field_names(*batch), (std::vector<std::string>{"open_time", "close_time", "status"}));
  EXPECT_EQ(cells(batch->columns()[2]), (std::vector<Value>{std::string("open"), std::string("early_close"),
                                                            std::string("full_close"), std::string("weekend")}));
  EXPECT_EQ(batch->columns()[2].null_count(), 0);
}

TEST(ArrowTickOwnContract, RightIsOneCodePointInUtf8) {
  const std::pair<char32_t, std::string_view> table[] = {
      {U'C', "C"}, {U'P', "P"}, {U'\u00e9', "\xc3\xa9"}, {U'\u20ac', "\xe2\x82\xac"}, {U'\U0001F600', "\xf0\x9f\x98\x80"},
  };
  std::vector<TradeTick> rows(std::size(table));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].expiration = 20240119;
    rows[i].right = table[i].first;
  }
  ColumnPresence presence;
  presence.columns = {"right"};
  auto batch = read_arrow_batch_projected<TradeTick>(rows, presence);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(batch->columns()[0].utf8_at(static_cast<std::int64_t>(i)), table[i].second);
  }
}

// ---------------------------------------------------------------------------
// Text past 32-bit offsets

TEST(ArrowTickTextLimit, SharedSymbolPastThirtyTwoBitOffsetsIsRefused) {
  // 1 MiB on 2,049 rows is 2,148,532,224 bytes: refused before the column
  // exists, whatever columns are present.
  std::vector<TradeTick> rows(2049);
  for (const std::vector<std::string>& columns :
       {std::vector<std::string>{}, std::vector<std::string>{"ms_of_day", "right"}}) {
    ColumnPresence presence;
    presence.columns = columns;
    presence.common_symbol = std::string(1 << 20, 'S');
    auto batch = read_arrow_batch_projected<TradeTick>(rows, presence);
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error(),
              "Invalid argument error: column \"symbol\" needs 2148532224 bytes of text, more than 32-bit "
              "offsets allow");
  }
}

TEST(ArrowTickTextLimit, SharedSymbolWithinTheLimitIsBuilt) {
  std::vector<PriceTick> rows(3);
  ColumnPresence presence;
  presence.common_symbol = std::string(1 << 20, 'S');
  auto batch = read_arrow_batch_projected<PriceTick>(rows, presence);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  ASSERT_EQ(batch->columns().size(), 1u);
  EXPECT_EQ(batch->columns()[0].utf8_at(2), presence.common_symbol);
}

// ---------------------------------------------------------------------------
// The unprojected trade variant

TEST(ArrowTickUnprojected, TradeRowsGiveEveryColumnAndNoSymbol) {
  const TypeCase& c = cases().front();
  ASSERT_EQ(c.name, "TradeTick");
  for (std::size_t n : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(n);
    std::vector<TradeTick> rows(n);
    for (std::size_t r = 0; r < n; ++r) c.fill(reinterpret_cast<std::byte*>(&rows[r]), r);
    if (n > 0) {
      rows[0].expiration = 0;  // the tail rules hold here too
      rows[0].exchange = OptionalI32{};
    }
    auto batch = read_arrow_batch_from_trade_tick_slice(rows);
    ASSERT_TRUE(batch.has_value()) << batch.error();
    EXPECT_EQ(batch->fields(), *arrow_schema_for_qualname("TradeTick"));
    EXPECT_EQ(batch->fields().size(), 18u);
    EXPECT_EQ(batch->num_rows(), static_cast<std::int64_t>(n));
    if (n == 0) continue;
    const auto names = field_names(*batch);
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      for (std::size_t r = 1; r < n; ++r) {
        EXPECT_EQ(cell(batch->columns()[i], static_cast<std::int64_t>(r)),
                  c.get(reinterpret_cast<const std::byte*>(&rows[r]), names[i]));
      }
    }
    const Value null{};
    EXPECT_EQ(cell(batch->columns()[15], 0), null);  // expiration
    EXPECT_EQ(cell(batch->columns()[16], 0), null);  // strike
    EXPECT_EQ(cell(batch->columns()[8], 0), null);   // exchange
  }
}

}  // namespace arrow_tick_batch_test
