// The scratch files' names, their owners and the sweep that clears what
// owners gone left: a live owner's (another process's, this one's) kept, a
// dead one's cleared with its lock, every other name kept, and a forked
// child an owner of its own.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flatfiles/decode.hpp"
#include "flatfiles/decoded.hpp"
#include "flatfiles/scratch.hpp"
#include "support/flatfile_bytes.hpp"

namespace vantrel::flatfiles::scratch_test {
namespace {

namespace fs = std::filesystem;
using scratch::ScratchName;
using test::flatfile::TempDir;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

bool has(const TempDir& dir, const std::string& name) {
  const auto entries = dir.entries();
  return std::find(entries.begin(), entries.end(), name) != entries.end();
}

// A process that makes a scratch file beside `dest` and tells its name,
// then stays alive until stop() (a live owner) or ends at once without a
// clean-up (a SIGKILLed one: _exit runs no destructor).
class Maker {
 public:
  Maker(const fs::path& dest, bool stays) {
    int told[2];
    int hold[2];
    if (::pipe(told) != 0 || ::pipe(hold) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(told[0]);
      ::close(hold[1]);
      auto made = scratch::create_exclusive(scratch::folder_of(dest), [&dest](const std::string& id) {
        return scratch::name_beside(dest, "." + id + ".tmp");
      });
      const std::string name = made ? made->guard.path().filename().native() : std::string("failed");
      (void)!::write(told[1], name.data(), name.size());
      ::close(told[1]);
      if (stays) {
        char c;
        (void)!::read(hold[0], &c, 1);
      }
      ::_exit(0);
    }
    ::close(told[1]);
    ::close(hold[0]);
    stop_ = hold[1];
    char buf[512];
    ssize_t n = 0;
    while ((n = ::read(told[0], buf, sizeof buf)) > 0) name_.append(buf, static_cast<std::size_t>(n));
    ::close(told[0]);
    if (!stays) reap();
  }
  ~Maker() { stop(); }
  Maker(const Maker&) = delete;
  Maker& operator=(const Maker&) = delete;

  const std::string& name() const { return name_; }
  void stop() {
    if (stop_ >= 0) ::close(std::exchange(stop_, -1));
    reap();
  }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    stop();
  }

