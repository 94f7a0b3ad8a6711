#pragma once
// An output that a caller's own writer fills (Parquet's, in Python), kept
// to the rules of the core's outputs: written beside its final path under
// decode::temp_output_path, created exclusively with mode 0600 (a clash
// draws a new name), given the final mode (0666 less the umask) and renamed
// onto the final path only by commit(). Dropped before that, it removes its
// file and the final path is left as it was.
//
// Every failure is an I/O error naming the final path, the user's, not the
// temporary one. Blocking; one caller at a time. Movable, not copyable.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "error.hpp"
#include "flatfiles/scratch.hpp"
#include "flatfiles/writer.hpp"

namespace vantrel::flatfiles::staged_output {

class StagedOutput {
 public:
  // Creates the temporary file beside `dest` (its folder must exist).
  static std::expected<StagedOutput, error::Error> create(const std::filesystem::path& dest);

  const std::filesystem::path& dest() const noexcept { return dest_; }
  // The bytes written so far.
  std::uint64_t written() const noexcept { return written_; }
  // False once committed or discarded.
  bool open() const noexcept { return file_.has_value(); }

  // Appends `bytes`; fails once not open.
  std::expected<void, error::Error> write(std::span<const std::uint8_t> bytes);
  // Writes out what is buffered, sets the final mode and puts the file at
  // dest(). On a failure the file is removed.
  std::expected<void, error::Error> commit();
  // Removes the file now; later writes fail.
  void discard() noexcept;

 private:
  StagedOutput() = default;
  std::filesystem::path dest_;
  std::optional<writer::detail::OutputFile> file_;
  scratch::ScratchGuard guard_;
  std::uint64_t written_ = 0;
};

}  // namespace vantrel::flatfiles::staged_output
