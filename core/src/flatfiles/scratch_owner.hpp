#pragma once
// The owner of scratch files in a folder: this process's hold on that
// folder, which a later process tells alive or gone by a lock.
//
// A hold is a lock file in the folder itself, ".vantrel-owner.{tag}.lock"
// (so a process of another host sharing the folder is seen too), locked
// with an open-file-description lock for as long as the hold is taken. The
// tag (16 hex) is drawn anew each time this process takes a hold on a
// folder where it had none, and it is in the name of every scratch file
// made under it.
//
// Guarantees:
// - The lock file is created under a temporary name, locked, then renamed
//   to its name: whoever finds it under its name finds it locked. The
//   temporary's name is a draw of its own, which tells nothing of the tag
//   (a watcher of a shared folder learns a lock's name once it is there),
//   and the rename replaces nothing: a name taken (another user's file,
//   which a sticky folder keeps) draws another tag. Every
//   scratch file is created after its hold is taken and removed (or renamed
//   away from its scratch name) before the hold is let go. A lock file
//   half made is removed on every way out of its making but one: a sweep
//   that removes it itself.
// - Holds are counted per folder: the lock file is removed, and its
//   descriptor closed, once the process's last hold on the folder goes. A
//   hold taken again where the lock file under its name is no longer its
//   own (a cleaner of old files removed it) makes a new one, with a new
//   tag; the old descriptor closes once the old one's last hold goes.
// - A tag is never taken again: a hold let go and taken anew has a new
//   one, so a sweep that saw the old one gone can never take the new one's
//   files for it.
// - The lock belongs to the lock file's one open description, not to the
//   process: no other descriptor's close ends it (a program that copies or
//   checksums the folder leaves it held), and a check from this process
//   sees it held as another process would. So a check needs no knowledge of
//   this process's holds, and takes no lock: it asks whether the file is
//   write-locked through a descriptor opened for reading, which anyone who
//   may read the folder can open (the lock file's mode follows the umask).
//   Only a write lock is an owner's: a read lock anyone who may read the
//   file can take. A check never waits on what is under a lock's name (it
//   opens without blocking) and tells nothing of what is not a regular
//   file there (a FIFO, a link, a folder another user put there).
// - A forked child holds none of its parent's holds: its inherited
//   descriptors of the lock files, however many, are closed inside fork(),
//   and the description stays the parent's alone (O_CLOEXEC keeps exec'd
//   programs from it too). No fork lands inside a hold's making or letting
//   go. The child draws its own tags (the table of holds is made anew in
//   it), and a hold it inherited lets nothing go. A child made without the
//   fork handlers (_Fork(), a fork or clone system call) lets nothing go
//   either; it closes its inherited descriptors at its first hold.
// - A folder whose file system refuses locks (an NFS without its lock
//   service: ENOLCK; EINVAL, EOPNOTSUPP, ENOSYS) gets a hold without an
//   owner: its scratch is named as an earlier release's, which no sweep
//   takes for a gone owner's, and no lock file is left there.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vantrel::flatfiles::scratch {

// The hex digits of a tag, and of the draw that follows it in a name.
inline constexpr std::size_t kTagDigits = 16;

// This process's hold on a folder. Movable (the hold moves with it, however
// it is moved), not copyable; destroying it (or reset()) lets it go. An
// empty hold holds nothing.
class OwnerHold {
 public:
  OwnerHold() noexcept = default;

  explicit operator bool() const noexcept { return entry_ != nullptr; }
  // Its tag; empty for a hold without an owner (the folder refuses locks)
  // and for an empty hold.
  const std::string& tag() const noexcept;
  void reset() noexcept { entry_.reset(); }

 private:
  struct Entry;
  struct LetGo {
    void operator()(Entry* entry) const noexcept;
  };
  friend std::expected<OwnerHold, error::Error> hold(const std::filesystem::path& folder);
  explicit OwnerHold(std::unique_ptr<Entry, LetGo> entry) noexcept : entry_(std::move(entry)) {}
  std::unique_ptr<Entry, LetGo> entry_;
};

// Takes this process's hold on `folder` (which must exist): the one it has
// there already, else a new one. Blocking. An I/O error naming the lock
// file's path when the folder refuses to have it made.
std::expected<OwnerHold, error::Error> hold(const std::filesystem::path& folder);

// The name of the lock file of `tag`.
std::string lock_name(std::string_view tag);
// The tag of a lock file's name, or empty for a name that is not one.
std::string_view tag_of_lock(std::string_view name) noexcept;
// Whether `name` is a lock file being made (its temporary name).
bool is_lock_being_made(std::string_view name) noexcept;

// What a check of a tag's lock in a folder tells.
enum class Owner {
  Live,     // its lock is held, by this process or another
  Gone,     // its lock file is missing, or no one holds its lock
  Untold,   // its lock file cannot be read by this process, is not a
            // regular file, or is not checked
};

// Tells whether the owner `tag` of scratch files in `folder` is gone.
// Takes no lock and changes nothing.
Owner check_owner(const std::filesystem::path& folder, std::string_view tag);

// Whether a half-made lock file at `path` is gone (its maker died before
// its rename): a regular file on which no one holds a write lock. It is
// removed then.
bool remove_if_half_made(const std::filesystem::path& path) noexcept;

}  // namespace vantrel::flatfiles::scratch
