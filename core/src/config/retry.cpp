#include "config/retry.hpp"

#include "backoff.hpp"

namespace vantrel::config::retry {

util::Duration RetryPolicy::delay_for_attempt(std::uint32_t attempt) const noexcept {
  return backoff::delay_for_attempt(initial_delay, max_delay, jitter, attempt);
}

}  // namespace vantrel::config::retry
