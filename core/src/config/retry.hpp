#pragma once
// Settings of the market-data request retry ladder.

#include <cstdint>

#include "util/duration.hpp"

namespace vantrel::config::retry {

struct RetryPolicy {
  util::Duration initial_delay = util::Duration::from_millis(250);  // delay before the first retry
  util::Duration max_delay = util::Duration{30, 0};                 // cap of every ladder step
  // Wall-clock envelope of one request's retries, from its first attempt;
  // zero leaves only the attempt budget.
  util::Duration max_elapsed = util::Duration{300, 0};
  std::uint32_t max_attempts = 20;  // total attempts including the first; 1 = no retry
  bool jitter = true;               // full jitter on every step

  // The backoff ladder (backoff::delay_for_attempt) of these settings: zero
  // for attempt 0. Thread-safe; draws from the calling thread's generator.
  util::Duration delay_for_attempt(std::uint32_t attempt) const noexcept;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

}  // namespace vantrel::config::retry
