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

ScratchGuard& ScratchGuard::operator=(ScratchGuard&& other) noexcept {
  if (this != &other) {
    remove_now();
    path_ = std::move(other.path_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

void ScratchGuard::remove_now() noexcept {
  if (armed_) {
    armed_ = false;
    ::unlink(path_.c_str());  // a failure leaves nothing else to do
  }
  hold_.reset();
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
  return hold.tag() + "-" + util::random_id::random_id_hex().substr(0, kTagDigits);
}

error::Error said_of_scratch(error::Error error, const std::filesystem::path& name) {
  const auto* io = error.get_if<error::Error::Io>();
  if (io == nullptr || !io->error.on_local_file()) return error;
  error::IoError said = io->error;
  return error::Error::Io{std::move(said).said_of(name.native())};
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

// Removes a file, or a folder with what it holds, without following a link.
bool remove_entry(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    return std::filesystem::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec;
  }
  return ::unlink(path.c_str()) == 0;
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
  if (out.kind != ScratchName::Kind::NotScratch) out.beside = rest;
  return out;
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

std::vector<std::filesystem::path> clear_dead(const std::filesystem::path& folder, std::optional<std::string> beside) {
  std::vector<std::filesystem::path> removed;
  const std::vector<std::string> names = names_in(folder);
  // By owner: the names to clear, and whether any of its others is left.
  std::map<std::string, std::vector<std::string>, std::less<>> owned;
  std::set<std::string, std::less<>> others;
  std::set<std::string, std::less<>> locks;
  for (const std::string& name : names) {
    if (const std::string_view tag = tag_of_lock(name); !tag.empty()) {
      locks.emplace(tag);
      continue;
    }
    if (is_lock_being_made(name)) {
      if (!beside && remove_if_half_made(folder / name)) removed.push_back(folder / name);
      continue;
    }
    const ScratchName parsed = parse_name(name);
    if (parsed.kind != ScratchName::Kind::Owned) continue;
    if (beside && !made_beside(parsed.beside, *beside)) {
      others.emplace(parsed.tag);
      continue;
    }
    owned[std::string(parsed.tag)].push_back(name);
  }
  // A lock without files left (its owner killed between its last removal
  // and the lock's) goes too, when the whole folder is swept.
  if (!beside) {
    for (const std::string& tag : locks) owned.try_emplace(tag);
  }
  for (const auto& [tag, files] : owned) {
    GoneOwner gone;
    if (check_owner(folder, tag, gone) != Owner::Gone) continue;
    for (const std::string& name : files) {
      if (remove_entry(folder / name)) removed.push_back(folder / name);
    }
    if (!others.contains(tag) && gone.remove_lock()) removed.push_back(folder / lock_name(tag));
  }
  return removed;
}

void ScratchFolder::remove_now() noexcept {
  if (armed_) {
    armed_ = false;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // a failure leaves nothing else to do
  }
  hold_.reset();
}

std::expected<ScratchFolder, error::Error> make_folder(const std::filesystem::path& parent, std::string_view base) {
  (void)clear_dead(parent);
  ScratchFolder out;
  auto made = create_unclaimed(
      parent, [&](const std::string& id) { return parent / fmt::format("{}.{}.tmp", base, id); },
      [&out](std::filesystem::path path, OwnerHold& hold) -> std::expected<void, error::Error> {
        if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(io_errno(errno, path));
        out.path_ = std::move(path);
        out.armed_ = true;
        out.hold_ = std::move(hold);
        return {};
      });
  if (!made) return std::unexpected(std::move(made.error()));
  return out;
}

}  // namespace vantrel::flatfiles::scratch
