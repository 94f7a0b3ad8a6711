// The FIT rows that the test peers' encoder (tests/peers/fit_encoder.py)
// writes decode with FitReader to the values the encoder was given, so the
// payloads the fake services send mean what the tests think they mean.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "zelko/codec/fit.hpp"

namespace zelko_fit_vectors_test {

using vantrel::zelko::codec::fit::FitReader;

namespace {

// Runs the encoder and returns what it printed.
std::string encoder_output() {
  const std::string command = std::string(VANTREL_TEST_PYTHON) + " " + VANTREL_TEST_PEERS_DIR + "/fit_encoder.py --vectors";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

TEST(FitEncoderVectors, DecodeToTheEncodedValues) {
  const std::string text = encoder_output();
  ASSERT_FALSE(text.empty()) << "the encoder printed nothing";
  const auto vectors = nlohmann::json::parse(text);
  ASSERT_TRUE(vectors.is_array());
  ASSERT_GE(vectors.size(), 10u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    const auto bytes = from_hex(v.at("hex").get<std::string>());
    FitReader reader(bytes);
    for (const auto& row : v.at("rows")) {
      std::vector<std::int32_t> values(16, 0);
      const std::size_t count = reader.read_changes(values);
      const auto expected = row.at("values").get<std::vector<std::int32_t>>();
      EXPECT_EQ(count, row.at("count").get<std::size_t>());
      ASSERT_LE(expected.size(), values.size());
      EXPECT_EQ(std::vector<std::int32_t>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(expected.size())),
                expected);
      EXPECT_EQ(reader.row_valid(), row.at("valid").get<bool>());
      EXPECT_EQ(reader.row_skipped(), row.at("skipped").get<bool>());
      EXPECT_EQ(reader.pos(), row.at("pos").get<std::size_t>());
    }
    EXPECT_TRUE(reader.at_end());
    std::vector<std::int32_t> rest(4, 0);
    EXPECT_EQ(reader.read_changes(rest), 0u);
  }
}

}  // namespace zelko_fit_vectors_test
