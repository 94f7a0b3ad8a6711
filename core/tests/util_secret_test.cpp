#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "util/random_id.hpp"
#include "util/secret.hpp"

namespace util_secret_test {

using namespace vantrel;

namespace {

struct Released {
  std::size_t capacity;
  bool all_zero;
  bool operator==(const Released&) const = default;
  friend void PrintTo(const Released& r, std::ostream* os) {
    *os << "{capacity " << r.capacity << (r.all_zero ? ", wiped}" : ", NOT wiped}");
  }
};

// Per thread, so that buffers released by other threads of the binary are
// not counted.
thread_local std::vector<Released>* t_released = nullptr;

void record_release(const char* data, std::size_t capacity) noexcept {
  if (t_released == nullptr) return;
  const bool zero = std::all_of(data, data + capacity, [](char c) { return c == 0; });
  t_released->push_back({capacity, zero});
}

}  // namespace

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

TEST(UtilSecret, EveryReleasedBlockIsWipedFirst) {
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<Released> released;  // in order, up to the end of `run`
  };
  const std::vector<Case> cases = {
      {"growth",
       [] {
         util::WipedBuffer b(4);
         b.append("secr");
         b.append("et-key");
       },
       {{4, true}, {10, true}}},
      {"clear",
       [] {
         util::WipedBuffer b(16);
         b.append("password");
         b.clear();
       },
       {{16, true}}},
      {"destructor",
       [] {
         util::WipedBuffer b(8);
         b.append("api-key!");
       },
       {{8, true}}},
      {"move assignment",
       [] {
         util::WipedBuffer a(8);
         a.append("old-key!");
         util::WipedBuffer b(12);
         b.append("new-secret!!");
         a = std::move(b);
       },
       {{8, true}, {12, true}}},
      {"move construction",
       [] {
         util::WipedBuffer a(8);
         a.append("api-key!");
         util::WipedBuffer b(std::move(a));
       },
       {{8, true}}},
  };
  util::detail::set_wiped_buffer_release_observer(record_release);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Released> released;
    released.reserve(8);  // the observer must not allocate
    t_released = &released;
    c.run();
    t_released = nullptr;
    EXPECT_EQ(released, c.released);
  }
  util::detail::set_wiped_buffer_release_observer(nullptr);
}

}  // namespace util_secret_test
