#include "flatfiles/staged_output.hpp"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

#include "flatfiles/decode.hpp"
#include "flatfiles/io_errno.hpp"

namespace vantrel::flatfiles::staged_output {

using error::Error;

std::expected<StagedOutput, Error> StagedOutput::create(const std::filesystem::path& dest) {
  StagedOutput out;
  out.dest_ = dest;
  auto created = scratch::create_unclaimed(
      scratch::folder_of(dest), [&dest](const std::string& id) { return decode::temp_output_path(dest, id); },
      [&out](std::filesystem::path temp, scratch::OwnerHold& hold) -> std::expected<void, Error> {
        auto file = writer::detail::OutputFile::create(temp);
        if (!file) return std::unexpected(std::move(file.error()));
        out.file_.emplace(std::move(*file));
        out.guard_ = scratch::ScratchGuard(std::move(temp), std::move(hold));
        return {};
      });
  if (!created) return std::unexpected(said_of_output(std::move(created.error()), dest));
  return out;
}

std::expected<void, Error> StagedOutput::write(std::span<const std::uint8_t> bytes) {
  if (!file_) return std::unexpected(io_errno(EBADF, dest_));
  auto r = file_->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!r) return std::unexpected(said_of_output(Error(Error::Io{std::move(r.error())}), dest_));
  written_ += bytes.size();
  return {};
}

std::expected<void, Error> StagedOutput::commit() {
  if (!file_) return std::unexpected(io_errno(EBADF, dest_));
  auto finished = file_->finish();
  file_.reset();
  if (!finished) {
    guard_.remove_now();
    return std::unexpected(said_of_output(std::move(finished.error()), dest_));
  }
  if (::rename(guard_.path().c_str(), dest_.c_str()) != 0) {
    const int err = errno;
    guard_.remove_now();
    return std::unexpected(io_errno(err, dest_));
  }
  guard_.disarm();
  return {};
}

void StagedOutput::discard() noexcept {
  file_.reset();
  guard_.remove_now();
}

}  // namespace vantrel::flatfiles::staged_output
