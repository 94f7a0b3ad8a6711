// The response messages on the wire: merges, defaults and the exact failure
// texts with their paths.

#include <gtest/gtest.h>

#include "decode_test_util.hpp"
#include "proto/response.hpp"

namespace vantrel::decode_wire_test {
namespace {

using namespace decode_test;
using proto::CellKind;

constexpr std::string_view P = "failed to decode Protobuf message: ";

struct FailCase {
  const char* name;
  Bytes bytes;
  std::string text;
};

std::string text_of(const proto::DecodeFailure& f) { return f.to_string(); }

TEST(DecodeWireTable, FailuresCarryExactPathAndDescription) {
  const std::string row_path = "DataTable.data_table: ";
  const std::string cell_path = "DataValueList.values: " + row_path;
  const std::string member_path = "DataValue.data_type: " + cell_path;
  // A cell whose length runs past its row but not past the payload.
  Bytes overrun = cat({key(2, 2), raw({3}), key(1, 2), raw({4}), vfield(2, 1), vfield(2, 2)});
  // A group nested deeper than the recursion budget, in an undeclared field.
  Bytes deep;
  for (int i = 0; i < 101; ++i) deep = cat({deep, key(9, 3)});
  const std::vector<FailCase> cases = {
      {"row past payload", cat({key(2, 2), raw({10, 1})}), std::string(P) + row_path + "buffer underflow"},
      {"header as varint", vfield(1, 3),
       std::string(P) + "DataTable.headers: invalid wire type: Varint (expected LengthDelimited)"},
      {"header not utf8", ld(1, raw({0xC3, 0x28})),
       std::string(P) + "DataTable.headers: invalid string value: data is not UTF-8 encoded"},
      {"key cut short", raw({0x80}), std::string(P) + "invalid varint"},
      {"cell past row end", overrun, std::string(P) + row_path + "delimited length exceeded"},
      {"key above u32", cat({raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x01})}),
       std::string(P) + "invalid key value: 34359738368"},
      {"wire type 7", raw({0x0F}), std::string(P) + "invalid wire type value: 7"},
      {"field 0", raw({0x00}), std::string(P) + "invalid tag value: 0"},
      {"tenth byte above 1", cat({key(9, 0), raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})}),
       std::string(P) + "invalid varint"},
      {"stray end group", key(9, 4), std::string(P) + "unexpected end group tag"},
      {"end group of other field", cat({key(9, 3), key(8, 4)}), std::string(P) + "unexpected end group tag"},
      {"skip past end", cat({key(9, 1), raw({1, 2})}), std::string(P) + "buffer underflow"},
      {"recursion", deep, std::string(P) + "recursion limit reached"},
      {"row as varint", vfield(2, 1), std::string(P) + row_path + "invalid wire type: Varint (expected LengthDelimited)"},
      {"cell as varint", cat({ld(2, vfield(1, 1))}),
       std::string(P) + cell_path + "invalid wire type: Varint (expected LengthDelimited)"},
      {"text as varint", row({vfield(1, 1)}),
       std::string(P) + member_path + "invalid wire type: Varint (expected LengthDelimited)"},
      {"price value as bytes", row({ld(3, ld(1, raw({})))}),
       std::string(P) + "Price.value: " + member_path + "invalid wire type: LengthDelimited (expected Varint)"},
      {"price type cut", row({ld(3, raw({0x10}))}), std::string(P) + "Price.type: " + member_path + "invalid varint"},
      {"price past cell", ld(2, cat({key(1, 2), raw({2}), key(3, 2), raw({2}), vfield(1, 1)})),
       std::string(P) + cell_path + "delimited length exceeded"},
      {"zone as fixed32", row({ld(4, cat({key(2, 5), raw({0, 0, 0, 0})}))}),
       std::string(P) + "ZonedDateTime.zone: " + member_path + "invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"epoch as group", row({ld(4, cat({key(1, 3), key(1, 4)}))}),
       std::string(P) + "ZonedDateTime.epoch_ms: " + member_path + "invalid wire type: StartGroup (expected Varint)"},
      {"bad key in cell", row({raw({0x00})}), std::string(P) + cell_path + "invalid tag value: 0"},
      {"bad skip in row", ld(2, cat({key(7, 1), raw({1})})), std::string(P) + row_path + "buffer underflow"},
      {"text not utf8", row({ld(1, raw({0xED, 0xA0, 0x80}))}),
       std::string(P) + member_path + "invalid string value: data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    auto r = proto::decode_data_table(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(text_of(r.error()), c.text) << c.name;
  }
}

