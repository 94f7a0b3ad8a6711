#pragma once
// Scratch and temporary files of flat-file pulls: their names, made and
// told here only; the guard that removes one when dropped; their exclusive
// creation; and the sweep that clears what owners gone left.
//
// Every scratch name ends in one or more ".{id}.{kind}" (kind "raw" or
// "tmp"), where id is "{tag}-{16 hex}" and the tag that of its maker's hold
// on the folder (scratch_owner.hpp): a later process tells from it whether
// the maker is alive. An earlier release's id was 32 hex, without an owner,
// as is the id of a scratch made where the folder refuses locks; before
// that, a release named its day in TMPDIR "...-{32 hex}.raw" and its store's
// folders there "vantrel-store-{8 of [a-z0-9_]}". In TMPDIR, every release
// started its names "vantrel-" (kSharedPrefix).
//
// Guarantees:
// - Every scratch or temporary file is created with
//   O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and mode 0600; a name that exists
//   already (a clash, or someone's planted link) is never opened: a new
//   random name is drawn instead.
// - A scratch is created only under its maker's hold on its folder, kept
//   by its guard until the scratch is removed or renamed away.
// - A guard removes only a file this process created under its name: a
//   guard inherited through fork() removes nothing.
// - clear_dead removes only scratch of this naming whose owner is gone, and
//   the lock files of owners gone: a live owner's files and every other
//   file are kept, whatever a SIGKILL left; an earlier release's only where
//   the sweep says how old they must be. In a folder other programs share,
//   only names of the library's prefix are its scratch. An owner is told
//   only by a regular file under its lock's name and a write lock on it:
//   whatever else another user put there (a FIFO, a link, a folder, a read
//   lock) tells nothing, and no open of it waits. A lock file goes only
//   once what its owner left is gone.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "flatfiles/scratch_owner.hpp"
#include "util/fork.hpp"
#include "util/random_id.hpp"

namespace vantrel::flatfiles::scratch {

namespace detail {

// What a scratch object owns, in one: the path it made, the hold it made it
// under, and the process that made it. Unmaking it removes the path (a
// file, or a folder with what it holds) while armed, in the process that
// made it only, ignoring any failure (never created, already gone, not
// removable) without logging, then lets the hold go.
struct Made {
  std::filesystem::path path;
  OwnerHold hold;
  util::fork::Generation born = util::fork::generation();
  bool folder = false;
  bool armed = true;

  void remove_now() noexcept;
};
struct Unmake {
  void operator()(Made* made) const noexcept;
};

}  // namespace detail

// The owner of a scratch path and of the hold it was made under: destroying
// it while armed removes what is at the path, then lets the hold go. Its
// one member owns both, so that however it is moved (constructed,
// assigned, swapped) the hold moves with the path, and an assignment
// removes the scratch it held before. Inherited through fork(), it removes
// nothing: the scratch is its parent's. Movable, not copyable.
class ScratchGuard {
 public:
  enum class Kind { File, Folder };

  ScratchGuard() noexcept = default;
  ScratchGuard(std::filesystem::path path, OwnerHold hold, Kind kind = Kind::File)
      : made_(new detail::Made{std::move(path), std::move(hold), util::fork::generation(), kind == Kind::Folder}) {}

  // Its path (still told once it is disarmed or removed); empty for an
  // empty guard.
  const std::filesystem::path& path() const noexcept;
  bool armed() const noexcept { return made_ && made_->armed; }
  // The scratch stays where it is (renamed away from its scratch name, so
  // the hold goes too).
  void disarm() noexcept;
  // Removes the scratch now (when armed and made by this process), disarms
  // and lets the hold go.
  void remove_now() noexcept {
    if (made_) made_->remove_now();
  }

 private:
  std::unique_ptr<detail::Made, detail::Unmake> made_;
};

// A scratch folder: removed with what it holds when its guard goes.
using ScratchFolder = ScratchGuard;

// An open, exclusively created file: its descriptor (closed when destroyed)
// and the guard over its path. Moved only by construction, which takes the
// guard and with it the hold; never assigned.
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

// A fresh id of a scratch name made under `hold`: "{tag}-{16 hex}"; 32 hex
// under a hold without an owner.
std::string fresh_id(const OwnerHold& hold);
inline constexpr std::size_t kIdDigits = 2 * kTagDigits + 1;

// The folder a name is in ("." for a bare name).
std::filesystem::path folder_of(const std::filesystem::path& path);

// Takes this process's hold on `folder` (a failure to take it names the
// lock file it could not make), then calls `create(path, hold)`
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
  if (!held) return std::unexpected(std::move(held.error()));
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

// What a sweep of a folder takes besides the scratch of owners gone.
struct Sweep {
  // Only the scratch made beside the file of this name (with the lock
  // files of owners gone that nothing is left of, and half-made ones).
  std::optional<std::string> beside;
  // An earlier release's scratch not written for this long goes too (it
  // has no owner to tell); kept for good when unset.
  std::optional<std::chrono::seconds> earlier_release_after;
  // Whether scratch whose owner cannot be told (its lock file unreadable
  // here) goes too: only for a process that knows no other may write there.
  bool untold_is_gone = false;
  // Whether the folder is one other programs share (TMPDIR): only names
  // that start with kSharedPrefix are the library's there, and every other
  // is kept, whatever its end.
  bool shared = false;
};

// The start of every name the library gives its scratch in a folder other
// programs share ("vantrel-flatfiles-...", "vantrel-store..."), in every
// release: an id at the end of a name ("{32 hex}", as a uuid4 or an MD5
// names another program's file) says nothing of who made it.
inline constexpr std::string_view kSharedPrefix = "vantrel-";

// How long an earlier release's scratch in TMPDIR is kept: a run of that
// release wrote its day within a day.
inline constexpr std::chrono::seconds kEarlierReleaseAge{24 * 60 * 60};

// Clears in `folder` what owners gone left: every scratch (file or folder)
// of this naming whose owner is gone, their lock files and half-made lock
// files, and what `sweep` adds. Keeps everything else. Blocking; failures
// (a folder that cannot be read, a file that cannot be removed) leave what
// they meet. Returns what it removed.
std::vector<std::filesystem::path> clear_dead(const std::filesystem::path& folder, const Sweep& sweep = {});

// A new folder "{base}.{id}.tmp" in `parent`, once the scratch that owners
// gone left in `parent` is cleared as `sweep` says; its mode is what the
// umask leaves of 0777, as its lock's is of 0666, so that whoever may tell
// its owner gone may clear it. Blocking. An I/O error on failure; a base
// without kSharedPrefix in a shared folder is a programming error (an
// internal one), as no sweep would ever take what it left.
std::expected<ScratchFolder, error::Error> make_folder(const std::filesystem::path& parent, std::string_view base,
                                                       const Sweep& sweep = {});

}  // namespace vantrel::flatfiles::scratch
