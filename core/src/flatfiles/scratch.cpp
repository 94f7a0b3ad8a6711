#include "flatfiles/scratch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <set>

#include "flatfiles/io_errno.hpp"
#include "util/random_id.hpp"

namespace vantrel::flatfiles::scratch {

namespace {

// What a removal of a scratch's name came to: removed; gone already; not
// the library's (neither a regular file nor a folder: no scratch is a
// FIFO, a link or a device), kept; or still there, in whole or in part.
enum class Removal { Removed, Absent, NotOurs, Left };

Removal absent_or_left(const std::filesystem::path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT ? Removal::Absent : Removal::Left;
}

// Removes a file, or a folder with what it holds, without following a link.
Removal remove_entry(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return absent_or_left(path);
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    if (std::filesystem::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec) return Removal::Removed;
    return absent_or_left(path);
  }
  if (!S_ISREG(st.st_mode)) return Removal::NotOurs;
  return ::unlink(path.c_str()) == 0 ? Removal::Removed : absent_or_left(path);
}

bool regular_file(const std::filesystem::path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const std::filesystem::path& no_path() {
  static const std::filesystem::path* const empty = new std::filesystem::path();
  return *empty;
}

}  // namespace

void detail::Made::remove_now() noexcept {
  // A failure leaves nothing else to do; a forked child's scratch is its
  // parent's, which may be writing it.
  if (std::exchange(armed, false) && !util::fork::inherited(born)) {
    if (folder) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    } else {
      ::unlink(path.c_str());  // never a folder put at its name since
    }
  }
  hold.reset();
}

void detail::Unmake::operator()(Made* made) const noexcept {
  made->remove_now();
  delete made;
}

const std::filesystem::path& ScratchGuard::path() const noexcept { return made_ ? made_->path : no_path(); }

void ScratchGuard::disarm() noexcept {
  if (!made_) return;
  made_->armed = false;
  made_->hold.reset();
}

CreatedFile::~CreatedFile() { close(); }

void CreatedFile::close() noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::filesystem::path name_beside(const std::filesystem::path& dest, std::string_view tail) {
  const std::string name = dest.filename().native();
  std::filesystem::path out = dest;
  if (name.size() + tail.size() <= kNameMax) {
    out += tail;
    return out;
  }
  // FNV-1a: stable across runs and builds, which a name left behind by a
  // killed process may be compared with.
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  const std::string mark = fmt::format(".{:016x}", hash);
  std::size_t keep = kNameMax > tail.size() + mark.size() ? kNameMax - tail.size() - mark.size() : 0;
  keep = std::min(keep, name.size());
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;  // not inside a character
  out.replace_filename(name.substr(0, keep) + mark + std::string(tail));
  return out;
}

bool name_taken(const error::Error& error) noexcept {
  const auto* io = error.get_if<error::Error::Io>();
  return io != nullptr && io->error.kind == error::IoErrorKind::AlreadyExists;
}

