// One chunk to its payload and table: the cap, the algorithms, zstd errors
// and the per-thread scratch buffer.

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <thread>

#include "decode_test_util.hpp"
#include "korvi/decode/transport.hpp"
#include "util/page_pool.hpp"

namespace vantrel::decode_transport_test {
namespace {

using namespace decode_test;
namespace transport = korvi::decode::transport;

proto::ResponseData chunk(Bytes data, std::optional<std::int32_t> algo, std::int32_t original_size = 0) {
  proto::ResponseData r;
  r.compressed_data = std::move(data);
  if (algo) r.compression_description = proto::CompressionDescription{*algo, 3};
  r.original_size = original_size;
  return r;
}

Bytes filler(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

const error::Error::Decompress& decompress_error(const error::Error& e) {
  const auto* d = e.get_if<error::Error::Decompress>();
  if (!d) throw std::runtime_error("not a decompression error: " + e.to_string());
  return *d;
}

TEST(DecodeTransport, CapAndAlgorithmTable) {
  constexpr std::size_t max = 64;
  struct Case {
    const char* name;
    proto::ResponseData response;
    std::optional<std::size_t> payload_size;  // success: the payload's size
    std::string message;                      // failure: the message
  };
  std::vector<Case> cases;
  cases.push_back({"no description", chunk(filler(10), std::nullopt), 10, ""});
  cases.push_back({"algo 0 at max", chunk(filler(max), 0), max, ""});
  cases.push_back({"algo 0 above max", chunk(filler(max + 1), 0), std::nullopt,
                   "decompressed payload size 65 exceeds max_message_size 64"});
  cases.push_back({"zstd at max", chunk(zstd_compress(filler(max)), 1, max), max, ""});
  cases.push_back({"zstd shorter than announced", chunk(zstd_compress(filler(10)), 1, 40), 10, ""});
  cases.push_back({"zstd announced above max", chunk(zstd_compress(filler(10)), 1, max + 1), std::nullopt,
                   "decompressed payload size 65 exceeds max_message_size 64"});
  cases.push_back({"zstd negative size", chunk(zstd_compress(filler(10)), 1, -1), std::nullopt,
                   "decompressed payload size 18446744073709551615 exceeds max_message_size 64"});
  cases.push_back({"unknown algorithm", chunk(filler(1), 2), std::nullopt, "unknown algorithm: 2"});
  for (auto& c : cases) {
    auto r = transport::decompress_response_with_max(std::move(c.response), max);
    if (c.payload_size) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r->size(), *c.payload_size) << c.name;
      EXPECT_EQ(*r, filler(*c.payload_size)) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(decompress_error(r.error()).message, c.message) << c.name;
    }
  }
}

TEST(DecodeTransport, ZstdContentLargerThanAnnouncedFails) {
  // An earlier, larger announcement on this thread must not widen the limit.
  ASSERT_TRUE(transport::decompress_response_with_max(chunk(zstd_compress(filler(500)), 1, 500), 4096).has_value());
  auto r = transport::decompress_response_with_max(chunk(zstd_compress(filler(100)), 1, 99), 4096);
  ASSERT_FALSE(r.has_value());
  const auto& d = decompress_error(r.error());
  ASSERT_TRUE(std::holds_alternative<error::DecompressErrorKind::Zstd>(d.kind.value));
  EXPECT_EQ(d.message, ZSTD_getErrorName(static_cast<std::size_t>(-ZSTD_error_dstSize_tooSmall)));
  // The state stays usable.
  EXPECT_TRUE(transport::decompress_response_with_max(chunk(zstd_compress(filler(100)), 1, 100), 4096).has_value());
  auto corrupt = transport::decompress_response_with_max(chunk(raw({1, 2, 3, 4, 5, 6, 7, 8, 9}), 1, 100), 4096);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_TRUE(std::holds_alternative<error::DecompressErrorKind::Zstd>(decompress_error(corrupt.error()).kind.value));
}

TEST(DecodeTransport, TableDecodingAndDefaultCap) {
  const Bytes table = cat({header("ms_of_day"), row({number(1)})});
  auto t = transport::decode_data_table(chunk(zstd_compress(table), 1, static_cast<std::int32_t>(table.size())));
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_EQ(t->headers, std::vector<std::string>{"ms_of_day"});
  EXPECT_EQ(t->row_count(), 1u);

  auto empty = transport::decode_data_table(chunk({}, std::nullopt));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->row_count(), 0u);

  auto big = transport::decode_data_table(chunk(zstd_compress(filler(10)), 1, 4'194'305));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(decompress_error(big.error()).message, "decompressed payload size 4194305 exceeds max_message_size 4194304");

  auto bad = transport::decode_data_table(chunk(raw({0x08}), 0));
  ASSERT_FALSE(bad.has_value());
  const auto* d = bad.error().get_if<error::Error::Decode>();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(std::holds_alternative<error::DecodeErrorKind::Protobuf>(d->kind.value));
  EXPECT_EQ(d->message, "failed to decode Protobuf message: DataTable.headers: invalid wire type: Varint (expected "
                        "LengthDelimited)");
  EXPECT_EQ(std::get<error::DecodeErrorKind::Protobuf>(d->kind.value).text, d->message);
}

