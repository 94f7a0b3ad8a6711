// Parsing rows a block at a time while the payload is decoded
// (append_payload_ticks): the same records and the same first failure as
// decode_data_table then the parser, across blocks, with headers that come
// late, with failures of both kinds, and with the destination left as it was
// on failure. Also the payload lease of a chunk.

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <thread>
#include <vector>

#include "decode_test_util.hpp"
#include "korvi/decode/decode_generated.hpp"
#include "korvi/decode/transport.hpp"

namespace vantrel::decode_append_test {
namespace {

using namespace decode_test;
using namespace korvi::decode::cell::decode_generated;
using zelko::types::tick::QuoteTick;
using zelko::types::tick::TradeTick;

template <class T>
std::string whole_table(const Bytes& payload, std::vector<T>& rows) {
  auto table = proto::decode_data_table(payload);
  if (!table) return table.error().to_string();
  auto parsed = TickParser<T>::parse(*table);
  if (!parsed) return parsed.error().to_string();
  rows = std::move(*parsed);
  return "ok";
}

std::string text_of(const korvi::decode::parse::PayloadFailure& f) {
  if (const auto* d = std::get_if<proto::DecodeFailure>(&f.value)) return d->to_string();
  return std::get<korvi::decode::error::DecodeError>(f.value).to_string();
}

// Appends after one record already held; checks the held record survives
// and, on failure, that nothing else was added.
template <class T>
std::string by_blocks(const Bytes& payload, std::vector<T>& rows, std::vector<std::string>& headers) {
  T held{};
  held.ms_of_day = 42;
  std::vector<T> out{held};
  auto r = TickParser<T>::append(payload, out, headers);
  EXPECT_FALSE(out.empty());
  if (!out.empty()) {
    EXPECT_EQ(out.front(), held);
  }
  if (!r) {
    EXPECT_EQ(out.size(), 1u);
    return text_of(r.error());
  }
  rows.assign(out.begin() + 1, out.end());
  return "ok";
}

// `want` is "ok", the expected failure text, or "fails" for a failure whose
// text is whatever the whole-table path gives.
template <class T>
void expect_same(const Bytes& payload, const std::string& want) {
  std::vector<T> whole, blocks;
  std::vector<std::string> headers;
  const std::string a = whole_table<T>(payload, whole);
  const std::string b = by_blocks<T>(payload, blocks, headers);
  if (want == "fails") {
    EXPECT_NE(a, "ok");
  } else {
    EXPECT_EQ(a, want);
  }
  EXPECT_EQ(b, a);
  EXPECT_EQ(whole, blocks);
  if (a == "ok") {
    EXPECT_EQ(headers, proto::decode_data_table(payload)->headers);
  }
}

Bytes trade_row(std::int64_t i) {
  return row({number(34'200'000 + i), number(i), price(static_cast<std::int32_t>(1'500'000 + i), 6),
              (i % 7 == 0) ? null_cell() : number(i % 5), text("2024-01-05")});
}

Bytes trade_headers() {
  return cat({header("ms_of_day"), header("sequence"), header("price"), header("size"), header("date")});
}

Bytes trade_rows(std::int64_t from, std::int64_t to) {
  Bytes out;
  for (std::int64_t i = from; i < to; ++i) {
    const Bytes r = trade_row(i);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

TEST(DecodeAppend, RowsOverSeveralBlocks) {
  expect_same<TradeTick>(cat({trade_headers(), trade_rows(0, 600)}), "ok");
  // Exactly one block, and a block and one row.
  expect_same<TradeTick>(cat({trade_headers(), trade_rows(0, 256)}), "ok");
  expect_same<TradeTick>(cat({trade_headers(), trade_rows(0, 257)}), "ok");
  // No rows, no payload.
  expect_same<TradeTick>(trade_headers(), "ok");
  expect_same<TradeTick>({}, "ok");
  // Rows of different shapes from one block to the next; the general cell
  // path (timestamps, long varints, negative numbers) beside the common one.
  Bytes mixed = trade_headers();
  for (std::int64_t i = 0; i < 520; ++i) {
    const Bytes r = i % 3 == 0 ? row({timestamp(1'704'205'800'000 + i), number(-i), price(-5, 10), number(1LL << 40),
                                      number(20240105), text("extra")})
                               : trade_row(i);
    mixed.insert(mixed.end(), r.begin(), r.end());
  }
  expect_same<TradeTick>(mixed, "fails");
}

TEST(DecodeAppend, FirstCellFailureInALaterBlock) {
  // Row 300 carries a text in `sequence`; row 400 a bad price type.
  Bytes p = cat({trade_headers(), trade_rows(0, 300),
                 row({number(1), text("x"), price(1, 6), number(1), number(20240105)}), trade_rows(301, 400),
                 row({number(1), number(1), price(1, 42), number(1), number(20240105)}), trade_rows(401, 700)});
  expect_same<TradeTick>(p, "fails");
  std::vector<TradeTick> unused;
  EXPECT_NE(whole_table<TradeTick>(p, unused).find("300"), std::string::npos);
  // A short row: the missing cell, named by its column.
  Bytes q = cat({trade_headers(), trade_rows(0, 270), row({number(1), number(2)}), trade_rows(271, 300)});
  expect_same<TradeTick>(q, "fails");
}

TEST(DecodeAppend, TableFailureAfterACellFailureWins) {
  Bytes p = cat({trade_headers(), trade_rows(0, 10), row({number(1), text("x"), price(1, 6)}), trade_rows(11, 600),
                 raw({0x12, 0x05, 0x0A})});
  expect_same<TradeTick>(p, "failed to decode Protobuf message: DataTable.data_table: buffer underflow");
}

TEST(DecodeAppend, HeadersAfterParsedRows) {
  // `price` is named only after two blocks: the whole table decides.
  expect_same<TradeTick>(cat({header("ms_of_day"), header("sequence"), trade_rows(0, 600), header("price"),
                              header("size"), header("date")}),
                         "ok");
  // A late header that moves a column: `timestamp` stands for ms_of_day
  // only while `ms_of_day` is absent (and for date, whose text then fails).
  expect_same<TradeTick>(cat({header("timestamp"), header("x"), header("price"), trade_rows(0, 300),
                              header("ms_of_day")}),
                         "fails");
  // Within the first block, before anything is parsed.
  expect_same<TradeTick>(cat({header("ms_of_day"), trade_rows(0, 5), header("sequence"), header("price")}), "ok");
}

TEST(DecodeAppend, MissingRequiredHeaderCountsEveryRow) {
  expect_same<QuoteTick>(cat({header("ms_of_day"), header("bid"), trade_rows(0, 600)}),
                         "required column `ask` missing from 600-row DataTable; available headers: ms_of_day,bid");
  expect_same<QuoteTick>(cat({header("ms_of_day"), header("bid")}), "ok");
}

Bytes chunk(const Bytes& compressed, std::int32_t algo, std::int32_t original_size) {
  return cat({ld(1, compressed), ld(2, cat({vfield(1, static_cast<std::uint64_t>(algo)), vfield(2, 3)})),
              vfield(3, static_cast<std::uint64_t>(original_size))});
}

TEST(DecodeAppend, PayloadLease) {
  namespace transport = korvi::decode::transport;
  const Bytes payload = cat({trade_headers(), trade_rows(0, 40'000)});
  ASSERT_GT(payload.size(), transport::SCRATCH_DEFAULT_CAPACITY);
  const Bytes compressed = zstd_compress(payload);

  std::size_t during = 0, after = 0;
  bool same = false;
  std::thread([&] {
    auto response = proto::decode_response_data(chunk(compressed, 1, static_cast<std::int32_t>(payload.size())));
    ASSERT_TRUE(response.has_value());
    {
      auto lease = transport::PayloadLease::open(std::move(*response), 4'194'304);
      ASSERT_TRUE(lease.has_value());
      auto moved = std::move(*lease);
      same = Bytes(moved.bytes().begin(), moved.bytes().end()) == payload;
      during = transport::scratch_capacity_for_this_thread();
    }
    after = transport::scratch_capacity_for_this_thread();
  }).join();
  EXPECT_TRUE(same);
  EXPECT_GE(during, payload.size());
  EXPECT_EQ(after, transport::SCRATCH_DEFAULT_CAPACITY);

  // Held for a response: the buffer stays as large as its chunks needed
  // until the hold ends.
  std::size_t held = 0, released = 0;
  std::thread([&] {
    {
      const transport::ResponseScratchHold hold;
      for (int i = 0; i < 2; ++i) {
        auto response = proto::decode_response_data(chunk(compressed, 1, static_cast<std::int32_t>(payload.size())));
        auto table = transport::decode_data_table_with_max(std::move(*response), 4'194'304);
        EXPECT_TRUE(table.has_value());
      }
      held = transport::scratch_capacity_for_this_thread();
    }
    released = transport::scratch_capacity_for_this_thread();
  }).join();
  EXPECT_GE(held, payload.size());
  EXPECT_EQ(released, transport::SCRATCH_DEFAULT_CAPACITY);

  auto plain = proto::decode_response_data(chunk(payload, 0, 0));
  auto lease = transport::PayloadLease::open(std::move(*plain), 4'194'304);
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(Bytes(lease->bytes().begin(), lease->bytes().end()), payload);

  auto small = proto::decode_response_data(chunk(payload, 0, 0));
  auto refused = transport::PayloadLease::open(std::move(*small), 100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            transport::decode_data_table_with_max(*proto::decode_response_data(chunk(payload, 0, 0)), 100)
                .error()
                .to_string());
  auto unknown = proto::decode_response_data(chunk(payload, 7, 0));
  auto refused2 = transport::PayloadLease::open(std::move(*unknown), 4'194'304);
  ASSERT_FALSE(refused2.has_value());
  EXPECT_EQ(refused2.error().to_string(),
            transport::decode_data_table(*proto::decode_response_data(chunk(payload, 7, 0))).error().to_string());
}

}  // namespace
}  // namespace vantrel::decode_append_test
