#pragma once

#include <filesystem>

#include "error.hpp"

namespace vantrel::flatfiles {

// The failure of a file-system call on `path`, from its errno.
inline error::Error io_errno(int err, const std::filesystem::path& path) {
  return error::Error::Io{error::IoError::from_errno(err).for_path(path.native())};
}

}  // namespace vantrel::flatfiles
