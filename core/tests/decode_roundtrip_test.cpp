// Chunks written by the Python protobuf library from the generated schema
// (tests/peers/fixtures.py), zstd-compressed by the zstandard package,
// decoded by our reader into typed rows.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "korvi/decode/decode_generated.hpp"
#include "korvi/decode/transport.hpp"

namespace vantrel::decode_roundtrip_test {
namespace {

using zelko::types::tick::OptionalI32;
using zelko::types::tick::TradeTick;

// Runs the fixture builder for `name`; the chunks in order.
std::vector<std::vector<std::uint8_t>> fixture_chunks(const std::string& name) {
  const auto out = std::filesystem::temp_directory_path() / fmt::format("vantrel-decode-fixture-{}.bin", ::getpid());
  // Formatted rather than concatenated: g++ 12 misreads the chain of
  // appends as writing past a short string.
  const std::string cmd = fmt::format(R"("{}" "{}/fixtures.py" --proto "{}/beta_endpoints.proto" --case {} --out "{}")",
                                      VANTREL_TEST_PYTHON, VANTREL_TEST_PEERS_DIR, VANTREL_TEST_GENERATED_PROTO_DIR,
                                      name, out.string());
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fixture builder failed: " + cmd);
  std::ifstream in(out, std::ios::binary);
  std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out);
  std::vector<std::vector<std::uint8_t>> chunks;
  for (std::size_t p = 0; p + 4 <= all.size();) {
    const std::size_t n = all[p] | (all[p + 1] << 8) | (all[p + 2] << 16) | (std::size_t{all[p + 3]} << 24);
    p += 4;
    if (n > all.size() - p) throw std::runtime_error("truncated fixture");
    chunks.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(p), all.begin() + static_cast<std::ptrdiff_t>(p + n));
    p += n;
  }
  return chunks;
}

// The record fixtures.trade_row(i) must decode to.
TradeTick expected_trade(int i) {
  TradeTick t{};
  t.ms_of_day = i % 3 == 2 ? 0 : 34'200'000 + i;
  t.sequence = i - 300;
  t.exchange = i % 2 == 0 ? OptionalI32::some(i % 50) : OptionalI32{};
  t.price = i % 2 == 0 ? (10'000.0 + i) / 100.0 : static_cast<double>(i);
  t.date = i % 3 == 2 ? 20240102 : 20240105;
  t.expiration = 20240119;
  t.strike = 150.0;
  t.right = i % 2 ? U'C' : U'P';
  return t;
}

TEST(DecodeRoundTrip, PythonWrittenTradeChunks) {
  const auto chunks = fixture_chunks("roundtrip_trades");
  ASSERT_EQ(chunks.size(), 2u);
  std::vector<TradeTick> rows;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    auto response = proto::decode_response_data(chunks[k]);
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_EQ(response->compression_description.has_value(), k == 0);
    auto table = korvi::decode::transport::decode_data_table(std::move(*response));
    ASSERT_TRUE(table.has_value()) << table.error().to_string();
    EXPECT_EQ(table->headers.size(), 10u);
    auto parsed = korvi::decode::cell::decode_generated::parse_trade_ticks(*table);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    rows.insert(rows.end(), parsed->begin(), parsed->end());
  }
  ASSERT_EQ(rows.size(), 600u);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(rows[static_cast<std::size_t>(i)], expected_trade(i)) << "row " << i;
}

}  // namespace
}  // namespace vantrel::decode_roundtrip_test