std::string fresh_id(const OwnerHold& hold) {
  if (hold.tag().empty()) return util::random_id::random_id_hex();
  return hold.tag() + "-" + util::random_id::random_id_hex().substr(0, kTagDigits);
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

std::expected<CreatedFile, error::Error> create_exclusive(
    const std::filesystem::path& folder, const std::function<std::filesystem::path(const std::string& id)>& name_for) {
  return create_unclaimed(folder, name_for,
                          [](std::filesystem::path path, OwnerHold& hold) -> std::expected<CreatedFile, error::Error> {
                            const int fd =
                                ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                            if (fd < 0) return std::unexpected(io_errno(errno, path));
                            return CreatedFile(fd, ScratchGuard(std::move(path), std::move(hold)));
                          });
}

namespace {

bool hex_digits(std::string_view text) noexcept {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return !text.empty();
}

// The id of a ".{id}.{kind}" at the end of `name`: {tag}-{16 hex} (Owned),
// 32 hex (Unowned), else NotScratch; `size` is the length of the whole end.
struct Tail {
  ScratchName::Kind kind = ScratchName::Kind::NotScratch;
  std::string_view tag;
  std::size_t size = 0;
};

Tail tail_of(std::string_view name) noexcept {
  if (!(name.ends_with(".raw") || name.ends_with(".tmp"))) return {};
  const std::string_view rest = name.substr(0, name.size() - 4);
  const std::size_t owned = 1 + kTagDigits + 1 + kTagDigits;
  if (rest.size() > owned && rest[rest.size() - owned] == '.' && rest[rest.size() - kTagDigits - 1] == '-') {
    const std::string_view tag = rest.substr(rest.size() - owned + 1, kTagDigits);
    if (hex_digits(tag) && hex_digits(rest.substr(rest.size() - kTagDigits))) {
      return {ScratchName::Kind::Owned, tag, owned + 4};
    }
  }
  const std::size_t unowned = 1 + 2 * kTagDigits;
  if (rest.size() > unowned && rest[rest.size() - unowned] == '.' &&
      hex_digits(rest.substr(rest.size() - unowned + 1))) {
    return {ScratchName::Kind::Unowned, {}, unowned + 4};
  }
  return {};
}

// The names of TMPDIR's scratch of the releases before owners:
// "vantrel-flatfiles-...-{32 hex}.raw" and "vantrel-store-{8 of
// [a-z0-9_]}" (Python's mkdtemp).
ScratchName older_form(std::string_view name) noexcept {
  constexpr std::string_view kDay = "vantrel-flatfiles-";
  constexpr std::string_view kStore = "vantrel-store-";
  constexpr std::size_t kId = 1 + 2 * kTagDigits + 4;  // "-{32 hex}.raw"
  if (name.starts_with(kDay) && name.ends_with(".raw") && name.size() > kDay.size() + kId &&
      name[name.size() - kId] == '-' && hex_digits(name.substr(name.size() - kId + 1, 2 * kTagDigits))) {
    return {ScratchName::Kind::Unowned, name.substr(0, name.size() - kId), {}};
  }
  if (name.size() == kStore.size() + 8 && name.starts_with(kStore) &&
      std::all_of(name.begin() + kStore.size(), name.end(),
                  [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; })) {
    return {ScratchName::Kind::Unowned, kStore.substr(0, kStore.size() - 1), {}};
  }
  return {};
}

// The last time anything was written at `path`: a folder's own time or its
// newest entry's.
std::optional<std::filesystem::file_time_type> written_at(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  auto newest = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      const auto at = it->last_write_time(entry_ec);
      if (!entry_ec) newest = std::max(newest, at);
    }
  }
  return newest;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

ScratchName parse_name(std::string_view name) noexcept {
  ScratchName out;
  std::string_view rest = name;
  for (Tail tail = tail_of(rest); tail.kind != ScratchName::Kind::NotScratch; tail = tail_of(rest)) {
    if (out.kind == ScratchName::Kind::NotScratch) {
      out.kind = tail.kind;
      out.tag = tail.tag;
    }
    rest = rest.substr(0, rest.size() - tail.size);
  }
  if (out.kind != ScratchName::Kind::NotScratch) {
    out.beside = rest;
    return out;
  }
  return older_form(name);
}

bool made_beside(std::string_view base, std::string_view file) noexcept {
  if (base == file) return true;
  // An output without an extension: its scratch's extension is empty.
  if (base.size() == file.size() + 1 && base.starts_with(file) && base.back() == '.') return true;
  // A name cut short: "{start}.{16 hex}", the start being the file's (or a
  // longer name's of it, which starts with the file's).
  const std::size_t mark = 1 + kTagDigits;
  if (base.size() <= mark || base[base.size() - mark] != '.' || !hex_digits(base.substr(base.size() - kTagDigits))) {
    return false;
  }
  const std::string_view start = base.substr(0, base.size() - mark);
  return !start.empty() && (file.starts_with(start) || start.starts_with(file));
}

std::vector<std::filesystem::path> clear_dead(const std::filesystem::path& folder, const Sweep& sweep) {
  std::vector<std::filesystem::path> removed;
  const std::vector<std::string> names = names_in(folder);
  // By owner: the names to clear, and whether any of its others is left.
  std::map<std::string, std::vector<std::string>, std::less<>> owned;
  std::set<std::string, std::less<>> others;
  std::vector<std::string> earlier;
  for (const std::string& name : names) {
    // The lock files' names are the library's whatever the folder.
    if (const std::string_view tag = tag_of_lock(name); !tag.empty()) {
      // A lock without files left (its owner killed between its last
      // removal and the lock's, or while it made the lock) goes too.
      owned.try_emplace(std::string(tag));
      continue;
    }
    if (is_lock_being_made(name)) {
      if (remove_if_half_made(folder / name)) removed.push_back(folder / name);
      continue;
    }
    if (sweep.shared && !name.starts_with(kSharedPrefix)) continue;
    const ScratchName parsed = parse_name(name);
    if (parsed.kind == ScratchName::Kind::Unowned) {
      if (sweep.earlier_release_after && (!sweep.beside || made_beside(parsed.beside, *sweep.beside))) {
        earlier.push_back(name);
      }
      continue;
    }
    if (parsed.kind != ScratchName::Kind::Owned) continue;
    if (sweep.beside && !made_beside(parsed.beside, *sweep.beside)) {
      others.emplace(parsed.tag);
      continue;
    }
    owned[std::string(parsed.tag)].push_back(name);
  }
  for (const auto& [tag, files] : owned) {
    const Owner owner = check_owner(folder, tag);
    if (owner == Owner::Live || (owner == Owner::Untold && !sweep.untold_is_gone)) continue;
    bool left = others.contains(tag);
    for (const std::string& name : files) {
      const Removal removal = remove_entry(folder / name);
      if (removal == Removal::Removed) removed.push_back(folder / name);
      left = left || removal == Removal::Left;
    }
    // Its file goes last, and only once nothing of it is left (what this
    // sweep could not remove, what another may): a later sweep would tell
    // the rest's owner alive otherwise, or could not tell it at all. What is
    // not a lock file under its name stays, whoever put it there.
    const std::filesystem::path lock = folder / lock_name(tag);
    if (!left && regular_file(lock) && ::unlink(lock.c_str()) == 0) removed.push_back(lock);
  }
  if (sweep.earlier_release_after) {
    const auto before = std::filesystem::file_time_type::clock::now() - *sweep.earlier_release_after;
    for (const std::string& name : earlier) {
      const auto at = written_at(folder / name);
      if (at && *at < before && remove_entry(folder / name) == Removal::Removed) removed.push_back(folder / name);
    }
  }
  return removed;
}

std::expected<ScratchFolder, error::Error> make_folder(const std::filesystem::path& parent, std::string_view base,
                                                       const Sweep& sweep) {
  if (sweep.shared && !base.starts_with(kSharedPrefix)) {
    return std::unexpected(error::Error::config_internal(
        fmt::format("scratch: a folder's name in a shared folder must start with {}: {}", kSharedPrefix, base)));
  }
  (void)clear_dead(parent, sweep);
  return create_unclaimed(parent, [&](const std::string& id) { return parent / fmt::format("{}.{}.tmp", base, id); },
                          [](std::filesystem::path path, OwnerHold& hold) -> std::expected<ScratchFolder, error::Error> {
                            // The umask's, as the lock's: a group sharing
                            // the folder clears it once its owner is gone.
                            if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(io_errno(errno, path));
                            return ScratchFolder(std::move(path), std::move(hold), ScratchGuard::Kind::Folder);
                          });
}

}  // namespace vantrel::flatfiles::scratch
