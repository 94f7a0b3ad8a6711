#include "flatfiles/scratch_owner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "flatfiles/io_errno.hpp"
#include "util/fork.hpp"
#include "util/random_id.hpp"

namespace vantrel::flatfiles::scratch {

namespace {

constexpr std::string_view kLockPrefix = ".vantrel-owner.";
constexpr std::string_view kLockSuffix = ".lock";
// Attempts at a lock file before giving up: each fails only where a sweep
// of another process took the half-made one, or a name clashed.
constexpr int kLockAttempts = 8;

std::string hex16() { return util::random_id::random_id_hex().substr(0, kTagDigits); }

bool all_hex(std::string_view text) noexcept {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The descriptors of this process's lock files, where a forked child finds
// them without a lock: the child's hook closes each, so that the lock stays
// its maker's alone. A descriptor is here from its open until just before
// its close; one that finds no free slot stays open in a child (its
// parent's death then shows only once the child ends too). A slot holds the
// descriptor plus one: zero, as static storage starts, is a free slot.
constexpr std::size_t kFdSlots = 64;
constinit std::atomic<int> g_lock_fds[kFdSlots]{};

std::size_t publish_fd(int fd) noexcept {
  for (std::size_t i = 0; i < kFdSlots; ++i) {
    int free = 0;
    if (g_lock_fds[i].compare_exchange_strong(free, fd + 1, std::memory_order_acq_rel)) return i;
  }
  return kFdSlots;
}

// Closes `fd`, published at `slot`, once taken back from the slot.
void close_published(int fd, std::size_t slot) noexcept {
  if (slot < kFdSlots) g_lock_fds[slot].store(0, std::memory_order_release);
  ::close(fd);
}

void close_inherited_locks(void*) noexcept {
  for (auto& slot : g_lock_fds) {
    const int published = slot.exchange(0, std::memory_order_relaxed);
    if (published > 0) ::close(published - 1);
  }
}

struct Held {
  std::string tag;
  std::filesystem::path lock;
  int fd = -1;
  std::size_t slot = kFdSlots;
  std::size_t count = 0;
};

// The holds of this process, by folder. Made anew in a forked child.
struct Holds {
  std::mutex mutex;
  std::map<std::string, Held> by_folder;
};

Holds& holds() {
  static Holds* const made = [] {
    auto* h = new Holds();  // never destroyed: a hold may outlive static destruction
    (void)util::fork::on_child(close_inherited_locks, nullptr);
    util::fork::renew_in_child(*h);
    return h;
  }();
  return *made;
}

// A write lock on the whole file of `fd`'s open description, without
// waiting.
enum class Locking { Locked, Contended, Refused };
Locking lock_whole(int fd) noexcept {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return Locking::Locked;
  return errno == EACCES || errno == EAGAIN ? Locking::Contended : Locking::Refused;
}

// Whether anyone holds a write lock on the file of `fd` (opened for
// reading): Live when someone does, Gone when no one does, Untold when the
// file system does not say. An owner's lock is a write lock; a read lock,
// which anyone who may read the file can take, tells nothing, and none
// stands beside an owner's. So the question is whether a read lock could
// be taken.
Owner lock_on(int fd) noexcept {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return Owner::Untold;
  return lock.l_type == F_UNLCK ? Owner::Gone : Owner::Live;
}

std::string key_of(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder.empty() ? "." : folder, ec);
  return (ec ? folder : absolute).lexically_normal().native();
}

// Opens for reading a name of a lock file, which another user may have
// made in a folder they share: never waits (a FIFO's open waits for a
// writer) nor takes a terminal, follows no link, and gives a descriptor of
// a regular file only; -1 otherwise, `missing` saying whether nothing was
// there.
int open_lock_file(const std::filesystem::path& path, bool& missing) noexcept {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  missing = fd < 0 && errno == ENOENT;
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const std::string& no_tag() {
  static const std::string* const empty = new std::string();
  return *empty;
}

}  // namespace

struct OwnerHold::Entry {
  std::string key;
  std::string tag;  // empty: a hold without an owner
  util::fork::Generation born = util::fork::generation();
};

const std::string& OwnerHold::tag() const noexcept { return entry_ ? entry_->tag : no_tag(); }

void OwnerHold::LetGo::operator()(Entry* entry) const noexcept {
  const std::unique_ptr<Entry> owned(entry);
  // A child's inherited hold is its parent's, which it never held; an
  // ownerless one holds nothing.
  if (entry->tag.empty() || util::fork::inherited(entry->born)) return;
  Holds& h = holds();
  std::lock_guard lock(h.mutex);
  auto found = h.by_folder.find(entry->key);
  if (found == h.by_folder.end() || found->second.tag != entry->tag || --found->second.count > 0) return;
  // Removed before its lock goes: found under its name, it is still held.
  ::unlink(found->second.lock.c_str());
  close_published(found->second.fd, found->second.slot);
  h.by_folder.erase(found);
}

std::expected<OwnerHold, error::Error> hold(const std::filesystem::path& folder) {
  using Made = std::unique_ptr<OwnerHold::Entry, OwnerHold::LetGo>;
  std::string key = key_of(folder);
  Holds& h = holds();
  std::lock_guard lock(h.mutex);
  if (auto found = h.by_folder.find(key); found != h.by_folder.end()) {
    ++found->second.count;
    return OwnerHold(Made(new OwnerHold::Entry{std::move(key), found->second.tag}));
  }
  // Made at the folder's absolute path, which a later change of the working
  // folder leaves as it is; a failure names the file as the caller would.
  const std::filesystem::path dir(key);
  const std::filesystem::path said = folder.empty() ? std::filesystem::path(".") : folder;
  error::Error failed = io_errno(EEXIST, said);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    std::string tag = hex16();
    const std::string name = lock_name(tag);
    const std::string making_name = fmt::format("{}.{}.tmp", name, hex16());
    const std::filesystem::path final_path = dir / name;
    const std::filesystem::path making = dir / making_name;
    // Readable by whoever the umask lets read the folder's files: another
    // member of a group sharing the folder tells a dead owner by it.
    const int fd = ::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      failed = io_errno(errno, said / making_name);
      if (errno == EEXIST) continue;
      return std::unexpected(std::move(failed));
    }
    const std::size_t slot = publish_fd(fd);
    switch (lock_whole(fd)) {
      case Locking::Locked:
        break;
      case Locking::Contended:
        // A sweep of an earlier release locked it first: it removes the file.
        close_published(fd, slot);
        continue;
      case Locking::Refused:
        ::unlink(making.c_str());
        close_published(fd, slot);
        return OwnerHold(Made(new OwnerHold::Entry{std::move(key), {}}));
    }
    if (::rename(making.c_str(), final_path.c_str()) != 0) {
      const int err = errno;
      ::unlink(making.c_str());
      close_published(fd, slot);
      failed = io_errno(err, said / name);
      if (err == ENOENT) continue;  // a sweep removed it before our lock
      return std::unexpected(std::move(failed));
    }
    h.by_folder.emplace(key, Held{tag, final_path, fd, slot, 1});
    return OwnerHold(Made(new OwnerHold::Entry{std::move(key), std::move(tag)}));
  }
  return std::unexpected(std::move(failed));
}

