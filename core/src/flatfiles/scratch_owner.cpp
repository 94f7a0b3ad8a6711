#include "flatfiles/scratch_owner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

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

struct Held {
  std::string tag;
  std::filesystem::path lock;
  int fd = -1;
  std::size_t count = 0;
};

// The holds of this process, by folder. Made anew in a forked child, whose
// inherited descriptors are left open (they hold no lock there).
struct Holds {
  std::mutex mutex;
  std::map<std::string, Held> by_folder;
};

Holds& holds() {
  static Holds* const made = [] {
    auto* h = new Holds();  // never destroyed: a hold may outlive static destruction
    util::fork::renew_in_child(*h);
    return h;
  }();
  return *made;
}

// A write lock on the whole file, without waiting: false when another
// process holds one.
bool lock_whole(int fd) noexcept {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &lock) == 0;
}

std::string key_of(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder.empty() ? "." : folder, ec);
  return (ec ? folder : absolute).lexically_normal().native();
}

bool held_here(std::string_view tag) {
  for (const auto& [_, held] : holds().by_folder) {
    if (held.tag == tag) return true;
  }
  return false;
}

}  // namespace

OwnerHold::OwnerHold(std::string key, std::string tag) noexcept
    : key_(std::move(key)), tag_(std::move(tag)), born_(util::fork::generation()) {}

OwnerHold::OwnerHold(OwnerHold&& other) noexcept
    : key_(std::move(other.key_)), tag_(std::exchange(other.tag_, {})), born_(other.born_) {}

OwnerHold& OwnerHold::operator=(OwnerHold&& other) noexcept {
  if (this != &other) {
    reset();
    key_ = std::move(other.key_);
    tag_ = std::exchange(other.tag_, {});
    born_ = other.born_;
  }
  return *this;
}

void OwnerHold::reset() noexcept {
  if (tag_.empty()) return;
  const std::string tag = std::exchange(tag_, {});
  // A child's inherited hold is its parent's, which it never held.
  if (util::fork::inherited(born_)) return;
  Holds& h = holds();
  std::lock_guard lock(h.mutex);
  auto found = h.by_folder.find(key_);
  if (found == h.by_folder.end() || found->second.tag != tag || --found->second.count > 0) return;
  // Removed before its lock goes: found under its name, it is still held.
  ::unlink(found->second.lock.c_str());
  ::close(found->second.fd);
  h.by_folder.erase(found);
}

std::expected<OwnerHold, error::Error> hold(const std::filesystem::path& folder) {
  std::string key = key_of(folder);
  Holds& h = holds();
  std::lock_guard lock(h.mutex);
  if (auto found = h.by_folder.find(key); found != h.by_folder.end()) {
    ++found->second.count;
    return OwnerHold(std::move(key), found->second.tag);
  }
  const std::filesystem::path dir(key);
  error::Error failed = io_errno(EEXIST, dir);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    std::string tag = hex16();
    const std::filesystem::path final_path = dir / lock_name(tag);
    const std::filesystem::path making = dir / fmt::format("{}.{}.tmp", lock_name(tag), hex16());
    const int fd = ::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      failed = io_errno(errno, making);
      if (errno == EEXIST) continue;
      return std::unexpected(std::move(failed));
    }
    // Lost to a sweep that took it first: it removes the file.
    if (!lock_whole(fd)) {
      ::close(fd);
      continue;
    }
    if (::rename(making.c_str(), final_path.c_str()) != 0) {
      const int err = errno;
      ::unlink(making.c_str());
      ::close(fd);
      failed = io_errno(err, final_path);
      if (err == ENOENT) continue;  // a sweep removed it before our lock
      return std::unexpected(std::move(failed));
    }
    h.by_folder.emplace(key, Held{tag, final_path, fd, 1});
    return OwnerHold(std::move(key), std::move(tag));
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

GoneOwner::GoneOwner(GoneOwner&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

GoneOwner::~GoneOwner() {
  if (fd_ >= 0) ::close(fd_);
}

bool GoneOwner::remove_lock() noexcept {
  if (fd_ < 0) return false;
  ::unlink(path_.c_str());
  ::close(std::exchange(fd_, -1));
  return true;
}

Owner check_owner(const std::filesystem::path& folder, std::string_view tag, GoneOwner& gone) {
  Holds& h = holds();
  std::lock_guard lock(h.mutex);
  if (held_here(tag)) return Owner::Live;
  const std::filesystem::path path = folder / lock_name(tag);
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Owner::Gone : Owner::Live;
  struct stat opened {};
  struct stat named {};
  // The lock taken must be the one under the name: a file renamed over it
  // meanwhile is another's.
  if (!lock_whole(fd) || ::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
    ::close(fd);
    return Owner::Live;
  }
  gone.path_ = path;
  gone.fd_ = fd;
  return Owner::Gone;
}

bool remove_if_half_made(const std::filesystem::path& path) noexcept {
  Holds& h = holds();
  std::lock_guard lock(h.mutex);
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool gone = lock_whole(fd);
  if (gone) ::unlink(path.c_str());
  ::close(fd);
  return gone;
}

}  // namespace vantrel::flatfiles::scratch
