#include "flatfiles/scratch_owner.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "flatfiles/io_errno.hpp"
#include "util/fork.hpp"
#include "util/random_id.hpp"

namespace vantrel::flatfiles::scratch {

namespace {

constexpr std::string_view kLockPrefix = ".vantrel-owner.";
constexpr std::string_view kLockSuffix = ".lock";
// A lock file being made: ".vantrel-owner.{16 hex}.tmp", a draw of its own
// that tells nothing of the tag its lock is to have.
constexpr std::string_view kMakingSuffix = ".tmp";
// Attempts at a lock file before giving up: each fails only where a sweep
// of another process took the half-made one, or a name was taken.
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
// its close, and no fork lands between (the holds' mutex is taken around
// fork() and held wherever a descriptor comes or goes). A slot holds the
// descriptor plus one: zero, as static storage starts, is a free slot.
//
// Chunk k has kFirstSlots << k slots: the first is static, the others are
// made by the first descriptor that finds the ones before full, and never
// freed, so the child's hook reads them without allocating. The chunks
// hold more descriptors than a process may have open.
constexpr std::size_t kFirstSlots = 64;
constexpr std::size_t kChunks = 24;
constinit std::atomic<int> g_first_slots[kFirstSlots]{};
constinit std::atomic<std::atomic<int>*> g_chunks[kChunks]{g_first_slots};

// The slot of `fd`; null, and nothing published, where no chunk could be
// made for it.
std::atomic<int>* publish_fd(int fd) noexcept {
  for (std::size_t k = 0; k < kChunks; ++k) {
    std::atomic<int>* chunk = g_chunks[k].load(std::memory_order_acquire);
    const std::size_t size = kFirstSlots << k;
    if (chunk == nullptr) {
      std::atomic<int>* const made = new (std::nothrow) std::atomic<int>[size]();
      if (made == nullptr) return nullptr;
      if (g_chunks[k].compare_exchange_strong(chunk, made, std::memory_order_acq_rel)) {
        chunk = made;
      } else {
        delete[] made;
      }
    }
    for (std::size_t i = 0; i < size; ++i) {
      int free = 0;
      if (chunk[i].compare_exchange_strong(free, fd + 1, std::memory_order_acq_rel)) return &chunk[i];
    }
  }
  return nullptr;
}

// Closes `fd`, published at `slot`, once taken back from the slot: a number
// the process reuses after the close is never closed in a child.
void close_published(int fd, std::atomic<int>* slot) noexcept {
  if (slot != nullptr) slot->store(0, std::memory_order_release);
  ::close(fd);
}

void close_inherited_locks(void*) noexcept {
  for (auto& chunk_at : g_chunks) {
    std::atomic<int>* const chunk = chunk_at.load(std::memory_order_acquire);
    if (chunk == nullptr) break;
    const std::size_t size = kFirstSlots << (&chunk_at - g_chunks);
    for (std::size_t i = 0; i < size; ++i) {
      const int published = chunk[i].exchange(0, std::memory_order_relaxed);
      if (published > 0) ::close(published - 1);
    }
  }
}

struct Held {
  std::string tag;
  std::filesystem::path lock;
  int fd = -1;
  std::atomic<int>* slot = nullptr;
  std::size_t count = 0;
};

// Whether the lock file under `held`'s name is still the one it holds: a
// cleaner of old files may have removed it, and another file may be there.
bool names_it(const Held& held) noexcept {
  struct stat opened {};
  struct stat named {};
  return ::fstat(held.fd, &opened) == 0 && ::lstat(held.lock.c_str(), &named) == 0 && opened.st_ino == named.st_ino &&
         opened.st_dev == named.st_dev;
}

// The holds of this process, by folder; made anew in a child (however it
// was made) once it takes or lets go of one of its own.
struct Holds {
  std::timed_mutex mutex;
  std::map<std::string, Held> by_folder;
  // Holds whose lock file went from under them, by tag, until their last
  // entry goes: the folder has a new hold meanwhile.
  std::map<std::string, Held> retired;
  util::fork::Generation born = util::fork::generation();
};

constinit std::atomic<Holds*> g_holds{nullptr};
thread_local Holds* t_locked_for_fork = nullptr;

Holds& holds();

// No fork lands inside a hold's making or letting go: a child would keep a
// descriptor the table did not have yet, or no longer had. Bounded: a hold
// whose making hangs (a file system that stopped answering) holds up no
// fork for good, which then goes on as if unguarded.
constexpr std::chrono::seconds kForkWait{2};

void lock_for_fork(void*) noexcept {
  Holds& h = holds();
  if (h.mutex.try_lock_for(kForkWait)) t_locked_for_fork = &h;
}

void unlock_after_fork(void*) noexcept {
  if (Holds* const h = std::exchange(t_locked_for_fork, nullptr)) h->mutex.unlock();
}

Holds& holds() {
  [[maybe_unused]] static const bool watched = [] {
    (void)util::fork::on_child(close_inherited_locks, nullptr);
    (void)util::fork::around_fork(lock_for_fork, unlock_after_fork, nullptr);
    return true;
  }();
  Holds* current = g_holds.load(std::memory_order_acquire);
  if (current != nullptr && !util::fork::inherited(current->born)) return *current;
  // The first hold of this process, or of a child, whose inherited holds
  // (their mutex held for good, maybe) are leaked: never destroyed, since a
  // hold may outlive static destruction.
  auto* const made = new Holds();
  std::unique_lock lock(made->mutex);
  if (!g_holds.compare_exchange_strong(current, made, std::memory_order_acq_rel)) {
    lock.unlock();
    delete made;
    return *current;
  }
  // A child made without the fork handlers still has its parent's lock
  // descriptors: closed before any hold of its own is published.
  if (current != nullptr) close_inherited_locks(nullptr);
  return *made;
}

// Renames `from` to `to` where nothing is under `to`; an errno otherwise.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without it (an older NFS, some FUSE ones): a link is made
  // only where no name is.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  // Nor links: the rename of the releases before.
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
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
  if (auto found = h.by_folder.find(entry->key); found != h.by_folder.end() && found->second.tag == entry->tag) {
    if (--found->second.count > 0) return;
    // Removed before its lock goes: found under its name, it is still held.
    // Another's file under its name is left.
    if (names_it(found->second)) ::unlink(found->second.lock.c_str());
    close_published(found->second.fd, found->second.slot);
    h.by_folder.erase(found);
    return;
  }
  auto retired = h.retired.find(entry->tag);
  if (retired == h.retired.end() || --retired->second.count > 0) return;
  close_published(retired->second.fd, retired->second.slot);
  h.retired.erase(retired);
}

std::expected<OwnerHold, error::Error> hold(const std::filesystem::path& folder) {
  using Made = std::unique_ptr<OwnerHold::Entry, OwnerHold::LetGo>;
  std::string key = key_of(folder);
  Holds& h = holds();
  std::lock_guard lock(h.mutex);
  if (auto found = h.by_folder.find(key); found != h.by_folder.end()) {
    if (names_it(found->second)) {
      ++found->second.count;
      return OwnerHold(Made(new OwnerHold::Entry{std::move(key), found->second.tag}));
    }
    // Its lock file went: what it holds is told gone from now on, and what
    // comes is held under a new lock, whose tag no sweep saw gone.
    Held gone = std::move(found->second);
    h.by_folder.erase(found);
    std::string tag = gone.tag;
    h.retired.insert_or_assign(std::move(tag), std::move(gone));
  }
  // Made at the folder's absolute path, which a later change of the working
  // folder leaves as it is; a failure names the file as the caller would.
  const std::filesystem::path dir(key);
  const std::filesystem::path said = folder.empty() ? std::filesystem::path(".") : folder;
  error::Error failed = io_errno(EEXIST, said);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // The temporary's name tells nothing of the lock's: a watcher of the
    // folder learns the lock's name only once it is there.
    const std::string making_name = fmt::format("{}{}{}", kLockPrefix, hex16(), kMakingSuffix);
    const std::filesystem::path making = dir / making_name;
    // Readable by whoever the umask lets read the folder's files: another
    // member of a group sharing the folder tells a dead owner by it.
    const int fd = ::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      failed = io_errno(errno, said / making_name);
      if (errno == EEXIST) continue;
      return std::unexpected(std::move(failed));
    }
    std::atomic<int>* const slot = publish_fd(fd);
    if (slot == nullptr) {
      ::unlink(making.c_str());
      ::close(fd);
      return std::unexpected(io_errno(ENOMEM, said / making_name));
    }
    switch (lock_whole(fd)) {
      case Locking::Locked:
        break;
      case Locking::Contended:
        // A sweep locked it first: it removes the file.
        close_published(fd, slot);
        continue;
      case Locking::Refused:
        ::unlink(making.c_str());
        close_published(fd, slot);
        return OwnerHold(Made(new OwnerHold::Entry{std::move(key), {}}));
    }
    // A taken name (another's file there, which a sticky folder keeps from
    // being renamed over) draws another tag, within the attempts.
    int err = EEXIST;
    for (; attempt < kLockAttempts; ++attempt) {
      std::string tag = hex16();
      const std::filesystem::path final_path = dir / lock_name(tag);
      err = rename_no_replace(making, final_path);
      if (err == 0) {
        h.by_folder.emplace(key, Held{tag, final_path, fd, slot, 1});
        return OwnerHold(Made(new OwnerHold::Entry{std::move(key), std::move(tag)}));
      }
      failed = io_errno(err, said / final_path.filename());
      if (err != EEXIST && err != EPERM) break;
    }
    ::unlink(making.c_str());
    close_published(fd, slot);
    if (err != ENOENT) break;  // ENOENT: a sweep removed it before our lock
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
  // ".vantrel-owner.{16 hex}.tmp"
  if (name.size() == kLockPrefix.size() + kTagDigits + kMakingSuffix.size() && name.starts_with(kLockPrefix) &&
      name.ends_with(kMakingSuffix)) {
    return all_hex(name.substr(kLockPrefix.size(), kTagDigits));
  }
  // An earlier release's: ".vantrel-owner.{tag}.lock.{16 hex}.tmp"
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
