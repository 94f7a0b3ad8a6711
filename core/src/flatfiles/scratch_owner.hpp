#pragma once
// The owner of scratch files in a folder: this process's hold on that
// folder, which a later process tells alive or gone by a lock.
//
// A hold is a lock file in the folder itself, ".vantrel-owner.{tag}.lock"
// (so a process of another host sharing the folder is seen too), locked
// with a POSIX record lock for as long as the hold is taken. The tag (16
// hex) is drawn anew each time this process takes a hold on a folder where
// it had none, and it is in the name of every scratch file made under it.
//
// Guarantees:
// - The lock file is created under a temporary name, locked, then renamed
//   to its name: whoever finds it under its name finds it locked. Every
//   scratch file is created after its hold is taken and removed (or renamed
//   away from its scratch name) before the hold is let go.
// - Holds are counted per folder: the lock file is removed, and its
//   descriptor closed, once the process's last hold on the folder goes.
// - A tag is never taken again: a hold let go and taken anew has a new
//   one, so a sweep that saw the old one gone can never take the new one's
//   files for it.
// - A record lock is not inherited by fork(): a forked child holds none of
//   its parent's holds and draws its own tags (util::fork renews the table
//   of holds in it), so the parent's death shows while the child lives.
// - Every check of another tag's lock, and every hold taken or let go, is
//   made under one lock of this process: a record lock is the process's,
//   so a check of its own lock would take it, and the close ending that
//   check would let it go.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vantrel::flatfiles::scratch {

// The hex digits of a tag, and of the draw that follows it in a name.
inline constexpr std::size_t kTagDigits = 16;

// This process's hold on a folder. Movable, not copyable; destroying it
// (or reset()) lets it go. An empty hold holds nothing.
class OwnerHold {
 public:
  OwnerHold() noexcept = default;
  OwnerHold(OwnerHold&& other) noexcept;
  OwnerHold& operator=(OwnerHold&& other) noexcept;
  OwnerHold(const OwnerHold&) = delete;
  OwnerHold& operator=(const OwnerHold&) = delete;
  ~OwnerHold() { reset(); }

  explicit operator bool() const noexcept { return !tag_.empty(); }
  const std::string& tag() const noexcept { return tag_; }
  void reset() noexcept;

 private:
  friend std::expected<OwnerHold, error::Error> hold(const std::filesystem::path& folder);
  OwnerHold(std::string key, std::string tag) noexcept;
  std::string key_;
  std::string tag_;
  unsigned long long born_ = 0;
};

// Takes this process's hold on `folder` (which must exist): the one it has
// there already, else a new one. Blocking. An I/O error naming the lock
// file's path when the folder refuses it.
std::expected<OwnerHold, error::Error> hold(const std::filesystem::path& folder);

// The name of the lock file of `tag`.
std::string lock_name(std::string_view tag);
// The tag of a lock file's name, or empty for a name that is not one.
std::string_view tag_of_lock(std::string_view name) noexcept;
// Whether `name` is a lock file being made (its temporary name).
bool is_lock_being_made(std::string_view name) noexcept;

// What a check of a tag's lock in a folder tells.
enum class Owner {
  Live,     // held, by this process or another, or not to be told (kept)
  Gone,     // its lock file is missing, or its lock was taken by the check
};

// The lock of a gone owner, taken by the check that found it gone and held
// while what it owned is removed; remove_lock() then removes its file.
class GoneOwner {
 public:
  GoneOwner() noexcept = default;
  GoneOwner(GoneOwner&& other) noexcept;
  GoneOwner& operator=(GoneOwner&&) = delete;
  GoneOwner(const GoneOwner&) = delete;
  ~GoneOwner();
  // Removes the lock file (when there was one), then lets the lock go;
  // whether there was one.
  bool remove_lock() noexcept;

 private:
  friend Owner check_owner(const std::filesystem::path& folder, std::string_view tag, GoneOwner& gone);
  std::filesystem::path path_;
  int fd_ = -1;
};

// Tells whether the owner `tag` of scratch files in `folder` is gone; when
// it is, `gone` holds its lock (if its file was there). A tag this process
// holds is Live; a lock file that cannot be opened or checked is Live.
Owner check_owner(const std::filesystem::path& folder, std::string_view tag, GoneOwner& gone);

// Whether a half-made lock file at `path` is gone (its maker died before
// its rename): its lock could be taken. It is removed then.
bool remove_if_half_made(const std::filesystem::path& path) noexcept;

}  // namespace vantrel::flatfiles::scratch
