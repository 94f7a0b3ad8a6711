#pragma once
// Scratch and temporary files of flat-file pulls: the owner that removes
// one when dropped, and their exclusive creation.
//
// Guarantees:
// - Every scratch or temporary file is created with
//   O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and mode 0600; a name that exists
//   already (a clash, or someone's planted link) is never opened: a new
//   random name is drawn instead.
// - A guard removes only a file this process created under its name.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "util/random_id.hpp"

namespace vantrel::flatfiles::scratch {

// The owner of a file path: destroying it while armed removes the file at
// that path, ignoring any failure (never created, already gone, not
// removable), without logging. Movable, not copyable.
class ScratchGuard {
 public:
  ScratchGuard() noexcept = default;
  explicit ScratchGuard(std::filesystem::path path) noexcept : path_(std::move(path)), armed_(true) {}
  ScratchGuard(ScratchGuard&& other) noexcept
      : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}
  ScratchGuard& operator=(ScratchGuard&& other) noexcept;
  ScratchGuard(const ScratchGuard&) = delete;
  ScratchGuard& operator=(const ScratchGuard&) = delete;
  ~ScratchGuard() { remove_now(); }

  const std::filesystem::path& path() const noexcept { return path_; }
  bool armed() const noexcept { return armed_; }
  // The file stays where it is.
  void disarm() noexcept { armed_ = false; }
  // Removes the file now (when armed) and disarms.
  void remove_now() noexcept;

 private:
  std::filesystem::path path_;
  bool armed_ = false;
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

// Attempts at a fresh name before giving up (each draw is 128 random bits:
// repeated clashes mean someone is creating these names on purpose).
inline constexpr int kNameAttempts = 8;

// Whether `error` says that a name is taken already: a clash, which draws a
// new name.
bool name_taken(const error::Error& error) noexcept;

// Calls `create` (an std::expected of error::Error) on the name `name_for`
// gives for a fresh random_id_hex, and again on a new name while a call
// fails because its name is taken, at most kNameAttempts calls in all;
// returns the last call's result. Every exclusive creation of the pulls'
// files draws its names so.
template <class Create>
auto create_unclaimed(const std::function<std::filesystem::path(const std::string& id)>& name_for, Create&& create)
    -> decltype(create(std::filesystem::path{})) {
  for (int attempt = 1;; ++attempt) {
    auto created = create(name_for(util::random_id::random_id_hex()));
    if (created || attempt >= kNameAttempts || !name_taken(created.error())) return created;
  }
}

// Creates a new file exclusively with mode 0600 under the name `name_for`
// gives for a fresh random_id_hex, drawing a new one on a clash. Blocking.
// An I/O error with the operating system's text on any other failure.
std::expected<CreatedFile, error::Error> create_exclusive(
    const std::function<std::filesystem::path(const std::string& id)>& name_for);

}  // namespace vantrel::flatfiles::scratch
