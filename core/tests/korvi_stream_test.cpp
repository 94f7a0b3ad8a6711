// Response chunks to tables: the merged collection, the header rule and its
// drift error, stream and decode errors, and the caller-held header state of
// the checked decode.

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decode_test_util.hpp"
#include "error_conversions.hpp"
#include "grpc/stream.hpp"
#include "grpc_test_support.hpp"
#include "korvi/decode/decode_error.hpp"
#include "korvi/decode/transport.hpp"
#include "korvi/stream.hpp"

namespace vantrel::korvi_stream_test {
namespace {

using namespace decode_test;
namespace stream = korvi::stream;
using DE = korvi::decode::error::DecodeError;
using CE = grpc::channel::ChannelError;
using Headers = std::vector<std::string>;

static_assert(stream::ChunkSource<grpc::stream::ServerStreaming<proto::ResponseData>>);
static_assert(stream::ChunkSource<stream::MemorySource>);

// One cell as written on the wire and as shown by `shown_rows`.
struct Cell {
  Bytes wire;
  std::string shown;
};
Cell t(std::string_view s) { return {text(s), "T:" + std::string(s)}; }
Cell n(std::int64_t v) { return {number(v), "N:" + std::to_string(v)}; }
Cell p(std::int32_t v, std::int32_t type) { return {price(v, type), fmt::format("P:{}/{}", v, type)}; }
Cell ts(std::int64_t ms) { return {timestamp(ms), "S:" + std::to_string(ms)}; }
Cell nul() { return {null_cell(), "null"}; }
using Row = std::vector<Cell>;
using Shown = std::vector<std::vector<std::string>>;

struct ChunkShape {
  Headers headers;
  std::vector<Row> rows;
  bool zstd = false;
};

Bytes table_bytes(const Headers& headers, const std::vector<Row>& rows) {
  Bytes out;
  for (const auto& h : headers) out = cat({out, header(h)});
  for (const auto& r : rows) {
    Bytes body;
    for (const auto& c : r) body = cat({body, ld(1, c.wire)});
    out = cat({out, ld(2, body)});
  }
  return out;
}

proto::ResponseData plain_chunk(Bytes payload, std::int32_t original_size = 0) {
  proto::ResponseData r;
  r.compressed_data = std::move(payload);
  r.original_size = original_size;
  return r;
}

proto::ResponseData zstd_chunk(const Bytes& content, std::int32_t original_size) {
  proto::ResponseData r;
  r.compressed_data = zstd_compress(content);
  r.compression_description = proto::CompressionDescription{1, 3};
  r.original_size = original_size;
  return r;
}

proto::ResponseData make_chunk(const ChunkShape& shape) {
  Bytes payload = table_bytes(shape.headers, shape.rows);
  if (shape.zstd) return zstd_chunk(payload, static_cast<std::int32_t>(payload.size()));
  return plain_chunk(std::move(payload));
}

Shown shown(const std::vector<Row>& rows) {
  Shown out;
  for (const auto& r : rows) {
    std::vector<std::string> cells;
    for (const auto& c : r) cells.push_back(c.shown);
    out.push_back(std::move(cells));
  }
  return out;
}

Shown shown_rows(const proto::DataTable& table) {
  Shown out;
  for (std::size_t i = 0; i < table.row_count(); ++i) {
    const proto::RowView row = table.row(i);
    std::vector<std::string> cells;
    for (std::size_t c = 0; c < row.size; ++c) {
      switch (row.kind(c)) {
        case proto::CellKind::Text: cells.push_back("T:" + std::string(row.text(c))); break;
        case proto::CellKind::Number: cells.push_back("N:" + std::to_string(row.number(c))); break;
        case proto::CellKind::Price: {
          const auto pc = row.price(c);
          cells.push_back(fmt::format("P:{}/{}", pc.value, pc.type));
          break;
        }
        case proto::CellKind::Timestamp: cells.push_back("S:" + std::to_string(row.timestamp(c))); break;
        case proto::CellKind::Null: cells.push_back("null"); break;
        case proto::CellKind::Unset: cells.push_back("unset"); break;
      }
    }
    out.push_back(std::move(cells));
  }
  return out;
}

std::expected<proto::DataTable, error::Error> collect(std::vector<stream::ChunkItem> items,
                                                      std::size_t max = korvi::decode::transport::DEFAULT_MAX_MESSAGE_SIZE) {
  return test::block_on(stream::collect_stream_table(stream::MemorySource(std::move(items), max)));
}

std::vector<stream::ChunkItem> items_of(const std::vector<ChunkShape>& shapes) {
  std::vector<stream::ChunkItem> items;
  for (const auto& s : shapes) items.emplace_back(make_chunk(s));
  return items;
}

std::string drift_text(std::size_t index, std::string_view first, std::string_view chunk) {
  return fmt::format("chunk {} headers drifted from first-chunk schema; first: [{}]; chunk: [{}]", index, first,
                     chunk);
}

// Checks that `e` is the converted drift error with these fields.
void expect_drift(const error::Error& e, std::size_t index, std::string_view first, std::string_view chunk) {
  const std::string text = drift_text(index, first, chunk);
  const auto* dec = e.get_if<error::Error::Decode>();
  ASSERT_NE(dec, nullptr) << e.to_string();
  EXPECT_EQ(dec->message, text);
  const auto* codec = std::get_if<error::DecodeErrorKind::Codec>(&dec->kind.value);
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(codec->text, text);
  ASSERT_NE(dec->source, nullptr);
  const DE* cause = dec->source->as<DE>();
  ASSERT_NE(cause, nullptr);
  const auto* drift = std::get_if<DE::ChunkHeaderDrift>(&cause->value);
  ASSERT_NE(drift, nullptr);
  EXPECT_EQ(drift->chunk_index, index);
  EXPECT_EQ(drift->first, first);
  EXPECT_EQ(drift->chunk, chunk);
}

TEST(KorviStream, MergedTableIsTheChunksConcatenated) {
  struct Case {
    const char* name;
    std::vector<ChunkShape> chunks;
    Headers headers;  // the merged headers
  };
  const Row r1{t("AAPL"), n(1), p(12345, 3)};
  const Row r2{t("MSFT"), n(-2), nul()};
  const Row r3{t(""), n(std::numeric_limits<std::int64_t>::max()), ts(1'700'000'000'000)};
  const Row r4{t("a longer text cell that spans the arena"), n(4), p(-1, 19)};
  const std::vector<Case> cases = {
      {"empty stream", {}, {}},
      {"one chunk", {{{"a", "b", "c"}, {r1, r2}}}, {"a", "b", "c"}},
      {"later headers empty or repeated",
       {{{"a", "b"}, {r1}}, {{}, {r2, r3}}, {{"a", "b"}, {r4}}},
       {"a", "b"}},
      {"first non-empty header list wins", {{{}, {r1}}, {{"a", "b"}, {r2}}}, {"a", "b"}},
      {"headers-only first chunk", {{{"a", "b"}, {}}, {{}, {r1}}, {{"a", "b"}, {r2, r3}}}, {"a", "b"}},
      {"no chunk carries headers", {{{}, {r1}}, {{}, {r2}}}, {}},
      {"empty chunks in between", {{{"x"}, {r1}}, {{}, {}}, {{"x"}, {}}, {{}, {r2}}}, {"x"}},
      {"zstd and plain chunks mixed",
       {{{"a", "b"}, {r1, r2}, true}, {{}, {r3}, false}, {{"a", "b"}, {r4, r1}, true}},
       {"a", "b"}},
      {"rows without any header", {{{}, {}}, {{}, {r3, r4}, true}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> all;
    for (const auto& ch : c.chunks) all.insert(all.end(), ch.rows.begin(), ch.rows.end());
    auto merged = collect(items_of(c.chunks));
    ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    EXPECT_EQ(merged->headers, c.headers);
    EXPECT_EQ(merged->row_count(), all.size());
    EXPECT_EQ(shown_rows(*merged), shown(all));
  }
}

TEST(KorviStream, HeaderDriftFailsAtTheChunkPosition) {
  struct Case {
    const char* name;
    std::vector<Headers> headers;  // one chunk each, with one row
    std::size_t index;
    const char* first;
    const char* chunk;
  };
  const std::vector<Case> cases = {
      {"order differs", {{"a", "b"}, {"b", "a"}}, 1, "a,b", "b,a"},
      {"count differs", {{"a", "b"}, {"a", "b", "c"}}, 1, "a,b", "a,b,c"},
      {"fewer names", {{"a", "b"}, {"a"}}, 1, "a,b", "a"},
      {"case differs", {{"a", "b"}, {"a", "B"}}, 1, "a,b", "a,B"},
      {"no trimming", {{"a", "b"}, {"a", "b "}}, 1, "a,b", "a,b "},
      {"headerless chunks count", {{"a"}, {}, {}, {"x"}}, 3, "a", "x"},
      {"headerless first chunk counts", {{}, {"a", "b"}, {"a", "b"}, {"a"}}, 3, "a,b", "a"},
      {"drift stops the run", {{"a"}, {"b"}, {"a"}, {"c"}}, 1, "a", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ChunkShape> shapes;
    for (std::size_t i = 0; i < c.headers.size(); ++i) {
      shapes.push_back({c.headers[i], {Row{n(static_cast<std::int64_t>(i))}}, i % 2 == 1});
    }
    auto merged = collect(items_of(shapes));
    ASSERT_FALSE(merged.has_value());
    expect_drift(merged.error(), c.index, c.first, c.chunk);
  }
}

TEST(KorviStream, StreamErrorReturnsOnlyTheConvertedError) {
  const CE unavailable{CE::Rpc{{"backend down", std::nullopt, std::nullopt, 14}}};
  const CE deadline{CE::Deadline{1500}};
  const CE closed{CE::ConnectionClosed{"peer went away"}};
  const ChunkShape good{{"a", "b"}, {Row{t("x"), n(1)}}};
  struct Case {
    const char* name;
    std::vector<std::optional<CE>> items;  // nullopt: a good chunk
    CE expected;
  };
  const std::vector<Case> cases = {
      {"error first", {unavailable}, unavailable},
      {"after two good chunks", {std::nullopt, std::nullopt, deadline}, deadline},
      {"chunks after the error are not read", {std::nullopt, closed, std::nullopt}, closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<stream::ChunkItem> items;
    for (const auto& i : c.items) {
      if (i) {
        items.emplace_back(std::unexpected(*i));
      } else {
        items.emplace_back(make_chunk(good));
      }
    }
    auto merged = collect(std::move(items));
    ASSERT_FALSE(merged.has_value());
    const error::Error want = error::from(c.expected);
    EXPECT_EQ(merged.error().index(), want.index());
    EXPECT_EQ(merged.error().to_string(), want.to_string());
  }
  // The conversion is the core one: a deadline becomes the timeout error.
  auto merged = collect({make_chunk(good), std::unexpected(deadline)});
  ASSERT_FALSE(merged.has_value());
  const auto* timeout = merged.error().get_if<error::Error::Timeout>();
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->duration_ms, 1500u);
}

TEST(KorviStream, ChunkCapComesFromTheSource) {
  constexpr std::size_t cap = 64;
  // A header name of 62 bytes makes a 64-byte table.
  const Bytes at_cap = table_bytes({std::string(62, 'h')}, {});
  const Bytes over_cap = table_bytes({std::string(63, 'h')}, {});
  ASSERT_EQ(at_cap.size(), cap);
  ASSERT_EQ(over_cap.size(), cap + 1);
  const Bytes small = table_bytes({"a"}, {Row{n(7)}});
  const std::string too_large = "decompressed payload size 65 exceeds max_message_size 64";
  const std::string negative = "decompressed payload size 18446744073709551615 exceeds max_message_size 64";
  struct Case {
    const char* name;
    std::vector<proto::ResponseData> chunks;
    std::optional<std::string> message;  // nullopt: accepted
  };
  std::vector<Case> cases;
  cases.push_back({"plain at the cap", {}, std::nullopt});
  cases.back().chunks.push_back(plain_chunk(at_cap));
  cases.push_back({"plain over the cap", {}, too_large});
  cases.back().chunks.push_back(plain_chunk(over_cap));
  cases.push_back({"announced size over the cap", {}, too_large});
  cases.back().chunks.push_back(zstd_chunk(small, static_cast<std::int32_t>(cap + 1)));
  cases.push_back({"negative announced size", {}, negative});
  cases.back().chunks.push_back(zstd_chunk(small, -1));
  cases.push_back({"over the cap after good chunks", {}, too_large});
  cases.back().chunks.push_back(plain_chunk(small));
  cases.back().chunks.push_back(zstd_chunk(small, static_cast<std::int32_t>(small.size())));
  cases.back().chunks.push_back(plain_chunk(over_cap));
  // The announced size of a plain chunk neither limits nor sizes anything.
  cases.push_back({"plain chunk announcing the largest size", {}, std::nullopt});
  cases.back().chunks.push_back(plain_chunk(small, std::numeric_limits<std::int32_t>::max()));
  cases.back().chunks.push_back(plain_chunk(small, std::numeric_limits<std::int32_t>::max()));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t count = c.chunks.size();
    auto merged = test::block_on(
        stream::collect_stream_table(stream::MemorySource::of_chunks(std::move(c.chunks), cap)));
    if (!c.message) {
      ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
      EXPECT_FALSE(merged->headers.empty());
      // The at-cap table is headers only; every other accepted chunk has one row.
      const std::size_t rows = count == 1 ? 0 : count;
      EXPECT_EQ(merged->row_count(), rows);
      continue;
    }
    ASSERT_FALSE(merged.has_value());
    const auto* d = merged.error().get_if<error::Error::Decompress>();
    ASSERT_NE(d, nullptr) << merged.error().to_string();
    EXPECT_NE(std::get_if<error::DecompressErrorKind::MessageTooLarge>(&d->kind.value), nullptr);
    EXPECT_EQ(d->message, *c.message);
  }
}

TEST(KorviStream, UndecodableChunkFailsTheRun) {
  const Bytes small = table_bytes({"a"}, {Row{n(7)}});
  struct Case {
    const char* name;
    proto::ResponseData bad;
    bool decompress;  // a Decompress error, else a Decode error
  };
  std::vector<Case> cases;
  // A length prefix that runs past the end of the payload.
  cases.push_back({"not a DataTable", plain_chunk(raw({0x0a, 0x05, 'a'})), false});
  proto::ResponseData unknown = plain_chunk(small);
  unknown.compression_description = proto::CompressionDescription{2, 0};
  cases.push_back({"unknown algorithm", std::move(unknown), true});
  cases.push_back({"zstd content longer than announced", zstd_chunk(small, 2), true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same chunk decoded alone gives the error the run must return.
    proto::ResponseData copy = c.bad;
    auto alone = korvi::decode::transport::decode_data_table_with_max(std::move(copy),
                                                                      korvi::decode::transport::DEFAULT_MAX_MESSAGE_SIZE);
    ASSERT_FALSE(alone.has_value());
    std::vector<stream::ChunkItem> items;
    items.emplace_back(plain_chunk(small));
    items.emplace_back(std::move(c.bad));
    items.emplace_back(plain_chunk(small));
    auto merged = collect(std::move(items));
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error().is<error::Error::Decompress>(), c.decompress);
    EXPECT_EQ(merged.error().is<error::Error::Decode>(), !c.decompress);
    EXPECT_EQ(merged.error().to_string(), alone.error().to_string());
  }
}

TEST(KorviStream, DecodeChunkIsTheTransportDecodeUnderTheCap) {
  const Bytes payload = table_bytes({"a", "b"}, {Row{t("x"), n(1)}, Row{t("y"), nul()}});
  auto plain = stream::decode_chunk(plain_chunk(payload), payload.size());
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  EXPECT_EQ(plain->headers, (Headers{"a", "b"}));
  EXPECT_EQ(shown_rows(*plain), (Shown{{"T:x", "N:1"}, {"T:y", "null"}}));

  auto packed = stream::decode_chunk(zstd_chunk(payload, static_cast<std::int32_t>(payload.size())), payload.size());
  ASSERT_TRUE(packed.has_value()) << packed.error().to_string();
  EXPECT_EQ(shown_rows(*packed), shown_rows(*plain));

  auto over = stream::decode_chunk(plain_chunk(payload), payload.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().get_if<error::Error::Decompress>()->message,
            fmt::format("decompressed payload size {} exceeds max_message_size {}", payload.size(),
                        payload.size() - 1));

  auto empty = stream::decode_chunk(proto::ResponseData{}, 0);
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  EXPECT_TRUE(empty->headers.empty());
  EXPECT_EQ(empty->row_count(), 0u);
}

TEST(KorviStream, DecodeChunkCheckedKeepsTheCallersHeaderState) {
  constexpr std::size_t cap = 256;
  struct Drift {
    std::size_t index;
    const char* first;
    const char* chunk;
  };
  struct Step {
    const char* name;
    std::optional<ChunkShape> chunk;  // nullopt: a chunk over the cap
    std::size_t position;
    std::optional<Headers> state_after;
    std::optional<Headers> returned;  // the table's own headers; nullopt: an error
    std::optional<Drift> drift;       // the drift error, when one
  };
  const Row r{t("q"), n(3)};
  const std::vector<Step> steps = {
      {"headerless chunk leaves the state unset", ChunkShape{{}, {r}}, 0, std::nullopt, Headers{}, std::nullopt},
      {"decode error leaves an unset state", std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt},
      {"first headers are stored", ChunkShape{{"a", "b"}, {r}, true}, 1, Headers{"a", "b"}, Headers{"a", "b"},
       std::nullopt},
      {"headerless chunk keeps its empty list", ChunkShape{{}, {r, r}}, 2, Headers{"a", "b"}, Headers{}, std::nullopt},
      {"equal headers are accepted", ChunkShape{{"a", "b"}, {}}, 3, Headers{"a", "b"}, Headers{"a", "b"},
       std::nullopt},
      {"drift names the caller's position", ChunkShape{{"a", "c"}, {r}}, 7, Headers{"a", "b"}, std::nullopt,
       Drift{7, "a,b", "a,c"}},
      {"decode error leaves a set state", std::nullopt, 8, Headers{"a", "b"}, std::nullopt, std::nullopt},
      {"accepted again after the failures", ChunkShape{{"a", "b"}, {r}}, 9, Headers{"a", "b"}, Headers{"a", "b"},
       std::nullopt},
  };
  std::optional<Headers> state;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    proto::ResponseData chunk = s.chunk ? make_chunk(*s.chunk) : plain_chunk(Bytes(cap + 1, 0));
    auto got = stream::decode_chunk_checked(std::move(chunk), cap, state, s.position);
    EXPECT_EQ(state, s.state_after);
    if (s.returned) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->headers, *s.returned);
      EXPECT_EQ(shown_rows(*got), shown(s.chunk->rows));
    } else if (s.drift) {
      ASSERT_FALSE(got.has_value());
      expect_drift(got.error(), s.drift->index, s.drift->first, s.drift->chunk);
    } else {
      ASSERT_FALSE(got.has_value());
      const auto* d = got.error().get_if<error::Error::Decompress>();
      ASSERT_NE(d, nullptr) << got.error().to_string();
      EXPECT_EQ(d->message, fmt::format("decompressed payload size {} exceeds max_message_size {}", cap + 1, cap));
    }
  }
}

TEST(KorviStream, DecodeChunkCheckedHonoursHeadersSetByTheCaller) {
  std::optional<Headers> state = Headers{"x"};
  auto same = stream::decode_chunk_checked(make_chunk({{"x"}, {Row{n(1)}}}), 1024, state, 0);
  ASSERT_TRUE(same.has_value()) << same.error().to_string();
  EXPECT_EQ(state, Headers{"x"});

  auto other = stream::decode_chunk_checked(make_chunk({{"y"}, {Row{n(1)}}}), 1024, state, 5);
  ASSERT_FALSE(other.has_value());
  expect_drift(other.error(), 5, "x", "y");
  EXPECT_EQ(state, Headers{"x"});

  // A cleared list counts as unset: the next non-empty list is adopted.
  state = Headers{};
  auto adopted = stream::decode_chunk_checked(make_chunk({{"z"}, {}}), 1024, state, 6);
  ASSERT_TRUE(adopted.has_value()) << adopted.error().to_string();
  EXPECT_EQ(state, Headers{"z"});
}

TEST(KorviStream, MemorySourceEndsAfterItsFirstError) {
  std::vector<stream::ChunkItem> items;
  items.emplace_back(plain_chunk({}));
  items.emplace_back(std::unexpected(CE{CE::Deadline{10}}));
  items.emplace_back(plain_chunk({}));
  stream::MemorySource source(std::move(items), 99);
  EXPECT_EQ(source.max_message_size(), 99u);
  auto drain = [](stream::MemorySource& s) -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;  // 1 chunk, 2 error, 0 end
    for (int i = 0; i < 4; ++i) {
      auto polled = s.next();
      auto item = co_await std::move(polled);
      seen.push_back(!item ? 0 : item->has_value() ? 1 : 2);
    }
    co_return seen;
  };
  EXPECT_EQ(test::block_on(drain(source)), (std::vector<int>{1, 2, 0, 0}));
  EXPECT_EQ(source.remaining(), 0u);
}

}  // namespace
}  // namespace vantrel::korvi_stream_test
