#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "util/random_id.hpp"
#include "util/secret.hpp"

using namespace vantrel;

TEST(UtilSecret, BufferGrowsAndMoves) {
  util::WipedBuffer a(4);
  a.append("abc");
  a.append("defghij");  // forces a reallocation; the old block is wiped first
  EXPECT_EQ(a.view(), "abcdefghij");
  util::WipedBuffer b(std::move(a));
  EXPECT_EQ(b.view(), "abcdefghij");
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.capacity(), 0u);
  b.clear();
  EXPECT_TRUE(b.view().empty());
}

TEST(UtilSecret, ReadsFilesAndRefusesBadOnes) {
  const auto dir = std::filesystem::temp_directory_path() / ("vantrel-secret-" + util::random_id::random_id_hex());
  std::filesystem::create_directories(dir);
  const std::string text = "A=1\nB=\xc3\xa9\n" + std::string(5000, 'x');
  std::ofstream(dir / "ok.env", std::ios::binary) << text;
  std::ofstream(dir / "bad.env", std::ios::binary) << "A=\xed\xa0\x80";  // an encoded surrogate
  {
    std::ofstream big(dir / "big.env", std::ios::binary);
    big << std::string(util::kMaxSecretFileBytes + 1, 'x');
  }

  auto ok = util::read_secret_file(dir / "ok.env");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->view(), text);
  EXPECT_EQ(util::read_secret_file(dir / "bad.env").error().kind, error::IoErrorKind::InvalidData);
  EXPECT_EQ(util::read_secret_file(dir / "big.env").error().kind, error::IoErrorKind::InvalidData);
  EXPECT_EQ(util::read_secret_file(dir / "missing.env").error().kind, error::IoErrorKind::NotFound);
  std::filesystem::remove_all(dir);
}
