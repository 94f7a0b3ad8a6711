#include "flatfiles/staged_output.hpp"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

#include "flatfiles/decode.hpp"
#include "flatfiles/io_errno.hpp"
#include "util/random_id.hpp"

namespace vantrel::flatfiles::staged_output {

using error::Error;

std::expected<StagedOutput, Error> StagedOutput::create(const std::filesystem::path& dest) {
  StagedOutput out;
  out.dest_ = dest;
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temp = decode::temp_output_path(dest, util::random_id::random_id_hex());
    auto created = writer::detail::OutputFile::create(temp);
    if (created) {
      out.file_.emplace(std::move(*created));
      out.guard_ = scratch::ScratchGuard(std::move(temp));
      return out;
    }
    const auto* io = created.error().get_if<Error::Io>();
    const bool clash = io != nullptr && io->error.kind == error::IoErrorKind::AlreadyExists;
    if (!clash || attempt + 1 >= scratch::kNameAttempts) {
      return std::unexpected(said_of_output(std::move(created.error()), dest));
    }
  }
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
