#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "proto/beta_endpoints.hpp"

namespace proto_wire_writer_test {

using namespace vantrel;
using namespace vantrel::proto;

namespace {

constexpr std::string_view kUuid = "0123abcd-4567-89ef-0123-456789abcdef";

template <class M>
std::string encoded(const M& m) {
  wire_writer::GrowableBuffer out;
  EXPECT_TRUE(encode(m, out).has_value());
  const auto b = out.bytes();
  EXPECT_EQ(b.size(), encoded_len(m));
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    if (!s.empty()) s += ' ';
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// A byte string from text pieces; hex escapes stay in their own literal so a
// following letter is never read as another hex digit.
std::string bytes(std::initializer_list<std::string_view> pieces) {
  std::string s;
  for (auto p : pieces) s += p;
  return s;
}

QueryInfo session_info(std::string client_type) {
  return make_query_info(auth::creds::SecretString(kUuid), client_metadata(), std::move(client_type));
}

struct Case {
  const char* name;
  std::function<std::string()> encode;
  std::string expected;
};

}  // namespace

TEST(ProtoWireWriter, ByteExactVectors) {
  using namespace std::string_literals;
  const std::string uuid(kUuid);
  const Case cases[] = {
      {"query info worked example, empty query last",
       [] { return encoded(StockListSymbolsRequest{session_info("cpp-vantrel"), {}}); },
       bytes({"\x0A\x50", "\x0A\x26", "\x0A\x24", uuid, "\x12\x12", "\x0A\x06", "client", "\x12\x08", "terminal", "\x1A\x0B",
              "cpp-vantrel", "\x2A\x05", "0.5.0", "\x12"s + '\0'})},
      {"empty uuid and client type: auth token kept, field 3 dropped",
       [] { return encoded(CalendarOpenTodayRequest{make_query_info(auth::creds::SecretString(), {}, ""), {}}); },
       bytes({"\x0A\x09", "\x0A"s + '\0', "\x2A\x05", "0.5.0", "\x12"s + '\0'})},
      {"map entry with empty value keeps its key only",
       [] {
         QueryInfo q;
         q.metadata = {{"k", ""}};
         return encoded(q);
       },
       bytes({"\x0A"s + '\0', "\x12\x03\x0A\x01", "k"})},
      {"map entry with empty key and value",
       [] {
         QueryInfo q;
         q.metadata = {{"", ""}};
         return encoded(q);
       },
       bytes({"\x0A"s + '\0', "\x12"s + '\0'})},
      {"optional int32 -1 takes ten bytes",
       [] {
         OptionListContractsRequestQuery m;
         m.max_dte = -1;
         return encoded(m);
       },
       bytes({"\x20\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"})},
      {"optional int32 0 is written",
       [] {
         OptionListContractsRequestQuery m;
         m.max_dte = 0;
         return encoded(m);
       },
       "\x20"s + '\0'},
      {"optional double 0.0 and a negative double",
       [] {
         OptionSnapshotGreeksAllRequestQuery m;
         m.annual_dividend = 0.0;
         m.rate_value = -2.5;
         return encoded(m);
       },
       bytes({"\x0A"s + '\0', "\x19"s + std::string(8, '\0'), "\x29"s + std::string(6, '\0'), "\x04\xC0"})},
      {"repeated string keeps its empty element",
       [] { return encoded(IndexListDatesRequestQuery{{"A", ""}}); },
       bytes({"\x0A\x01", "A", "\x0A"s + '\0'})},
      {"ContractSpec: empty symbol and expiration left out, empty strike written",
       [] {
         OptionSnapshotTradeRequestQuery m;
         m.contract_spec.strike = "";
         return encoded(m);
       },
       bytes({"\x0A\x02", "\x1A"s + '\0'})},
      {"present empty ContractSpec",
       [] { return encoded(OptionSnapshotTradeRequestQuery{}); },
       "\x0A"s + '\0'},
      {"stock trade history defaults",
       [] {
         StockHistoryTradeRequestQuery m;
         m.symbol = "AAPL";
         m.start_time = "09:30:00";
         m.end_time = "16:00:00";
         m.venue = "nqb";
         return encoded(m);
       },
       bytes({"\x0A\x04", "AAPL", "\x1A\x08", "09:30:00", "\x22\x08", "16:00:00", "\x2A\x03", "nqb"})},
      {"stock trade-quote history with exclusive false",
       [] {
         StockHistoryTradeQuoteRequestQuery m;
         m.symbol = "AAPL";
         m.start_time = "09:30:00";
         m.end_time = "16:00:00";
         m.exclusive = false;
         m.venue = "nqb";
         return encoded(m);
       },
       bytes({"\x0A\x04", "AAPL", "\x1A\x08", "09:30:00", "\x22\x08", "16:00:00", "\x28"s + '\0', "\x32\x03",
              "nqb"})},
      {"index price history: date before symbol, empty interval dropped",
       [] {
         IndexHistoryPriceRequestQuery m;
         m.date = "20240301";
         m.symbol = "SPX";
         m.start_time = "09:30:00";
         m.end_time = "16:00:00";
         m.interval = "";
         return encoded(m);
       },
       bytes({"\x0A\x08", "20240301", "\x12\x03", "SPX", "\x1A\x08", "09:30:00", "\x22\x08", "16:00:00"})},
      {"stock snapshot with two symbols and empty min_time",
       [] {
         StockSnapshotTradeRequestQuery m;
         m.symbols = {"AAPL", "SPY"};
         m.venue = "nqb";
         m.min_time = "";
         return encoded(m);
       },
       bytes({"\x0A\x04", "AAPL", "\x0A\x03", "SPY", "\x12\x03", "nqb", "\x1A"s + '\0'})},
      {"interval greeks history defaults: times 4 and 5, interval 6",
       [] {
         OptionHistoryGreeksImpliedVolatilityRequestQuery m;
         m.contract_spec.strike = "*";
         m.contract_spec.right = "both";
         m.start_time = "09:30:00";
         m.end_time = "16:00:00";
         m.interval = "1s";
         m.rate_type = "sofr";
         m.version = "latest";
         return encoded(m);
       },
       bytes({"\x0A\x09", "\x1A\x01", "*", "\x22\x04", "both", "\x22\x08", "09:30:00", "\x2A\x08", "16:00:00",
              "\x32\x02", "1s", "\x42\x04", "sofr", "\x52\x06", "latest"})},
      {"greeks eod defaults end with underlyer_use_nbbo false",
       [] {
         OptionHistoryGreeksEodRequestQuery m;
         m.contract_spec = {"SPY", "20240315", "*", "both"};
         m.start_date = "20240101";
         m.end_date = "20240301";
         m.rate_type = "sofr";
         m.version = "latest";
         m.underlyer_use_nbbo = false;
         return encoded(m);
       },
       bytes({"\x0A\x18", "\x0A\x03", "SPY", "\x12\x08", "20240315", "\x1A\x01", "*", "\x22\x04", "both", "\x1A\x08",
              "20240101", "\x22\x08", "20240301", "\x32\x04", "sofr", "\x42\x06", "latest", "\x48"s + '\0'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.encode()), hex(c.expected));
  }
}

TEST(ProtoWireWriter, EncodeRefusesWhenOneByteShortAndWritesNothing) {
  OptionHistoryQuoteRequest req{session_info("cpp-vantrel"), {}};
  req.params.contract_spec = {"SPXW", "20240315", "*", "both"};
  req.params.start_time = "09:30:00";
  req.params.interval = "1s";
  const std::size_t required = encoded_len(req);

  std::array<std::uint8_t, 256> storage{};
  ASSERT_LT(required, storage.size());
  wire_writer::FixedBuffer short_buf(std::span<std::uint8_t>(storage).first(required - 1));
  const auto err = encode(req, short_buf);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), (EncodeError{required, required - 1}));
  EXPECT_EQ(short_buf.size(), 0u);
  EXPECT_FALSE(short_buf.overflowed());

  wire_writer::FixedBuffer exact(std::span<std::uint8_t>(storage).first(required));
  ASSERT_TRUE(encode(req, exact).has_value());
  EXPECT_EQ(exact.remaining(), 0u);
  const auto expected = encoded(req);
  EXPECT_EQ(hex({reinterpret_cast<const char*>(exact.written().data()), exact.size()}), hex(expected));
}

}  // namespace proto_wire_writer_test
