#pragma once
// The logging bridge: core log events become records of Python's `logging`.

namespace vantrel_py::logging_bridge {

// Installs the bridge as the process-wide log subscriber; false when one was
// already installed (the host's, or an earlier import's), which stays.
bool install_logging_bridge() noexcept;

}  // namespace vantrel_py::logging_bridge
