// The streaming contract value: option texts to fields (or the exact error),
// the wire record both ways, the text forms, and the subscription kinds with
// their codes and what the feed publishes.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "strave/protocol/contract.hpp"
#include "strave/protocol/subscription.hpp"

namespace strave_contract_test {

using namespace vantrel;
using strave::protocol::contract::Contract;
using strave::protocol::contract::ContractParseError;
using strave::protocol::subscription::FullSubscriptionKind;
using strave::protocol::subscription::Subscription;
using strave::protocol::subscription::SubscriptionKind;
using zelko::types::enums::SecType;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The display text of a config_invalid error, built the way every other
// config_invalid is, so the tests compare the full text a user sees.
std::string invalid(std::string_view field, std::string message) {
  return error::Error::config_invalid(field, std::move(message)).to_string();
}

const std::string kNotGregorian =
    ": not a valid Gregorian date (YYYYMMDD with year 1900-2100, valid month, day-of-month including 4/100/400 "
    "leap rule)";

std::string bad_date(std::string_view quoted_text) {
  return invalid("contract.expiration", "invalid expiration date " + std::string(quoted_text) + kNotGregorian);
}

std::string bad_int(std::string_view quoted_text, std::string_view why) {
  return invalid("contract.expiration",
                 "invalid expiration date " + std::string(quoted_text) + ": " + std::string(why));
}

std::string right_msg(std::string_view text) {
  return invalid("right", "invalid option right: '" + std::string(text) +
                              "' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- case-insensitive)");
}

std::string both_msg(std::string_view text) {
  return invalid("right", "option right '" + std::string(text) +
                              "' resolves to 'both' but this endpoint requires a single side (call or put)");
}

std::string strike_msg(std::string message) { return invalid("contract.strike_thousandths", std::move(message)); }

std::string bad_float(std::string_view quoted_text) {
  return strike_msg("invalid strike price " + std::string(quoted_text) + ": invalid float literal");
}

Contract option(std::string_view root, std::int32_t exp, bool call, std::int32_t strike) {
  return Contract{std::make_shared<const std::string>(root), SecType::Option, exp, call, strike};
}

}  // namespace

