#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/random_id.hpp"

namespace util_random_id_test {

using namespace vantrel::util::random_id;

TEST(UtilRandomId, HexIdentifiers) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = random_id_hex();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_EQ(validate_uuid_format(id).error(), "uuid length must be 36");
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UtilRandomId, DrawsOnManyThreads) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) threads.emplace_back([&ids, i] { ids[i] = random_id_hex(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(UtilRandomId, UniformIntervals) {
  EXPECT_EQ(uniform_u64(7, 7), 7u);
  EXPECT_EQ(uniform_u64(9, 3), 9u);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 400; ++i) {
    const auto v = uniform_u64(10, 13);
    ASSERT_GE(v, 10u);
    ASSERT_LE(v, 13u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 4u);
  std::set<std::uint64_t> full;
  for (int i = 0; i < 50; ++i) full.insert(uniform_u64(0, UINT64_MAX));
  EXPECT_GT(full.size(), 45u);
}

TEST(UtilRandomId, UuidFormat) {
  const std::string upper = "123E4567-E89B-12D3-A456-426614174000";
  ASSERT_TRUE(validate_uuid_format(upper).has_value());
  EXPECT_EQ(*validate_uuid_format(upper), upper);

  std::string hex_at_8 = upper;
  hex_at_8[8] = 'a';
  std::string hyphen_at_9 = upper;
  hyphen_at_9[9] = '-';
  std::string g_then_bad_hyphen = upper;
  g_then_bad_hyphen[2] = 'g';
  g_then_bad_hyphen[8] = '1';
  std::string non_ascii = upper;  // "é" is two bytes: keep 36 by dropping one digit
  non_ascii.replace(4, 2, "\xc3\xa9");
  std::string non_ascii_at_hyphen = upper;
  non_ascii_at_hyphen.replace(7, 2, "\xc3\xa9");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "uuid length must be 36"},
      {"{" + upper + "}", "uuid length must be 36"},
      {hex_at_8, "uuid hyphen offset"},
      {hyphen_at_9, "uuid non-hex char"},
      {g_then_bad_hyphen, "uuid non-hex char"},
      {non_ascii, "uuid non-hex char"},
      {non_ascii_at_hyphen, "uuid non-hex char"},
  };
  for (const auto& [text, reason] : cases) {
    ASSERT_EQ(text.size() == 36 || reason == "uuid length must be 36", true) << text;
    auto r = validate_uuid_format(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), reason) << text;
  }
  std::string lead_at_hyphen = upper;  // a multi-byte character starting at offset 8
  lead_at_hyphen.replace(8, 2, "\xc3\xa9");
  EXPECT_EQ(validate_uuid_format(lead_at_hyphen).error(), "uuid hyphen offset");
}

}  // namespace util_random_id_test
