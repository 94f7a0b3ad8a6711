// The scratch files' names, their owners and the sweep that clears what
// owners gone left: a live owner's (another process's, this one's) kept, a
// dead one's cleared with its lock, every other name kept, and a forked
// child an owner of its own.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "flatfiles/decode.hpp"
#include "flatfiles/decoded.hpp"
#include "flatfiles/scratch.hpp"
#include "flatfiles/staged_output.hpp"
#include "support/flatfile_bytes.hpp"

namespace vantrel::flatfiles::scratch_test {
namespace {

namespace fs = std::filesystem;
using scratch::ScratchName;
using test::flatfile::TempDir;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

scratch::Sweep beside(const std::string& file) {
  scratch::Sweep sweep;
  sweep.beside = file;
  return sweep;
}

bool has(const TempDir& dir, const std::string& name) {
  const auto entries = dir.entries();
  return std::find(entries.begin(), entries.end(), name) != entries.end();
}

// A process that makes a scratch file beside `dest` and tells its name,
// then stays alive until stop() (a live owner) or ends at once without a
// clean-up (a SIGKILLed one: _exit runs no destructor). What it leaves:
// its scratch, or only the hold's lock file (a kill between its last
// removal and its lock's); with a child of its own that outlives it.
class Maker {
 public:
  enum class Leaves { Scratch, LockOnly };
  Maker(const fs::path& dest, bool stays, Leaves leaves = Leaves::Scratch, bool forks_a_child = false) {
    int told[2];
    int hold[2];
    if (::pipe(told) != 0 || ::pipe(hold) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(told[0]);
      ::close(hold[1]);
      // Never let go: the process ends by _exit, which runs no destructor.
      std::string name = "failed";
      auto made = scratch::create_exclusive(scratch::folder_of(dest), [&dest](const std::string& id) {
        return scratch::name_beside(dest, "." + id + ".tmp");
      });
      auto held = scratch::hold(scratch::folder_of(dest));
      if (made && held) name = made->guard.path().filename().native();
      if (made && held && leaves == Leaves::LockOnly) {
        made->guard.remove_now();
        name = scratch::lock_name(held->tag());
      }
      // A child that inherits every descriptor and outlives this process,
      // until the test closes its end of the pipe.
      if (forks_a_child && ::fork() == 0) {
        ::close(told[1]);
        char c;
        (void)!::read(hold[0], &c, 1);
        ::_exit(0);
      }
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
    reap();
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
  (void)scratch::clear_dead(dir.path(), beside("day.parquet"));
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

// The names a sweep of `dir` removed, swept in a process of its own (as
// `uid` where one is given, this process being root's); nullopt where it did
// not end within a deadline that only a hang meets (it is killed then).
std::optional<std::vector<std::string>> swept_by_another(const fs::path& dir, const scratch::Sweep& sweep,
                                                         std::optional<uid_t> uid = std::nullopt) {
  int told[2];
  if (::pipe(told) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(told[0]);
    if (uid && ::setresuid(*uid, *uid, *uid) != 0) ::_exit(2);
    std::string names;
    for (const auto& path : scratch::clear_dead(dir, sweep)) names += path.filename().native() + "\n";
    (void)!::write(told[1], names.data(), names.size());
    ::_exit(0);
  }
  ::close(told[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text;
  bool ended = false;
  while (!ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{told[0], POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(told[0], buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    ended = n == 0;
  }
  ::close(told[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::vector<std::string> names;
  for (std::size_t at = 0, next = 0; (next = text.find('\n', at)) != std::string::npos; at = next + 1) {
    names.push_back(text.substr(at, next - at));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What another user may put under a lock's name, or a half-made lock's:
// not a regular file, so it tells nothing of an owner, and opening it must
// not wait (a FIFO's open waits for a writer).
enum class Planted { Fifo, Link, Folder };

class FlatFilesScratchPlanted : public ::testing::TestWithParam<Planted> {};

INSTANTIATE_TEST_SUITE_P(FlatFilesScratch, FlatFilesScratchPlanted,
                         ::testing::Values(Planted::Fifo, Planted::Link, Planted::Folder),
                         [](const auto& info) -> std::string {
                           switch (info.param) {
                             case Planted::Fifo:
                               return "Fifo";
                             case Planted::Link:
                               return "Link";
                             case Planted::Folder:
                               return "Folder";
                           }
                           return "Unknown";
                         });

// Every sweep ends and keeps what was planted, and the scratch whose owner
// it would tell; only the sweep of the dataset's lock holder, which knows
// that no one else writes there, takes that scratch (never the name).
TEST_P(FlatFilesScratchPlanted, ANameThatIsNotARegularFileTellsNoOwnerAndStallsNoSweep) {
  TempDir dir;
  TempDir elsewhere;
  const std::string tag = "00112233445566ff";
  const std::string lock = scratch::lock_name(tag);
  const std::string half = scratch::lock_name("0011223344556677") + ".8899aabbccddeeff.tmp";
  const std::string scratch_name = "vantrel-flatfiles-STOCK-1-20240102." + tag + "-0000000000000001.raw";
  touch(dir.path() / scratch_name);
  // A link leads to a lock file no one holds: followed, it would tell the
  // owner gone.
  touch(elsewhere.path() / "unheld.lock");
  for (const std::string& name : {lock, half}) {
    const fs::path path = dir.path() / name;
    switch (GetParam()) {
      case Planted::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
        break;
      case Planted::Link:
        fs::create_symlink(elsewhere.path() / "unheld.lock", path);
        break;
      case Planted::Folder:
        fs::create_directories(path);
        break;
    }
  }
  const auto all = dir.entries();
  for (const scratch::Sweep& sweep : {scratch::Sweep{}, beside("vantrel-flatfiles-STOCK-1-20240102"),
                                      decoded::scratch_directory_sweep()}) {
    ASSERT_EQ(swept_by_another(dir.path(), sweep), std::vector<std::string>{});
    EXPECT_EQ(dir.entries(), all);
  }
  scratch::Sweep holder;
  holder.untold_is_gone = true;
  EXPECT_EQ(swept_by_another(dir.path(), holder), std::vector<std::string>{scratch_name});
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{half, lock}));
}

// Anyone who may read a lock file may take a read lock on it; an owner
// holds a write lock, which no read lock stands beside. A dead owner's
// lock read-locked by someone else is still a dead owner's: its scratch
// and lock are cleared, and so is a half-made lock read-locked so.
TEST(FlatFilesScratch, AReadLockOnADeadOwnersLockKeepsNothingOfIt) {
  TempDir dir;
  Maker dead(dir.path() / "day.parquet", false);
  Maker live(dir.path() / "day.parquet", true);
  ASSERT_EQ(scratch::parse_name(dead.name()).kind, ScratchName::Kind::Owned) << dead.name();
  const std::string dead_lock = scratch::lock_name(scratch::parse_name(dead.name()).tag);
  const std::string live_lock = scratch::lock_name(scratch::parse_name(live.name()).tag);
  const std::string half = scratch::lock_name("0011223344556677") + ".8899aabbccddeeff.tmp";
  touch(dir.path() / half);
  const auto read_lock = [&](const std::string& name) {
    const int fd = ::open((dir.path() / name).c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    const bool taken = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    return std::pair{fd, taken};
  };
  const auto [dead_fd, dead_taken] = read_lock(dead_lock);
  const auto [half_fd, half_taken] = read_lock(half);
  const auto [live_fd, live_taken] = read_lock(live_lock);
  EXPECT_TRUE(dead_taken && half_taken);
  EXPECT_FALSE(live_taken);
  std::vector<std::string> expected = {dead.name(), dead_lock, half};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(swept_by_another(dir.path(), scratch::Sweep{}), expected);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{live_lock, live.name()}) );
  for (const int fd : {dead_fd, half_fd, live_fd}) {
    if (fd >= 0) ::close(fd);
  }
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

// A scratch folder is made as its lock is, as the umask says: in a TMPDIR
// a group shares (umask 002), another member's sweep may clear it once its
// owner is gone. Made in a process of its own, whose umask is its alone.
TEST(FlatFilesScratch, AScratchFolderIsMadeAsTheUmaskSaysAsItsLockIs) {
  for (const mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}}) {
    TempDir dir;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::umask(mask);
      auto made = scratch::make_folder(dir.path(), "vantrel-store");
      // Left as a killed owner leaves it: _exit runs no destructor.
      ::_exit(made ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::optional<mode_t> folder;
    std::optional<mode_t> lock;
    for (const auto& name : dir.entries()) {
      struct stat st {};
      ASSERT_EQ(::lstat((dir.path() / name).c_str(), &st), 0) << name;
      (scratch::tag_of_lock(name).empty() ? folder : lock) = st.st_mode & 07777;
    }
    EXPECT_EQ(folder, 0777 & ~mask) << std::oct << mask;
    EXPECT_EQ(lock, 0666 & ~mask) << std::oct << mask;
  }
}

// A dead owner's lock goes only once its scratch went: a sweep that could
// not remove all of it (another user's, where the folder's modes keep it)
// leaves the lock, by which a later sweep, the owner's own or one that may,
// still tells it a dead owner's and clears it.
TEST(FlatFilesScratch, ADeadOwnersLockStaysUntilItsScratchWent) {
  TempDir dir;
  const std::string tag = "00112233445566ff";
  const std::string lock = scratch::lock_name(tag);
  const std::string folder = "vantrel-store." + tag + "-0000000000000001.tmp";
  const std::string file = "day.parquet." + tag + "-0000000000000002.raw";
  touch(dir.path() / lock);
  touch(dir.path() / file);
  fs::create_directories(dir.path() / folder / "inside");
  touch(dir.path() / folder / "inside" / "part-0.parquet");
  fs::permissions(dir.path(), fs::perms::all);
  // Its contents are its maker's alone: as root, the sweep is another uid's.
  fs::permissions(dir.path() / folder / "inside", fs::perms::owner_read | fs::perms::owner_exec);
  const std::optional<uid_t> another = ::geteuid() == 0 ? std::optional<uid_t>(47102) : std::nullopt;
  EXPECT_EQ(swept_by_another(dir.path(), scratch::Sweep{}, another), std::vector<std::string>{file});
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{lock, folder}));
  fs::permissions(dir.path() / folder / "inside", fs::perms::owner_all);
  EXPECT_EQ(swept_by_another(dir.path(), scratch::Sweep{}), (std::vector<std::string>{lock, folder}));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// Every type that holds or carries a hold, moved every way it can be: the
// hold moves with the file, so that while the object is armed its lock
// file is there and a sweep (this process's tells its own lock held, as
// another's would) removes nothing of it; once the objects go, nothing of
// them is left.
// The names a sweep of the folder by another process removed.
std::vector<std::string> swept_names(const TempDir& dir) {
  int told[2];
  if (::pipe(told) != 0) return {"no pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(told[0]);
    std::string names;
    for (const auto& path : scratch::clear_dead(dir.path())) names += path.filename().native() + "\n";
    (void)!::write(told[1], names.data(), names.size());
    ::_exit(0);
  }
  ::close(told[1]);
  std::string text;
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(told[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(told[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> names;
  for (std::size_t at = 0, next = 0; (next = text.find('\n', at)) != std::string::npos; at = next + 1) {
    names.push_back(text.substr(at, next - at));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool only_locks_and(const TempDir& dir, std::size_t scratch_count) {
  std::size_t locks = 0;
  std::size_t others = 0;
  for (const auto& name : dir.entries()) (scratch::tag_of_lock(name).empty() ? others : locks) += 1;
  return locks == 1 && others == scratch_count;
}

// What a live owner's scratch must be: kept by a sweep, beside its lock.
void expect_held(const TempDir& dir, std::size_t scratch_count) {
  EXPECT_EQ(swept_names(dir), std::vector<std::string>{});
  EXPECT_TRUE(only_locks_and(dir, scratch_count)) << ::testing::PrintToString(dir.entries());
}

struct GuardOf {
  using Type = scratch::ScratchGuard;
  static constexpr std::size_t kFiles = 1;
  static Type make(const TempDir& dir) {
    auto made = scratch::create_exclusive(dir.path(), [&](const std::string& id) {
      return scratch::name_beside(dir.path() / "day.parquet", "." + id + ".raw");
    });
    EXPECT_TRUE(made) << made.error().to_string();
    return std::move(made->guard);
  }
};
struct FolderOf {
  using Type = scratch::ScratchFolder;
  static constexpr std::size_t kFiles = 1;
  static Type make(const TempDir& dir) {
    auto made = scratch::make_folder(dir.path(), "vantrel-store");
    EXPECT_TRUE(made) << made.error().to_string();
    return std::move(*made);
  }
};
struct HoldOf {
  using Type = scratch::OwnerHold;
  static constexpr std::size_t kFiles = 0;
  static Type make(const TempDir& dir) {
    auto made = scratch::hold(dir.path());
    EXPECT_TRUE(made) << made.error().to_string();
    return std::move(*made);
  }
};
struct StagedOf {
  using Type = staged_output::StagedOutput;
  static constexpr std::size_t kFiles = 1;
  static Type make(const TempDir& dir) {
    auto made = staged_output::StagedOutput::create(dir.path() / "out.parquet");
    EXPECT_TRUE(made) << made.error().to_string();
    return std::move(*made);
  }
};

template <class Of>
class FlatFilesScratchMoves : public ::testing::Test {};
using Holders = ::testing::Types<GuardOf, FolderOf, HoldOf, StagedOf>;
TYPED_TEST_SUITE(FlatFilesScratchMoves, Holders);

TYPED_TEST(FlatFilesScratchMoves, TheHoldMovesWithTheFileHoweverTheObjectIsMoved) {
  using T = typename TypeParam::Type;
  constexpr std::size_t files = TypeParam::kFiles;
  TempDir dir;
  {  // constructed from another
    std::optional<T> first(TypeParam::make(dir));
    T moved(std::move(*first));
    first.reset();
    expect_held(dir, files);
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
  {  // assigned over an armed one, whose scratch goes
    T kept = TypeParam::make(dir);
    std::optional<T> given(TypeParam::make(dir));
    kept = std::move(*given);
    given.reset();
    expect_held(dir, files);
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
  {  // assigned over an empty one
    std::optional<T> given(TypeParam::make(dir));
    T kept = TypeParam::make(dir);
    {
      T emptied = std::move(kept);
      kept = std::move(*given);
    }
    given.reset();
    expect_held(dir, files);
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
  {  // swapped
    T a = TypeParam::make(dir);
    std::optional<T> b(TypeParam::make(dir));
    std::swap(a, *b);
    expect_held(dir, 2 * files);
    b.reset();
    expect_held(dir, files);
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
  {  // assigned to itself
    T a = TypeParam::make(dir);
    T& same = a;
    a = std::move(same);
    expect_held(dir, files);
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST(FlatFilesScratchMoves, ACreatedFileTakesItsHoldWhenMoved) {
  TempDir dir;
  {
    auto made = scratch::create_exclusive(dir.path(), [&](const std::string& id) {
      return scratch::name_beside(dir.path() / "day.parquet", "." + id + ".tmp");
    });
    ASSERT_TRUE(made);
    std::optional<scratch::CreatedFile> first(std::move(*made));
    scratch::CreatedFile moved(std::move(*first));
    first.reset();
    expect_held(dir, 1);
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// A second scratch of this process in a folder counts: the first to go
// lets nothing go that the other needs.
TEST(FlatFilesScratch, EveryScratchOfAFolderKeepsItsOwnerHeld) {
  TempDir dir;
  auto first = GuardOf::make(dir);
  auto second = GuardOf::make(dir);
  auto folder = FolderOf::make(dir);
  first.remove_now();
  expect_held(dir, 2);
  folder.remove_now();
  expect_held(dir, 1);
  second.remove_now();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// A forked child that drops what it inherited (its destructors, or a
// removal asked for) leaves its parent's scratch as it found it.
TEST(FlatFilesScratch, AForkedChildLeavesItsParentsScratchAsItFoundIt) {
  TempDir dir;
  auto file = GuardOf::make(dir);
  auto folder = FolderOf::make(dir);
  auto staged = StagedOf::make(dir);
  const auto before = dir.entries();
  ASSERT_EQ(before.size(), 4u);
  for (const bool asked : {false, true}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (asked) {
        file.remove_now();
        folder.remove_now();
        staged.discard();
      } else {
        auto dropped = std::move(file);
        auto gone = std::move(folder);
        auto also = std::move(staged);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(dir.entries(), before) << (asked ? "asked" : "destroyed");
    EXPECT_EQ(swept_names(dir), std::vector<std::string>{});
  }
}

// A descriptor of the owner's lock closed elsewhere in the process (a copy
// of the folder, a checksum walk) ends nothing; a child the owner forked
// keeps nothing of its lock.
TEST(FlatFilesScratch, TheOwnersLockEndsOnlyWithItsHold) {
  TempDir dir;
  auto file = GuardOf::make(dir);
  for (const auto& name : dir.entries()) {
    if (scratch::tag_of_lock(name).empty()) continue;
    const int other = ::open((dir.path() / name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ::close(other);
  }
  expect_held(dir, 1);

  // The owner killed while its own child lives on: gone all the same.
  Maker parent(dir.path() / "day.parquet", true, Maker::Leaves::Scratch, true);
  ASSERT_EQ(scratch::parse_name(parent.name()).kind, ScratchName::Kind::Owned) << parent.name();
  EXPECT_EQ(swept_names(dir), std::vector<std::string>{});
  parent.kill();
  const auto removed = swept_names(dir);
  EXPECT_NE(std::find(removed.begin(), removed.end(), parent.name()), removed.end());
  EXPECT_TRUE(only_locks_and(dir, 1)) << ::testing::PrintToString(dir.entries());
}

// The descriptors this process has open on files in `dir` (or below it).
// Read in a forked child too: opendir and readlink, nothing of the
// parent's threads.
std::vector<int> fds_into(const fs::path& dir) {
  std::vector<int> out;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return {-1};
  const std::string prefix = dir.native() + "/";
  while (const dirent* entry = ::readdir(listing)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string_view(target, static_cast<std::size_t>(n)).starts_with(prefix)) out.push_back(std::atoi(entry->d_name));
  }
  ::closedir(listing);
  return out;
}

// Forks a child that runs `body` and ends with what it returns; its exit
// code, or -1 when it did not exit.
template <class Body>
int in_child(Body body, pid_t (*make)() = [] { return ::fork(); }) {
  const pid_t pid = make();
  if (pid < 0) return -2;
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A number the process reuses once a lock's descriptor closed (a pipe, a
// socket, a file opened later) stays the process's in a child.
TEST(FlatFilesScratch, ADescriptorNumberALetGoLockFreedStaysOpenInAForkedChild) {
  TempDir dir;
  std::vector<int> lock_fds;
  {
    auto guard = GuardOf::make(dir);
    lock_fds = fds_into(dir.path());
    ASSERT_FALSE(lock_fds.empty());
  }
  ASSERT_EQ(fds_into(dir.path()), std::vector<int>{});
  std::vector<int> opened;
  for (int i = 0; i < 256 && !std::all_of(lock_fds.begin(), lock_fds.end(), [&](int fd) {
         return std::find(opened.begin(), opened.end(), fd) != opened.end();
       }); ++i) {
    opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  for (const int fd : lock_fds) ASSERT_NE(std::find(opened.begin(), opened.end(), fd), opened.end()) << fd;
  const int code = in_child([&] {
    for (const int fd : lock_fds) {
      if (::fcntl(fd, F_GETFD) < 0) return 1;
    }
    return 0;
  });
  for (const int fd : opened) ::close(fd);
  EXPECT_EQ(code, 0) << "the child lost a descriptor its parent opened after a hold was let go";
}

// However many folders a process holds, a forked child keeps none of their
// locks' descriptors.
TEST(FlatFilesScratch, AForkedChildKeepsNoLockOfAnyOfTheFoldersItsParentHolds) {
  TempDir dir;
  std::vector<scratch::OwnerHold> held;
  for (int i = 0; i < 300; ++i) {
    const fs::path folder = dir.path() / std::to_string(i);
    fs::create_directories(folder);
    auto hold = scratch::hold(folder);
    ASSERT_TRUE(hold) << hold.error().to_string();
    held.push_back(std::move(*hold));
  }
  ASSERT_EQ(fds_into(dir.path()).size(), held.size());
  EXPECT_EQ(in_child([&] { return static_cast<int>(std::min<std::size_t>(fds_into(dir.path()).size(), 250)); }), 0);
}

// Forks that race holds being made and let go on another thread: no child
// gets a descriptor of a lock, half made or whole.
TEST(FlatFilesScratch, NoForkLandsInsideAHoldsMakingOrLettingGo) {
  TempDir dir;
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::atomic<int> made{0};
  std::thread holder([&] {
    while (!stop.load()) {
      auto hold = scratch::hold(dir.path());
      if (!hold) refused.fetch_add(1);
      made.fetch_add(1);
    }
  });
  int kept = 0;
  int failed = 0;
  for (int i = 0; i < 1000; ++i) {
    const int code = in_child([&] { return fds_into(dir.path()).empty() ? 0 : 1; });
    if (code == 1) {
      ++kept;
    } else if (code != 0) {
      ++failed;
    }
  }
  stop.store(true);
  holder.join();
  EXPECT_EQ(kept, 0) << "children that kept a lock's descriptor, of 1000";
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_GT(made.load(), 0);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// A hold taken again once its lock file is gone (a cleaner of old files
// removed it, or put another file under its name) makes its lock anew, under
// a tag of its own: another process's sweep keeps the scratch made then.
TEST(FlatFilesScratch, AHoldWhoseLockFileWentMakesANewOneThatAnotherProcesssSweepSeesHeld) {
  for (const bool replaced : {false, true}) {
    TempDir dir;
    auto first = GuardOf::make(dir);
    const std::string first_tag(scratch::parse_name(first.path().filename().native()).tag);
    const fs::path first_lock = dir.path() / scratch::lock_name(first_tag);
    ASSERT_TRUE(fs::exists(first_lock));
    ASSERT_EQ(::unlink(first_lock.c_str()), 0);
    if (replaced) touch(first_lock);
    auto second = GuardOf::make(dir);
    const std::string second_name = second.path().filename().native();
    EXPECT_NE(scratch::parse_name(second_name).tag, first_tag) << replaced;
    (void)swept_names(dir);
    EXPECT_TRUE(has(dir, second_name)) << replaced << " " << ::testing::PrintToString(dir.entries());
    EXPECT_TRUE(has(dir, scratch::lock_name(scratch::parse_name(second_name).tag))) << replaced;
  }
}

// A child made without fork()'s handlers (the async-signal-safe _Fork(), a
// fork or clone system call) that drops what it inherited leaves its
// parent's scratch as it found it, and a hold it takes is its own.
TEST(FlatFilesScratch, AChildMadeWithoutTheForkHandlersLeavesItsParentsScratchAndHoldsItsOwn) {
  std::vector<std::pair<std::string, pid_t (*)()>> ways;
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  ways.emplace_back("_Fork()", [] { return ::_Fork(); });
#endif
#ifdef SYS_fork
  ways.emplace_back("the fork system call", [] { return static_cast<pid_t>(::syscall(SYS_fork)); });
#endif
  ways.emplace_back("the clone system call", [] { return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); });
  for (const auto& [way, make] : ways) {
    for (const bool asked : {false, true}) {
      TempDir dir;
      auto file = GuardOf::make(dir);
      auto folder = FolderOf::make(dir);
      const std::string tag(scratch::parse_name(file.path().filename().native()).tag);
      const auto before = dir.entries();
      ASSERT_EQ(before.size(), 3u);
      const int code = in_child(
          [&] {
            if (asked) {
              file.remove_now();
              folder.remove_now();
            } else {
              auto dropped = std::move(file);
              auto gone = std::move(folder);
            }
            auto own = scratch::hold(dir.path());
            if (!own) return 1;
            return own->tag() != tag && fs::exists(dir.path() / scratch::lock_name(own->tag())) ? 0 : 2;
          },
          make);
      EXPECT_EQ(code, 0) << way << (asked ? " asked" : " destroyed");
      EXPECT_EQ(dir.entries(), before) << way << (asked ? " asked" : " destroyed");
      EXPECT_EQ(swept_names(dir), std::vector<std::string>{}) << way << (asked ? " asked" : " destroyed");
    }
  }
}

// Another local user watching a shared sticky folder (as /tmp is) makes
// every lock name that a name made there tells, as soon as it is told: no
// hold of a user beside it is refused, for the names made tell none.
TEST(FlatFilesScratch, AnotherUserWatchingTheFolderCanNeitherPlantALocksNameNorRefuseAHold) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's process needs root to become one";
  constexpr uid_t kOther = 47103;
  constexpr uid_t kVictim = 47104;
  TempDir dir;
  const fs::path shared = dir.path() / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  int ready[2];
  int stop[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t planter = ::fork();
  ASSERT_GE(planter, 0);
  if (planter == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(2);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, shared.c_str(), IN_CREATE | IN_MOVED_TO) < 0) ::_exit(3);
    if (::write(ready[1], "r", 1) != 1) ::_exit(4);
    const std::size_t lock_size = scratch::lock_name(std::string(scratch::kTagDigits, '0')).size();
    unsigned planted = 0;
    alignas(inotify_event) char events[64 * 1024];
    for (;;) {
      pollfd waits[2] = {{watch, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) continue;
      const ssize_t n = (waits[0].revents & POLLIN) != 0 ? ::read(watch, events, sizeof events) : 0;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view{};
        // The lock a name made here is to become, where its start tells it.
        const std::string_view tag = name.size() > lock_size ? scratch::tag_of_lock(name.substr(0, lock_size)) : "";
        if (!tag.empty()) {
          const int fd = ::open((shared / scratch::lock_name(tag)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd >= 0) {
            ::close(fd);
            ++planted;
          }
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (n == 0 && (waits[1].revents & (POLLIN | POLLHUP)) != 0) {
        (void)!::write(ready[1], &planted, sizeof planted);
        ::_exit(0);
      }
    }
  }
  ::close(ready[1]);
  ::close(stop[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the planter could not become user " << kOther;
  // The victim is a user of its own too: root may rename over anyone's file.
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  const pid_t victim = ::fork();
  ASSERT_GE(victim, 0);
  if (victim == 0) {
    ::close(told[0]);
    if (::setgid(kVictim) != 0 || ::setuid(kVictim) != 0) ::_exit(2);
    std::string refused;
    for (int i = 0; i < 200; ++i) {
      auto held = scratch::hold(shared);
      if (!held) refused += held.error().to_string() + "\n";
    }
    (void)!::write(told[1], refused.data(), refused.size());
    ::_exit(0);
  }
  ::close(told[1]);
  std::string refused;
  char buf[512];
  for (ssize_t n = 0; (n = ::read(told[0], buf, sizeof buf)) > 0;) refused.append(buf, static_cast<std::size_t>(n));
  ::close(told[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(victim, &status, 0), victim);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the victim could not become user " << kVictim;
  ::close(stop[1]);
  unsigned planted = 0;
  EXPECT_EQ(::read(ready[0], &planted, sizeof planted), static_cast<ssize_t>(sizeof planted));
  ::close(ready[0]);
  ASSERT_EQ(::waitpid(planter, &status, 0), planter);
  EXPECT_EQ(std::count(refused.begin(), refused.end(), '\n'), 0) << "holds refused of 200:\n" << refused.substr(0, 400);
  EXPECT_EQ(planted, 0u) << "lock names another user made first, told by a name made in the folder";
}

// What a kill leaves of a hold alone: its lock file, or a lock half made,
// is cleared by a sweep of the whole folder and by one beside any file.
TEST(FlatFilesScratch, ALockLeftAloneByAKilledOwnerIsClearedByAnySweep) {
  for (const bool near_a_file : {false, true}) {
    TempDir dir;
    Maker lone(dir.path() / "day.parquet", false, Maker::Leaves::LockOnly);
    ASSERT_FALSE(scratch::tag_of_lock(lone.name()).empty()) << lone.name();
    const std::string half = scratch::lock_name("0011223344556677") + ".8899aabbccddeeff.tmp";
    touch(dir.path() / half);
    ASSERT_EQ(dir.entries().size(), 2u);
    auto removed = scratch::clear_dead(dir.path(), near_a_file ? beside("out.csv") : scratch::Sweep{});
    EXPECT_EQ(removed.size(), 2u) << near_a_file;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{}) << near_a_file;
  }
}

// An earlier release's scratch in TMPDIR has no owner to tell: a sweep of
// TMPDIR clears it once it is a day old (not a little less), any other
// sweep keeps it.
TEST(FlatFilesScratch, AnEarlierReleasesScratchGoesOnceADayOldWhereTheSweepSaysSo) {
  TempDir dir;
  // Each name with its day's digit at '#', one day for each age.
  const std::vector<std::string> earlier = {
      "vantrel-flatfiles-STOCK-1-2024010#-0123456789abcdef0123456789abcdef.raw",
      "vantrel-flatfiles-OPTION-207-2024010#.0123456789abcdef0123456789abcdef.raw", "vantrel-store-ab_3x9z#"};
  struct Age {
    char day;
    std::chrono::hours written;
    bool goes;
  };
  const std::vector<Age> ages = {{'1', std::chrono::hours(25), true}, {'2', std::chrono::hours(23), false},
                                 {'3', std::chrono::hours(0), false}};
  const auto now = std::filesystem::file_time_type::clock::now();
  std::vector<std::string> going;
  std::vector<std::string> kept;
  for (const Age& age : ages) {
    for (std::string name : earlier) {
      std::replace(name.begin(), name.end(), '#', age.day);
      EXPECT_EQ(scratch::parse_name(name).kind, ScratchName::Kind::Unowned) << name;
      const fs::path path = dir.path() / name;
      if (name.starts_with("vantrel-store-")) {
        fs::create_directories(path);
        touch(path / "part-0.parquet");
        fs::last_write_time(path / "part-0.parquet", now - age.written);
      } else {
        touch(path);
      }
      fs::last_write_time(path, now - age.written);
      (age.goes ? going : kept).push_back(name);
    }
  }
  // Names that are not an earlier release's.
  for (const char* other : {"vantrel-store-abc", "vantrel-flatfiles-STOCK-1-20240102-0123.raw", "vantrel-storeXabcdefgh"}) {
    EXPECT_EQ(scratch::parse_name(other).kind, ScratchName::Kind::NotScratch) << other;
  }
  const auto all = dir.entries();
  EXPECT_EQ(scratch::clear_dead(dir.path()), std::vector<fs::path>{});
  EXPECT_EQ(dir.entries(), all);
  std::vector<std::string> removed;
  for (const auto& path : scratch::clear_dead(dir.path(), decoded::scratch_directory_sweep())) {
    removed.push_back(path.filename().native());
  }
  std::sort(removed.begin(), removed.end());
  std::sort(going.begin(), going.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(removed, going);
  EXPECT_EQ(dir.entries(), kept);
}

// TMPDIR is other programs' too: a name of theirs is kept there whatever
// it looks like (an id of 32 hex, as a uuid4 or an MD5 names an atomic
// write or a work folder; two of 16 hex) and however old, beside the
// library's own names (all "vantrel-"), which a dead owner's or an
// earlier release's leave. In a folder the library owns (a dataset's
// temporaries), a sweep takes such a name as a dead owner's as before.
TEST(FlatFilesScratch, ASweepOfTmpdirTakesOnlyTheLibrarysOwnNames) {
  TempDir dir;
  const auto two_days_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::string pair = "fedcba9876543210-0123456789abcdef";
  // Folders end in '/'; each holds a file.
  const std::vector<std::string> theirs = {"x." + hex32 + ".tmp", "x." + hex32 + ".raw", "d." + hex32 + ".tmp/",
                                           "c." + pair + ".tmp", "c." + pair + ".raw", "w." + pair + ".tmp/",
                                           "vantrel." + pair + ".tmp"};
  const std::vector<std::string> ours = {"vantrel-flatfiles-STOCK-1-20240102." + pair + ".raw",
                                         "vantrel-flatfiles-STOCK-1-20240102." + pair + ".raw." + pair + ".tmp",
                                         "vantrel-store." + pair + ".tmp/",
                                         "vantrel-flatfiles-STOCK-1-20240102-" + hex32 + ".raw",
                                         "vantrel-store-ab_3x9zq/"};
  const auto plant = [&](const std::string& entry) {
    const bool folder = entry.ends_with('/');
    const std::string name = folder ? entry.substr(0, entry.size() - 1) : entry;
    const fs::path path = dir.path() / name;
    if (folder) {
      fs::create_directories(path);
      touch(path / "inside");
      fs::last_write_time(path / "inside", two_days_ago);
    } else {
      touch(path);
    }
    fs::last_write_time(path, two_days_ago);
    return name;
  };
  std::vector<std::string> kept;
  std::vector<std::string> going;
  for (const auto& entry : theirs) kept.push_back(plant(entry));
  for (const auto& entry : ours) going.push_back(plant(entry));
  std::sort(kept.begin(), kept.end());
  std::sort(going.begin(), going.end());

  std::vector<std::string> removed;
  for (const auto& path : scratch::clear_dead(dir.path(), decoded::scratch_directory_sweep())) {
    removed.push_back(path.filename().native());
  }
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, going);
  EXPECT_EQ(dir.entries(), kept);
  for (const auto& entry : theirs) {
    if (entry.ends_with('/')) {
      EXPECT_TRUE(fs::exists(dir.path() / entry / "inside")) << entry;
    }
  }

  // Where the folder is the library's, a lockless owned name is a dead
  // owner's, whoever named it.
  (void)scratch::clear_dead(dir.path());
  EXPECT_EQ(dir.entries(),
            (std::vector<std::string>{"d." + hex32 + ".tmp", "x." + hex32 + ".raw", "x." + hex32 + ".tmp"}));
}

// A hold that cannot be taken says which file could not be made, in the
// folder asked for.
TEST(FlatFilesScratch, AFolderThatRefusesTheLockNamesTheLockFile) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing";
  auto made = scratch::make_folder(missing, "vantrel-store");
  ASSERT_FALSE(made);
  const auto* io = made.error().get_if<error::Error::Io>();
  ASSERT_NE(io, nullptr) << made.error().to_string();
  const fs::path named(io->error.path);
  EXPECT_EQ(named.parent_path(), missing);
  EXPECT_TRUE(scratch::is_lock_being_made(named.filename().native())) << named;
}

}  // namespace
}  // namespace vantrel::flatfiles::scratch_test