// Each case either builds an option (and the three fields are checked) or
// fails with exactly one display text.
TEST(StraveContractOption, TextsToFieldsOrExactErrors) {
  struct Case {
    std::string_view expiration;
    std::string_view strike;
    std::string_view right;
    std::optional<std::int32_t> date;  // set when the contract is built
    bool call = false;
    std::int32_t strike_thousandths = 0;
    std::string error;  // set when it fails
  };
  const std::vector<Case> cases = {
      // Dashes are removed wherever they are.
      {"2026-12-18", "550", "C", 20261218, true, 550000, ""},
      {"20261218", "550", "C", 20261218, true, 550000, ""},
      {"2026-1218", "550", "C", 20261218, true, 550000, ""},
      {"-2026--12-18-", "550", "P", 20261218, false, 550000, ""},
      {"+20261218", "550", "P", 20261218, false, 550000, ""},
      {"2026/12/18", "550", "C", std::nullopt, false, 0, bad_int(R"("2026/12/18")", "invalid digit found in string")},
      {"", "550", "C", std::nullopt, false, 0, bad_int(R"("")", "cannot parse integer from empty string")},
      {"--", "550", "C", std::nullopt, false, 0, bad_int(R"("--")", "cannot parse integer from empty string")},
      {"+", "550", "C", std::nullopt, false, 0, bad_int(R"("+")", "invalid digit found in string")},
      {"2147483648", "550", "C", std::nullopt, false, 0,
       bad_int(R"("2147483648")", "number too large to fit in target type")},
      {"2147483648x", "550", "C", std::nullopt, false, 0,
       bad_int(R"("2147483648x")", "number too large to fit in target type")},
      {"x2147483648", "550", "C", std::nullopt, false, 0,
       bad_int(R"("x2147483648")", "invalid digit found in string")},
      {"2026\n12", "550", "C", std::nullopt, false, 0, bad_int(R"("2026\n12")", "invalid digit found in string")},
      // The calendar, leap years included.
      {"2000-02-29", "550", "C", 20000229, true, 550000, ""},
      {"2024-02-29", "550", "C", 20240229, true, 550000, ""},
      {"1900-02-29", "550", "C", std::nullopt, false, 0, bad_date(R"("1900-02-29")")},
      {"2100-02-29", "550", "C", std::nullopt, false, 0, bad_date(R"("2100-02-29")")},
      {"2023-02-29", "550", "C", std::nullopt, false, 0, bad_date(R"("2023-02-29")")},
      {"19000101", "550", "C", 19000101, true, 550000, ""},
      {"21001231", "550", "C", 21001231, true, 550000, ""},
      {"21010101", "550", "C", std::nullopt, false, 0, bad_date(R"("21010101")")},
      {"18991231", "550", "C", std::nullopt, false, 0, bad_date(R"("18991231")")},
      {"2026-13-01", "550", "C", std::nullopt, false, 0, bad_date(R"("2026-13-01")")},
      {"2026-00-10", "550", "C", std::nullopt, false, 0, bad_date(R"("2026-00-10")")},
      {"2026-12-00", "550", "C", std::nullopt, false, 0, bad_date(R"("2026-12-00")")},
      {"2026-04-31", "550", "C", std::nullopt, false, 0, bad_date(R"("2026-04-31")")},
      {"0", "550", "C", std::nullopt, false, 0, bad_date(R"("0")")},
      // Rights.
      {"20261218", "550", "call", 20261218, true, 550000, ""},
      {"20261218", "550", "CALL", 20261218, true, 550000, ""},
      {"20261218", "550", "p", 20261218, false, 550000, ""},
      {"20261218", "550", "Put", 20261218, false, 550000, ""},
      {"20261218", "550", "*", std::nullopt, false, 0, both_msg("*")},
      {"20261218", "550", "both", std::nullopt, false, 0, both_msg("both")},
      {"20261218", "550", "x", std::nullopt, false, 0, right_msg("x")},
      {"20261218", "550", "", std::nullopt, false, 0, right_msg("")},
      // Strikes: thousandths rounded half away from zero.
      {"20261218", "550.0", "C", 20261218, true, 550000, ""},
      {"20261218", "5.5e2", "C", 20261218, true, 550000, ""},
      {"20261218", "+550", "C", 20261218, true, 550000, ""},
      {"20261218", "550.", "C", 20261218, true, 550000, ""},
      {"20261218", ".5", "C", 20261218, true, 500, ""},
      {"20261218", "550.0005", "C", 20261218, true, 550001, ""},
      {"20261218", "0.0005", "C", 20261218, true, 1, ""},
      {"20261218", "2147483.647", "C", 20261218, true, 2147483647, ""},
      {"20261218", "0.0004", "C", std::nullopt, false, 0, strike_msg("strike 0.0004 must be positive")},
      {"20261218", "-5", "C", std::nullopt, false, 0, strike_msg("strike -5 must be positive")},
      {"20261218", "0", "C", std::nullopt, false, 0, strike_msg("strike 0 must be positive")},
      {"20261218", "1e-400", "C", std::nullopt, false, 0, strike_msg("strike 0 must be positive")},
      {"20261218", "2147483.648", "C", std::nullopt, false, 0,
       strike_msg("strike 2147483.648 out of i32 range after *1000 scaling")},
      {"20261218", "-3000000", "C", std::nullopt, false, 0,
       strike_msg("strike -3000000 out of i32 range after *1000 scaling")},
      {"20261218", "inf", "C", std::nullopt, false, 0, strike_msg("strike inf out of i32 range after *1000 scaling")},
      {"20261218", "+Infinity", "C", std::nullopt, false, 0,
       strike_msg("strike inf out of i32 range after *1000 scaling")},
      {"20261218", "-INF", "C", std::nullopt, false, 0, strike_msg("strike -inf out of i32 range after *1000 scaling")},
      {"20261218", "NaN", "C", std::nullopt, false, 0, strike_msg("strike NaN out of i32 range after *1000 scaling")},
      {"20261218", "1e400", "C", std::nullopt, false, 0, strike_msg("strike inf out of i32 range after *1000 scaling")},
      {"20261218", "1e10", "C", std::nullopt, false, 0,
       strike_msg("strike 10000000000 out of i32 range after *1000 scaling")},
      {"20261218", "", "C", std::nullopt, false, 0,
       strike_msg(R"(invalid strike price "": cannot parse float from empty string)")},
      {"20261218", "abc", "C", std::nullopt, false, 0, bad_float(R"("abc")")},
      {"20261218", "+-5", "C", std::nullopt, false, 0, bad_float(R"("+-5")")},
      {"20261218", "++5", "C", std::nullopt, false, 0, bad_float(R"("++5")")},
      {"20261218", " 550", "C", std::nullopt, false, 0,
       bad_float(R"(" 550")")},
      {"20261218", "550 ", "C", std::nullopt, false, 0,
       bad_float(R"("550 ")")},
      {"20261218", "0x10", "C", std::nullopt, false, 0,
       bad_float(R"("0x10")")},
      {"20261218", "1e", "C", std::nullopt, false, 0, bad_float(R"("1e")")},
      {"20261218", "nan(1)", "C", std::nullopt, false, 0,
       bad_float(R"x("nan(1)")x")},
      {"20261218", "5\"0", "C", std::nullopt, false, 0,
       bad_float(R"("5\"0")")},
      // The checks run in order: expiration, right, strike.
      {"2026/12/18", "abc", "x", std::nullopt, false, 0,
       bad_int(R"("2026/12/18")", "invalid digit found in string")},
      {"2100-02-29", "abc", "x", std::nullopt, false, 0, bad_date(R"("2100-02-29")")},
      {"20261218", "abc", "x", std::nullopt, false, 0, right_msg("x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "expiration=" << c.expiration << " strike=" << c.strike
                                    << " right=" << c.right);
    const auto r = Contract::option("SPY", c.expiration, c.strike, c.right);
    // One wrong case must not hide the others: report and go on.
    if (c.date) {
      if (!r) {
        ADD_FAILURE() << "unexpected error: " << r.error().to_string();
        continue;
      }
      EXPECT_EQ(*r, option("SPY", *c.date, c.call, c.strike_thousandths)) << r->debug();
    } else {
      if (r) {
        ADD_FAILURE() << "unexpected contract: " << r->debug();
        continue;
      }
      EXPECT_TRUE(r.error().is<error::Error::Config>());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(StraveContractValue, FactoriesEqualityAndSharedSymbol) {
  const Contract aapl = Contract::stock("AAPL");
  EXPECT_EQ(aapl.symbol_text(), "AAPL");
  EXPECT_EQ(aapl.sec_type, SecType::Stock);
  EXPECT_FALSE(aapl.expiration || aapl.is_call || aapl.strike_thousandths);
  // Roots are not judged here.
  EXPECT_EQ(Contract::stock("").symbol_text(), "");
  EXPECT_EQ(Contract::index("spx idx").symbol_text(), "spx idx");
  EXPECT_EQ(Contract::index("SPX").sec_type, SecType::Index);

  const Contract copy = aapl;
  EXPECT_EQ(copy.symbol.get(), aapl.symbol.get());

  const Contract a = option("SPY", 20261218, true, 550000);
  struct Case {
    Contract other;
    bool equal;
  };
  const std::vector<Case> cases = {
      {option("SPY", 20261218, true, 550000), true},
      {option("SPy", 20261218, true, 550000), false},
      {option("SPY", 20261219, true, 550000), false},
      {option("SPY", 20261218, false, 550000), false},
      {option("SPY", 20261218, true, 550001), false},
      {Contract{a.symbol, SecType::Option, std::nullopt, true, 550000}, false},
      {Contract{a.symbol, SecType::Stock, 20261218, true, 550000}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(a == c.other, c.equal) << c.other.debug();
}

TEST(StraveContractWire, ExactRecordsAndRoundTrips) {
  struct Case {
    Contract contract;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {Contract::stock("AAPL"), {7, 4, 'A', 'A', 'P', 'L', 0}},
      {option("SPY", 20261218, true, 550000),
       {15, 3, 'S', 'P', 'Y', 1, 0x01, 0x35, 0x29, 0x62, 1, 0x00, 0x08, 0x64, 0x70}},
      {option("SPY", 20261218, false, 1), {15, 3, 'S', 'P', 'Y', 1, 0x01, 0x35, 0x29, 0x62, 0, 0, 0, 0, 1}},
      {Contract::index("SPX"), {6, 3, 'S', 'P', 'X', 2}},
      {Contract{std::make_shared<const std::string>("SOFR"), SecType::Rate, {}, {}, {}},
       {7, 4, 'S', 'O', 'F', 'R', 3}},
      {Contract::stock("\xC3\xA9"), {5, 2, 0xC3, 0xA9, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contract.debug());
    EXPECT_EQ(c.contract.encode_unchecked(), c.bytes);
    Bytes with_tail = c.bytes;
    with_tail.push_back(0xEE);  // the next record's first byte stays unread
    const auto r = Contract::from_bytes(with_tail);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->first, c.contract);
    EXPECT_EQ(r->second, c.bytes.size());
  }

  // An option whose fields were never set encodes zeros and a put.
  const Contract bare{std::make_shared<const std::string>("X"), SecType::Option, {}, {}, {}};
  EXPECT_EQ(bare.encode_unchecked(), (Bytes{13, 1, 'X', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(StraveContractWire, DecodeOutcomes) {
  using E = ContractParseError;
  struct Case {
    std::string_view name;
    Bytes bytes;
    std::optional<Contract> contract;
    std::optional<E> error;
    std::string error_text;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, E{E::TooShort{}}, "contract data too short"},
      {"length beyond data", {8, 4, 'A', 'A', 'P', 'L', 0}, {}, E{E::TooShort{}}, "contract data too short"},
      {"total zero", {0, 0, 0}, {}, E{E::InvalidTotalSize{0}}, "invalid contract total_size: 0"},
      {"total two", {2, 0, 0}, {}, E{E::InvalidTotalSize{2}}, "invalid contract total_size: 2"},
      {"root past total",
       {6, 4, 'A', 'A', 'P', 'L', 0},
       {},
       E{E::InvalidTotalSize{6}},
       "invalid contract total_size: 6"},
      {"stock sized as option",
       {16, 4, 'A', 'A', 'P', 'L', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {},
       E{E::InvalidTotalSize{16}},
       "invalid contract total_size: 16"},
      {"option sized as stock",
       {7, 4, 'A', 'A', 'P', 'L', 1},
       {},
       E{E::InvalidTotalSize{7}},
       "invalid contract total_size: 7"},
      {"type code 4", {7, 4, 'A', 'A', 'P', 'L', 4}, {}, E{E::UnknownSecType{4}}, "unknown sec_type code: 4"},
      {"type code 255", {7, 4, 'A', 'A', 'P', 'L', 255}, {}, E{E::UnknownSecType{255}}, "unknown sec_type code: 255"},
      {"root not UTF-8", {6, 3, 'A', 0xFF, 'B', 0}, {}, E{E::InvalidUtf8{}}, "contract root is not valid UTF-8"},
      // Checked before the type code.
      {"bad root and bad type", {6, 3, 'A', 0xFF, 'B', 9}, {}, E{E::InvalidUtf8{}}, "contract root is not valid UTF-8"},
      {"right byte 7 is a call",
       {15, 3, 'S', 'P', 'Y', 1, 0x01, 0x35, 0x29, 0x62, 7, 0x00, 0x08, 0x64, 0x70},
       option("SPY", 20261218, true, 550000),
       {},
       ""},
      // Zero on the wire is a value: present, and unequal to absent.
      {"wire zeros are present",
       {13, 1, 'X', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       Contract{std::make_shared<const std::string>("X"), SecType::Option, 0, false, 0},
       {},
       ""},
      {"negative strike", {13, 1, 'X', 1, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}, option("X", 0, true, -1), {}, ""},
      {"empty root", {3, 0, 0}, Contract::stock(""), {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Contract::from_bytes(c.bytes);
    if (c.contract) {
      if (!r) {
        ADD_FAILURE() << "unexpected error: " << r.error().to_string();
        continue;
      }
      EXPECT_EQ(r->first, *c.contract) << r->first.debug();
      EXPECT_EQ(r->second, c.bytes.size());
    } else {
      if (r) {
        ADD_FAILURE() << "unexpected contract: " << r->first.debug();
        continue;
      }
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(r.error().to_string(), c.error_text);
    }
  }
  const auto zeros = Contract::from_bytes(Bytes{13, 1, 'X', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(zeros.has_value());
  EXPECT_NE(zeros->first, (Contract{std::make_shared<const std::string>("X"), SecType::Option, {}, false, {}}));
}

TEST(StraveContractText, DisplayAndDebugForms) {
  const auto sym = [](std::string_view s) { return std::make_shared<const std::string>(s); };
  struct Case {
    Contract contract;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {Contract::stock("AAPL"), "AAPL STOCK",
       R"(Contract { symbol: "AAPL", sec_type: Stock, expiration: None, is_call: None, strike_thousandths: None })"},
      {option("SPY", 20261218, false, 550500), "SPY OPTION 20261218 P 550.5",
       R"(Contract { symbol: "SPY", sec_type: Option, expiration: Some(20261218), is_call: Some(false), strike_thousandths: Some(550500) })"},
      {option("SPY", 20261218, true, 550000), "SPY OPTION 20261218 C 550",
       R"(Contract { symbol: "SPY", sec_type: Option, expiration: Some(20261218), is_call: Some(true), strike_thousandths: Some(550000) })"},
      {option("X", 20261218, true, 1), "X OPTION 20261218 C 0.001",
       R"(Contract { symbol: "X", sec_type: Option, expiration: Some(20261218), is_call: Some(true), strike_thousandths: Some(1) })"},
      {option("X", 20261218, true, 2147483647), "X OPTION 20261218 C 2147483.647",
       R"(Contract { symbol: "X", sec_type: Option, expiration: Some(20261218), is_call: Some(true), strike_thousandths: Some(2147483647) })"},
      {Contract{sym("Q"), SecType::Option, {}, {}, {}}, "Q OPTION 0 P 0",
       R"(Contract { symbol: "Q", sec_type: Option, expiration: None, is_call: None, strike_thousandths: None })"},
      {Contract::index("SPX"), "SPX INDEX",
       R"(Contract { symbol: "SPX", sec_type: Index, expiration: None, is_call: None, strike_thousandths: None })"},
      {Contract{sym("SOFR"), SecType::Rate, {}, {}, {}}, "SOFR RATE",
       R"(Contract { symbol: "SOFR", sec_type: Rate, expiration: None, is_call: None, strike_thousandths: None })"},
      {Contract{}, " UNKNOWN",
       R"(Contract { symbol: "", sec_type: Unknown, expiration: None, is_call: None, strike_thousandths: None })"},
      {Contract::stock("a\"b\\c\n"), "a\"b\\c\n STOCK",
       R"(Contract { symbol: "a\"b\\c\n", sec_type: Stock, expiration: None, is_call: None, strike_thousandths: None })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.contract.to_string(), c.display);
    EXPECT_EQ(fmt::format("{}", c.contract), c.display);
    EXPECT_EQ(c.contract.debug(), c.debug);
  }
  EXPECT_EQ(strave::protocol::subscription::debug(SubscriptionKind::OpenInterest, Contract::stock("AAPL")),
            R"((OpenInterest, Contract { symbol: "AAPL", sec_type: Stock, expiration: None, is_call: None, strike_thousandths: None }))");
}

TEST(StraveContractSubscription, KindsCodesAndNames) {
  struct Case {
    SubscriptionKind kind;
    std::string_view name;
    int subscribe;
    int unsubscribe;
  };
  constexpr Case cases[] = {
      {SubscriptionKind::Quote, "Quote", 21, 51},
      {SubscriptionKind::Trade, "Trade", 22, 52},
      {SubscriptionKind::OpenInterest, "OpenInterest", 23, 53},
      {SubscriptionKind::MarketValue, "MarketValue", 25, 54},
  };
  const Contract spy = option("SPY", 20261218, true, 550000);
  int value = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.kind), value++);
    EXPECT_EQ(to_string(c.kind), c.name);
    EXPECT_EQ(static_cast<int>(subscribe_code(c.kind)), c.subscribe);
    EXPECT_EQ(static_cast<int>(unsubscribe_code(c.kind)), c.unsubscribe);
    const Subscription s = Subscription::contract(c.kind, spy);
    EXPECT_EQ(static_cast<int>(s.subscribe_code()), c.subscribe);
    EXPECT_EQ(static_cast<int>(s.unsubscribe_code()), c.unsubscribe);
  }

  struct FullCase {
    FullSubscriptionKind kind;
    std::string_view name;
    int subscribe;
    int unsubscribe;
  };
  constexpr FullCase full_cases[] = {
      {FullSubscriptionKind::Trades, "Trades", 22, 52},
      {FullSubscriptionKind::OpenInterest, "OpenInterest", 23, 53},
  };
  value = 0;
  for (const auto& c : full_cases) {
    EXPECT_EQ(static_cast<int>(c.kind), value++);
    EXPECT_EQ(to_string(c.kind), c.name);
    EXPECT_EQ(static_cast<int>(subscribe_code(c.kind)), c.subscribe);
    EXPECT_EQ(static_cast<int>(unsubscribe_code(c.kind)), c.unsubscribe);
    const Subscription s = Subscription::full(c.kind, SecType::Option);
    EXPECT_EQ(static_cast<int>(s.subscribe_code()), c.subscribe);
    EXPECT_EQ(static_cast<int>(s.unsubscribe_code()), c.unsubscribe);
  }

  // The contract's shorthands, and equality of both forms.
  EXPECT_EQ(spy.quote(), Subscription::contract(SubscriptionKind::Quote, spy));
  EXPECT_EQ(spy.trade(), Subscription::contract(SubscriptionKind::Trade, spy));
  EXPECT_EQ(spy.open_interest(), Subscription::contract(SubscriptionKind::OpenInterest, spy));
  EXPECT_EQ(spy.market_value(), Subscription::contract(SubscriptionKind::MarketValue, spy));
  ASSERT_NE(spy.quote().per_contract(), nullptr);
  EXPECT_EQ(spy.quote().per_contract()->contract, spy);
  EXPECT_EQ(spy.quote().full_stream(), nullptr);
  EXPECT_NE(spy.quote(), spy.trade());
  EXPECT_NE(spy.quote(), Contract::stock("SPY").quote());
  EXPECT_EQ(Subscription::full(FullSubscriptionKind::Trades, SecType::Stock),
            Subscription::full(FullSubscriptionKind::Trades, SecType::Stock));
  EXPECT_NE(Subscription::full(FullSubscriptionKind::Trades, SecType::Stock),
            Subscription::full(FullSubscriptionKind::Trades, SecType::Option));
  EXPECT_NE(Subscription::full(FullSubscriptionKind::Trades, SecType::Stock),
            Subscription::full(FullSubscriptionKind::OpenInterest, SecType::Stock));
}

TEST(StraveContractSubscription, WhatTheFeedPublishes) {
  // Columns: Stock, Option, Index, Rate, Unknown.
  constexpr SecType kTypes[] = {SecType::Stock, SecType::Option, SecType::Index, SecType::Rate, SecType::Unknown};
  struct Case {
    std::variant<SubscriptionKind, FullSubscriptionKind> kind;
    bool published[5];
  };
  const Case cases[] = {
      {SubscriptionKind::Quote, {true, true, false, true, false}},
      {SubscriptionKind::Trade, {true, true, true, true, false}},
      {SubscriptionKind::OpenInterest, {false, true, false, false, false}},
      {SubscriptionKind::MarketValue, {true, true, true, true, false}},
      {FullSubscriptionKind::Trades, {true, true, false, false, false}},
      {FullSubscriptionKind::OpenInterest, {false, true, false, false, false}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < std::size(kTypes); ++i) {
      const SecType t = kTypes[i];
      const auto [s, name] = std::visit(
          [t](auto kind) {
            if constexpr (std::is_same_v<decltype(kind), SubscriptionKind>) {
              return std::pair{Subscription::contract(kind, Contract{nullptr, t, {}, {}, {}}), to_string(kind)};
            } else {
              return std::pair{Subscription::full(kind, t), to_string(kind)};
            }
          },
          c.kind);
      EXPECT_EQ(publishes(s), c.published[i])
          << name << (s.full_stream() ? " (full stream)" : "") << " for " << zelko::types::enums::to_string(t);
    }
  }
}

}  // namespace strave_contract_test