 private:
  void reap() {
    if (pid_ <= 0) return;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int stop_ = -1;
  std::string name_;
};

TEST(FlatFilesScratch, ANameSaysItsOwnerAndWhatItWasMadeBeside) {
  TempDir dir;
  auto made = scratch::create_exclusive(dir.path(), [&](const std::string& id) {
    return decoded::file_scratch_path(dir.path() / "day.parquet", "parquet", id);
  });
  ASSERT_TRUE(made) << made.error().to_string();
  const std::string raw = made->guard.path().filename().native();
  const ScratchName parsed = scratch::parse_name(raw);
  ASSERT_EQ(parsed.kind, ScratchName::Kind::Owned) << raw;
  EXPECT_EQ(parsed.beside, "day.parquet");
  EXPECT_TRUE(has(dir, scratch::lock_name(parsed.tag)));
  // The download beside it, and the staged output: the same owner, the
  // same file beside.
  const std::string download_name = raw + ".0123456789abcdef-0123456789abcdef.tmp";
  const auto download = scratch::parse_name(download_name);
  EXPECT_EQ(download.kind, ScratchName::Kind::Owned);
  EXPECT_EQ(download.tag, "0123456789abcdef");
  EXPECT_EQ(download.beside, "day.parquet");
  const std::string staged = decode::temp_output_path("day.parquet", "0123456789abcdef-0011223344556677").native();
  EXPECT_EQ(scratch::parse_name(staged).beside, "day.parquet");
  // An earlier release's id says no owner; other names are not ours.
  EXPECT_EQ(scratch::parse_name("day.parquet.0123456789abcdef0123456789abcdef.raw").kind,
            ScratchName::Kind::Unowned);
  for (const char* other : {"day.parquet", ".part-0.parquet.0123456789abcdef.tmp", "notes.tmp", "a.xyz-123.raw",
                            "day.parquet.0123456789ABCDEF-0123456789abcdef.raw"}) {
    EXPECT_EQ(scratch::parse_name(other).kind, ScratchName::Kind::NotScratch) << other;
  }
  EXPECT_TRUE(scratch::made_beside("day.parquet", "day.parquet"));
  EXPECT_FALSE(scratch::made_beside("day.parquet", "other.parquet"));
  EXPECT_FALSE(scratch::made_beside("day", "day.parquet"));
  // The hold goes with the last scratch of the folder, and its lock file.
  made->guard.remove_now();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST(FlatFilesScratch, TheSweepClearsADeadOwnersFilesAndLockAndKeepsEverythingElse) {
  TempDir dir;
  Maker dead(dir.path() / "day.parquet", false);
  Maker live(dir.path() / "day.parquet", true);
  ASSERT_EQ(scratch::parse_name(dead.name()).kind, ScratchName::Kind::Owned) << dead.name();
  ASSERT_EQ(scratch::parse_name(live.name()).kind, ScratchName::Kind::Owned) << live.name();
  const std::string dead_lock = scratch::lock_name(scratch::parse_name(dead.name()).tag);
  ASSERT_TRUE(has(dir, dead_lock));
  // This process's own, an earlier release's, an owner's whose lock is
  // missing (cleared), and names that are not ours.
  auto own = scratch::create_exclusive(dir.path(), [&](const std::string& id) {
    return scratch::name_beside(dir.path() / "day.parquet", "." + id + ".raw");
  });
  ASSERT_TRUE(own);
  const std::string lockless = "day.parquet.fedcba9876543210-0123456789abcdef.raw";
  const std::vector<std::string> others = {"day.parquet", "notes.txt", "day.parquet.0123456789abcdef0123456789abcdef.raw",
                                           ".part-0.parquet.0123456789abcdef.tmp", ".vantrel-owner.nothex.lock"};
  touch(dir.path() / lockless);
  for (const auto& name : others) touch(dir.path() / name);

  const auto removed = scratch::clear_dead(dir.path());
  std::vector<std::string> names;
  for (const auto& path : removed) names.push_back(path.filename().native());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {dead.name(), dead_lock, lockless};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(has(dir, live.name()));
  EXPECT_TRUE(has(dir, own->guard.path().filename().native()));
  for (const auto& name : others) EXPECT_TRUE(has(dir, name)) << name;

  // Once the live one is killed, it is gone too.
  const std::string live_lock = scratch::lock_name(scratch::parse_name(live.name()).tag);
  live.kill();
  EXPECT_TRUE(has(dir, live.name()));
  (void)scratch::clear_dead(dir.path());
  EXPECT_FALSE(has(dir, live.name()));
  EXPECT_FALSE(has(dir, live_lock));
  EXPECT_TRUE(has(dir, own->guard.path().filename().native()));
}

TEST(FlatFilesScratch, TheSweepBesideAFileClearsOnlyThatFilesScratchAndKeepsTheLockOfWhatIsLeft) {
  TempDir dir;
  // One dead owner's scratch beside two files: the one beside day.parquet
  // goes, the other and the lock it needs stay.
  const std::string tag = "00112233445566ff";
  touch(dir.path() / scratch::lock_name(tag));
  const std::string mine = "day.parquet." + tag + "-0000000000000001.raw";
  const std::string download = mine + "." + tag + "-0000000000000002.tmp";
  const std::string other = "other.parquet." + tag + "-0000000000000003.tmp";
  for (const auto& name : {mine, download, other}) touch(dir.path() / name);
  (void)scratch::clear_dead(dir.path(), "day.parquet");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{scratch::lock_name(tag), other}));
  (void)scratch::clear_dead(dir.path());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST(FlatFilesScratch, AHalfMadeLockOfADeadMakerIsCleared) {
  TempDir dir;
  const std::string half = scratch::lock_name("0011223344556677") + ".8899aabbccddeeff.tmp";
  ASSERT_TRUE(scratch::is_lock_being_made(half));
  touch(dir.path() / half);
  (void)scratch::clear_dead(dir.path());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST(FlatFilesScratch, AForkedChildIsAnOwnerOfItsOwn) {
  TempDir dir;
  auto parent = scratch::hold(dir.path());
  ASSERT_TRUE(parent);
  // The child's hold on the same folder is its own, not the parent's
  // (which it does not hold: a record lock is not inherited).
  Maker child(dir.path() / "day.parquet", true);
  const ScratchName made = scratch::parse_name(child.name());
  ASSERT_EQ(made.kind, ScratchName::Kind::Owned) << child.name();
  EXPECT_NE(made.tag, parent->tag());
  EXPECT_TRUE(has(dir, scratch::lock_name(made.tag)));
  EXPECT_TRUE(has(dir, scratch::lock_name(parent->tag())));
  (void)scratch::clear_dead(dir.path());
  EXPECT_TRUE(has(dir, child.name()));
  child.kill();
  (void)scratch::clear_dead(dir.path());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{scratch::lock_name(parent->tag())});
  parent->reset();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST(FlatFilesScratch, AScratchFolderGoesWithWhatItHoldsAndADeadOnesIsClearedByTheNext) {
  TempDir dir;
  {
    auto folder = scratch::make_folder(dir.path(), "vantrel-store");
    ASSERT_TRUE(folder) << folder.error().to_string();
    touch(folder->path() / "part-0.parquet");
    EXPECT_EQ(scratch::parse_name(folder->path().filename().native()).kind, ScratchName::Kind::Owned);
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
  // A dead owner's folder (its lock missing), and a folder not of ours.
  const fs::path dead = dir.path() / "vantrel-store.0011223344556677-8899aabbccddeeff.tmp";
  fs::create_directories(dead / "inside");
  touch(dead / "inside" / "part-0.parquet");
  fs::create_directories(dir.path() / "vantrel-store-abcdefgh");
  auto next = scratch::make_folder(dir.path(), "vantrel-store");
  ASSERT_TRUE(next);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(dir.path() / "vantrel-store-abcdefgh"));
}

}  // namespace
}  // namespace vantrel::flatfiles::scratch_test