TEST(DecodeWireTable, MergesAndMembers) {
  const Bytes bytes = cat({
      header("a"),
      row({cat({text("x"), number(5)}),                                          // Text then Number
           cat({text("x"), text("y")}),                                          // Text twice
           cat({price(15025, 8), ld(3, vfield(2, 10))}),                         // Price merged
           vfield(5, 9),                                                         // Null
           unset_cell(),                                                         // Unset
           vfield(6, 1),                                                         // undeclared member
           cat({timestamp(1000), ld(4, vfield(2, 3))})}),                        // Timestamp merged
      header("b"),                                                               // interleaved
      row({}),
  });
  auto t = proto::decode_data_table(bytes);
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_EQ(t->headers, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(t->row_count(), 2u);
  const auto r = t->row(0);
  ASSERT_EQ(r.size, 7u);
  EXPECT_EQ(r.kind(0), CellKind::Number);
  EXPECT_EQ(r.number(0), 5);
  EXPECT_EQ(r.kind(1), CellKind::Text);
  EXPECT_EQ(r.text(1), "y");
  EXPECT_EQ(r.kind(2), CellKind::Price);
  EXPECT_EQ(r.price(2).value, 15025);
  EXPECT_EQ(r.price(2).type, 10);
  EXPECT_EQ(r.kind(3), CellKind::Null);
  EXPECT_EQ(r.kind(4), CellKind::Unset);
  EXPECT_EQ(r.kind(5), CellKind::Unset);
  EXPECT_EQ(r.kind(6), CellKind::Timestamp);
  EXPECT_EQ(r.timestamp(6), 1000);
  EXPECT_EQ(t->row(1).size, 0u);
}

TEST(DecodeWireTable, EmptySourceIsEmptyTable) {
  auto t = proto::decode_data_table({});
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->headers.empty());
  EXPECT_EQ(t->row_count(), 0u);
}

TEST(DecodeWireResponse, FieldsDefaultsAndMerges) {
  Bytes minus_one;
  varint(minus_one, ~std::uint64_t{0});
  const Bytes bytes = cat({ld(1, str("abc")), ld(2, vfield(1, 1)), ld(2, vfield(2, 3)), key(3, 0), minus_one});
  auto r = proto::decode_response_data(bytes);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->compressed_data, str("abc"));
  ASSERT_TRUE(r->compression_description.has_value());
  EXPECT_EQ(*r->compression_description, (proto::CompressionDescription{1, 3}));
  EXPECT_EQ(r->original_size, -1);

  auto empty = proto::decode_response_data({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->compressed_data.empty());
  EXPECT_FALSE(empty->compression_description.has_value());
  EXPECT_EQ(empty->original_size, 0);
}

TEST(DecodeWireResponse, FailurePaths) {
  const std::vector<FailCase> cases = {
      {"payload past end", cat({key(1, 2), raw({4, 1})}),
       std::string(P) + "ResponseData.compressed_data: buffer underflow"},
      {"algo as bytes", ld(2, ld(1, raw({}))),
       std::string(P) +
           "CompressionDescription.algo: ResponseData.compression_description: invalid wire type: LengthDelimited "
           "(expected Varint)"},
      {"level cut", ld(2, raw({0x10, 0x80})),
       std::string(P) + "CompressionDescription.level: ResponseData.compression_description: invalid varint"},
      {"description key", ld(2, raw({0x00})),
       std::string(P) + "ResponseData.compression_description: invalid tag value: 0"},
      {"size as bytes", ld(3, raw({})),
       std::string(P) + "ResponseData.original_size: invalid wire type: LengthDelimited (expected Varint)"},
      {"top-level skip", cat({key(7, 5), raw({1})}), std::string(P) + "buffer underflow"},
  };
  for (const auto& c : cases) {
    auto r = proto::decode_response_data(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::decode_wire_test
