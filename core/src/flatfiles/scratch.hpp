#pragma once
// Scratch and temporary files of flat-file pulls: their names, made and
// told here only; the guard that removes one when dropped; their exclusive
// creation; and the sweep that clears what owners gone left.
//
// Every scratch name ends in one or more ".{id}.{kind}" (kind "raw" or
// "tmp"), where id is "{tag}-{16 hex}" and the tag that of its maker's hold
// on the folder (scratch_owner.hpp): a later process tells from it whether
// the maker is alive. An earlier release's id was 32 hex, without an owner.
//
// Guarantees:
// - Every scratch or temporary file is created with
//   O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and mode 0600; a name that exists
//   already (a clash, or someone's planted link) is never opened: a new
//   random name is drawn instead.
// - A scratch is created only under its maker's hold on its folder, kept
//   by its guard until the scratch is removed or renamed away.
// - A guard removes only a file this process created under its name.
// - clear_dead removes only scratch of this naming whose owner is gone, and
//   the lock files of owners gone: a live owner's files, an earlier
//   release's and every other file are kept, whatever a SIGKILL left.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "flatfiles/scratch_owner.hpp"
#include "util/random_id.hpp"

namespace vantrel::flatfiles::scratch {

// The owner of a file path: destroying it while armed removes the file at
// that path, ignoring any failure (never created, already gone, not
// removable), without logging, then lets its hold on the folder go.
// Movable, not copyable.
class ScratchGuard {
 public:
  ScratchGuard() noexcept = default;
  ScratchGuard(std::filesystem::path path, OwnerHold hold) noexcept
      : path_(std::move(path)), armed_(true), hold_(std::move(hold)) {}
  ScratchGuard(ScratchGuard&& other) noexcept
      : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)), hold_(std::move(other.hold_)) {}
  ScratchGuard& operator=(ScratchGuard&& other) noexcept;
  ScratchGuard(const ScratchGuard&) = delete;
  ScratchGuard& operator=(const ScratchGuard&) = delete;
  ~ScratchGuard() { remove_now(); }

  const std::filesystem::path& path() const noexcept { return path_; }
  bool armed() const noexcept { return armed_; }
  // The file stays where it is (renamed away from its scratch name, so the
  // hold goes too).
  void disarm() noexcept {
    armed_ = false;
    hold_.reset();
  }
  // Removes the file now (when armed) and disarms.
  void remove_now() noexcept;

 private:
  std::filesystem::path path_;
  bool armed_ = false;
  OwnerHold hold_;
};

// An open, exclusively created file: its descriptor (closed when destroyed)
// and the guard over its path.
struct CreatedFile {
  int fd = -1;
  ScratchGuard guard;

  CreatedFile() noexcept = default;
  CreatedFile(int f, ScratchGuard g) noexcept : fd(f), guard(std::move(g)) {}
  CreatedFile(CreatedFile&& other) noexcept : fd(std::exchange(other.fd, -1)), guard(std::move(other.guard)) {}
  CreatedFile& operator=(CreatedFile&&) = delete;
  CreatedFile(const CreatedFile&) = delete;
  ~CreatedFile();
  // Closes the descriptor now; the guard stays as it is.
  void close() noexcept;
};

// The longest file name the file systems we write to take, in bytes.
inline constexpr std::size_t kNameMax = 255;

// The path of a file of ours beside `dest`: dest's file name, then `tail`
// (such as ".{id}.tmp"). Where that is longer than a file name may be, the
// start of dest's name (cut between characters) and a short hash of the
// whole name take its place, so that every name the file system takes for
// `dest` has temporaries it takes too, distinct from another name's.
std::filesystem::path name_beside(const std::filesystem::path& dest, std::string_view tail);

// Attempts at a fresh name before giving up (each draw is 64 random bits
// beside the owner's tag: repeated clashes mean someone is creating these
// names on purpose).
inline constexpr int kNameAttempts = 8;

// Whether `error` says that a name is taken already: a clash, which draws a
// new name.
bool name_taken(const error::Error& error) noexcept;

// A fresh id of a scratch name made under `hold`: "{tag}-{16 hex}".
std::string fresh_id(const OwnerHold& hold);
inline constexpr std::size_t kIdDigits = 2 * kTagDigits + 1;

