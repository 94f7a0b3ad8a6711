#pragma once
// The logging bridge: core log events become records of Python's `logging`.

#include <cstdint>

namespace vantrel_py::logging_bridge {

// Installs the bridge as the process-wide log subscriber; false when one was
// already installed (the host's, or an earlier import's), which stays.
bool install_logging_bridge() noexcept;

// How many events so far went past the level cache and took (or tried to
// take) the interpreter lock.
std::uint64_t lock_takers() noexcept;

}  // namespace vantrel_py::logging_bridge