TEST(DecodeTransport, ScratchIsPerThreadAndShrinksAfterLargeChunk) {
  std::size_t before = 1, during = 0, after = 0;
  std::thread([&] {
    before = transport::scratch_capacity_for_this_thread();
    const std::size_t n = 3 * transport::SCRATCH_DEFAULT_CAPACITY;
    auto r = transport::decompress_response_with_max(chunk(zstd_compress(filler(n)), 1, static_cast<std::int32_t>(n)), n);
    during = r.has_value() ? r->size() : 0;
    after = transport::scratch_capacity_for_this_thread();
  }).join();
  EXPECT_EQ(before, 0u);
  EXPECT_EQ(during, 3 * transport::SCRATCH_DEFAULT_CAPACITY);
  EXPECT_EQ(after, transport::SCRATCH_DEFAULT_CAPACITY);
}

// A failed scratch allocation fails its own chunk only: the thread's state
// stays consistent (old buffer and capacity kept when growth fails, nothing
// thrown when giving back the excess fails) and the next chunks decode.
TEST(DecodeTransport, FailedScratchAllocationLeavesTheThreadUsable) {
  constexpr std::size_t kDefault = transport::SCRATCH_DEFAULT_CAPACITY;
  constexpr std::size_t kLarge = 2 * kDefault;
  constexpr std::size_t kSmall = 100;
  struct Step {
    std::size_t size;
    bool ok;
    std::size_t capacity_after;
  };
  struct Case {
    const char* name;
    unsigned successes_before_failure;  // counted after the thread's warm-up chunk
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"growth fails, then a chunk that fits", 0, {{kLarge, false, kDefault}, {kSmall, true, kDefault}}},
      {"growth fails, then the same chunk", 0, {{kLarge, false, kDefault}, {kLarge, true, kDefault}}},
      {"giving back the excess fails", 1, {{kLarge, true, 0}, {kSmall, true, kDefault}, {kLarge, true, kDefault}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      std::string outcome;  // "ok", the error's text, or what escaped
      std::size_t capacity;
    };
    std::vector<Seen> seen;
    std::thread([&] {
      auto decode = [](std::size_t n) -> std::string {
        try {
          auto r = transport::decompress_response_with_max(chunk(zstd_compress(filler(n)), 1, static_cast<std::int32_t>(n)), n);
          if (!r) {
            const auto* internal = r.error().get_if<error::Error::Config>();
            return internal ? internal->message : r.error().to_string();
          }
          return *r == filler(n) ? "ok" : "wrong bytes";
        } catch (const std::exception& e) {
          return std::string("threw: ") + e.what();
        }
      };
      if (decode(kSmall) != "ok") return;  // creates the thread's state
      transport::detail::fail_scratch_allocation_after(c.successes_before_failure);
      for (const auto& step : c.steps) {
        std::string outcome = decode(step.size);
        seen.push_back({std::move(outcome), transport::scratch_capacity_for_this_thread()});
      }
    }).join();
    ASSERT_EQ(seen.size(), c.steps.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.steps[i].ok) {
        EXPECT_EQ(seen[i].outcome, "ok");
      } else {
        EXPECT_EQ(seen[i].outcome, "zstd scratch allocation failed (possible OOM)");
      }
      EXPECT_EQ(seen[i].capacity, c.steps[i].capacity_after);
    }
  }
}

// A payload of a few rows is restored into the heap: it takes no block from
// the shared pool (so responses in flight at once never map and clear a
// fresh block each), while a larger one takes exactly one, and every block
// goes back with its decoder. A decoder used for payloads of any sizes in
// turn restores each one's bytes.
TEST(DecodeTransport, SmallPayloadsTakeNoPoolBlock) {
  constexpr std::size_t below = transport::PAYLOAD_HEAP_BYTES;
  util::PagePool& pool = transport::payload_pool();
  pool.clear();
  {
    transport::ChunkDecoder warm;
    ASSERT_TRUE(warm.payload(chunk(zstd_compress(filler(below + 1)), 1, static_cast<std::int32_t>(below + 1)),
                             transport::DEFAULT_MAX_MESSAGE_SIZE));
  }
  ASSERT_EQ(pool.kept(), 1u);
  struct Case {
    std::vector<std::size_t> sizes;  // the payloads of one decoder, in turn
    std::size_t kept_while_held;     // of the one warm block, after the last
  };
  const Case cases[] = {{{1}, 1},
                        {{120}, 1},
                        {{below}, 1},
                        {{below + 1}, 0},
                        {{transport::PAYLOAD_POOL_BLOCK_BYTES}, 0},
                        {{120, below + 1, 120}, 0},
                        {{below, 7, below}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizes.back());
    {
      transport::ChunkDecoder decoder;
      for (std::size_t n : c.sizes) {
        auto bytes = decoder.payload(chunk(zstd_compress(filler(n)), 1, static_cast<std::int32_t>(n)),
                                     transport::DEFAULT_MAX_MESSAGE_SIZE);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
        ASSERT_EQ(Bytes(bytes->begin(), bytes->end()), filler(n)) << n;
      }
      EXPECT_EQ(pool.kept(), c.kept_while_held);
    }
    EXPECT_EQ(pool.kept(), 1u);
  }
  // More small responses in flight than the pool has blocks: none takes one.
  std::vector<transport::ChunkDecoder> in_flight(transport::PAYLOAD_POOL_BLOCKS + 2);
  for (auto& decoder : in_flight) {
    ASSERT_TRUE(decoder.payload(chunk(zstd_compress(filler(200)), 1, 200), transport::DEFAULT_MAX_MESSAGE_SIZE));
  }
  EXPECT_EQ(pool.kept(), 1u);
}

}  // namespace
}  // namespace vantrel::decode_transport_test
