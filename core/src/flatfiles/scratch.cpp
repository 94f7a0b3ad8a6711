#include "flatfiles/scratch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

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
  if (!armed_) return;
  armed_ = false;
  ::unlink(path_.c_str());  // a failure leaves nothing else to do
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

std::expected<CreatedFile, error::Error> create_exclusive(
    const std::function<std::filesystem::path(const std::string& id)>& name_for) {
  return create_unclaimed(name_for, [](std::filesystem::path path) -> std::expected<CreatedFile, error::Error> {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      return std::unexpected(error::Error(error::Error::Io{error::IoError::from_errno(errno).for_path(path.native())}));
    }
    return CreatedFile(fd, ScratchGuard(std::move(path)));
  });
}

}  // namespace vantrel::flatfiles::scratch
