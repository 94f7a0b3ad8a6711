#pragma once

#include <filesystem>
#include <utility>

#include "error.hpp"

namespace vantrel::flatfiles {

// The failure of a file-system call on `path`, from its errno.
inline error::Error io_errno(int err, const std::filesystem::path& path) {
  return error::Error::Io{error::IoError::from_errno(err).for_path(path.native())};
}

// A failure met on one of the files kept beside `output` (a temporary or
// scratch file in its folder) said of `output` itself, the name the caller
// knows; any other error as it is.
inline error::Error said_of_output(error::Error error, const std::filesystem::path& output) {
  const auto* io = error.get_if<error::Error::Io>();
  if (io == nullptr || !io->error.on_local_file()) return error;
  const std::filesystem::path met(io->error.path);
  // A bare name's folder is ".", however a path names it.
  const auto folder = [](const std::filesystem::path& path) {
    return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  };
  if (met == output || folder(met) != folder(output)) return error;
  error::IoError said = io->error;
  return error::Error::Io{std::move(said).said_of(output.native())};
}

}  // namespace vantrel::flatfiles
