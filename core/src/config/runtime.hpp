#pragma once
// Settings of the process-wide asynchronous runtime.

#include <cstddef>
#include <expected>
#include <optional>

#include "error.hpp"

namespace vantrel::runtime {
class Runtime;
}

namespace vantrel::config::runtime {

struct RuntimeConfig {
  // Worker threads of the runtime; absent leaves the runtime's default.
  std::optional<std::size_t> worker_threads;

  // The worker count this configuration asks for: max(n, 1) for a stored n
  // (0 gives one worker), nullopt when absent.
  std::optional<std::size_t> worker_count() const noexcept;

  // The process-wide runtime, created with worker_count() when it does not
  // exist yet. Only the first configuration to reach it fixes its workers;
  // later calls return the same runtime. A failure to start its threads is
  // returned as an error.
  std::expected<vantrel::runtime::Runtime*, error::Error> build_runtime() const;

  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};

}  // namespace vantrel::config::runtime