std::string lock_name(std::string_view tag) { return fmt::format("{}{}{}", kLockPrefix, tag, kLockSuffix); }

std::string_view tag_of_lock(std::string_view name) noexcept {
  if (name.size() != kLockPrefix.size() + kTagDigits + kLockSuffix.size() || !name.starts_with(kLockPrefix) ||
      !name.ends_with(kLockSuffix)) {
    return {};
  }
  const std::string_view tag = name.substr(kLockPrefix.size(), kTagDigits);
  return all_hex(tag) ? tag : std::string_view{};
}

bool is_lock_being_made(std::string_view name) noexcept {
  // ".vantrel-owner.{tag}.lock.{16 hex}.tmp"
  const std::size_t lock_size = kLockPrefix.size() + kTagDigits + kLockSuffix.size();
  if (name.size() != lock_size + 1 + kTagDigits + 4 || !name.ends_with(".tmp")) return false;
  if (tag_of_lock(name.substr(0, lock_size)).empty() || name[lock_size] != '.') return false;
  return all_hex(name.substr(lock_size + 1, kTagDigits));
}

Owner check_owner(const std::filesystem::path& folder, std::string_view tag) {
  const std::filesystem::path path = folder / lock_name(tag);
  bool missing = false;
  const int fd = open_lock_file(path, missing);
  if (fd < 0) return missing ? Owner::Gone : Owner::Untold;
  Owner owner = lock_on(fd);
  struct stat opened {};
  struct stat named {};
  // The file checked must be the one under the name: one renamed over it
  // meanwhile is another's.
  if (owner == Owner::Gone && (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0 ||
                               opened.st_ino != named.st_ino || opened.st_dev != named.st_dev)) {
    owner = Owner::Live;
  }
  ::close(fd);
  return owner;
}

bool remove_if_half_made(const std::filesystem::path& path) noexcept {
  bool missing = false;
  const int fd = open_lock_file(path, missing);
  if (fd < 0) return false;
  // Its maker, between its open and its lock, finds its rename failing and
  // makes another.
  const bool gone = lock_on(fd) == Owner::Gone;
  if (gone) ::unlink(path.c_str());
  ::close(fd);
  return gone;
}

}  // namespace vantrel::flatfiles::scratch
