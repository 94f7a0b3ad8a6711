#pragma once
// Settings of flat-file downloads.

#include <cstdint>

#include "util/duration.hpp"

namespace vantrel::config::flatfiles {

struct FlatFilesConfig {
  util::Duration initial_backoff = util::Duration{1, 0};  // non-zero when max_attempts > 1
  util::Duration max_backoff = util::Duration{30, 0};     // at least initial_backoff
  std::uint64_t connect_timeout_secs = 10;                // 1..300: connect, TLS and login of one host attempt
  std::uint64_t read_timeout_secs = 60;                   // 1..3600: wait for the next response frame
  std::uint32_t max_attempts = 10;                        // 1..100, including the first
  bool jitter = true;                                     // full jitter on the backoff

  // The backoff ladder of initial_backoff, max_backoff and jitter; equal to
  // RetryPolicy::delay_for_attempt for the same three values.
  util::Duration delay_for_attempt(std::uint32_t attempt) const noexcept;

  friend bool operator==(const FlatFilesConfig&, const FlatFilesConfig&) = default;
};

}  // namespace vantrel::config::flatfiles
