#include "config/flatfiles.hpp"

#include "backoff.hpp"

namespace vantrel::config::flatfiles {

util::Duration FlatFilesConfig::delay_for_attempt(std::uint32_t attempt) const noexcept {
  return backoff::delay_for_attempt(initial_backoff, max_backoff, jitter, attempt);
}

}  // namespace vantrel::config::flatfiles