// A failure to take the hold a scratch is made under, said of the scratch
// (a name of it): the caller asked for that file, not the lock.
error::Error said_of_scratch(error::Error error, const std::filesystem::path& name);

// The folder a name is in ("." for a bare name).
std::filesystem::path folder_of(const std::filesystem::path& path);

// Takes this process's hold on `folder`, then calls `create(path, hold)`
// (an std::expected of error::Error) on the name `name_for` gives for a
// fresh_id, and again on a new name while a call fails because its name is
// taken, at most kNameAttempts calls in all; returns the last call's result.
// A call that creates its file moves the hold into the file's guard. Every
// exclusive creation of the pulls' files draws its names so; every name
// `name_for` gives must be in `folder`.
template <class Create>
auto create_unclaimed(const std::filesystem::path& folder,
                      const std::function<std::filesystem::path(const std::string& id)>& name_for, Create&& create)
    -> decltype(create(std::filesystem::path{}, std::declval<OwnerHold&>())) {
  auto held = hold(folder);
  if (!held) return std::unexpected(said_of_scratch(std::move(held.error()), name_for(std::string(kIdDigits, '0'))));
  OwnerHold owner = std::move(*held);
  for (int attempt = 1;; ++attempt) {
    auto created = create(name_for(fresh_id(owner)), owner);
    if (created || attempt >= kNameAttempts || !name_taken(created.error())) return created;
  }
}

// Creates a new file exclusively with mode 0600 under the name `name_for`
// gives for a fresh_id in `folder`, drawing a new one on a clash. Blocking.
// An I/O error with the operating system's text on any other failure.
std::expected<CreatedFile, error::Error> create_exclusive(
    const std::filesystem::path& folder, const std::function<std::filesystem::path(const std::string& id)>& name_for);

// What a name tells of a scratch: not one of ours, an earlier release's
// (no owner), or one of an owner's.
struct ScratchName {
  enum class Kind { NotScratch, Unowned, Owned };
  Kind kind = Kind::NotScratch;
  // The name it was made beside: its text before its first id.
  std::string_view beside;
  // The owner's tag (Owned: that of its last id, the file's own).
  std::string_view tag;
};
ScratchName parse_name(std::string_view name) noexcept;

// Whether a scratch named beside `base` (ScratchName::beside) is one of
// the names made beside the file named `file`: `file` itself with ids
// after it, or its start cut, as name_beside cuts a name too long.
bool made_beside(std::string_view base, std::string_view file) noexcept;

// Clears in `folder` what owners gone left: every scratch (file or folder)
// of this naming whose owner is gone, and their lock files and half-made
// lock files; only the scratch made beside the file named `beside` when
// given (and an owner's lock once nothing of it is left). Keeps everything
// else. Blocking; failures (a folder that cannot be read, a file that
// cannot be removed) leave what they meet. Returns what it removed.
std::vector<std::filesystem::path> clear_dead(const std::filesystem::path& folder,
                                              std::optional<std::string> beside = std::nullopt);

// A scratch folder: removed with what it holds when dropped, then its hold
// let go. Movable, not copyable.
class ScratchFolder {
 public:
  ScratchFolder() noexcept = default;
  ScratchFolder(ScratchFolder&& other) noexcept
      : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)), hold_(std::move(other.hold_)) {}
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ScratchFolder(const ScratchFolder&) = delete;
  ~ScratchFolder() { remove_now(); }

  const std::filesystem::path& path() const noexcept { return path_; }
  // Removes the folder and what it holds now (once).
  void remove_now() noexcept;

 private:
  friend std::expected<ScratchFolder, error::Error> make_folder(const std::filesystem::path&, std::string_view);
  std::filesystem::path path_;
  bool armed_ = false;
  OwnerHold hold_;
};

// A new folder (mode 0700) "{base}.{id}.tmp" in `parent`, once the scratch
// that owners gone left in `parent` is cleared. Blocking. An I/O error on
// failure.
std::expected<ScratchFolder, error::Error> make_folder(const std::filesystem::path& parent, std::string_view base);

}  // namespace vantrel::flatfiles::scratch
