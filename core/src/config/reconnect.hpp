#pragma once
// Streaming reconnection settings.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "backoff.hpp"
#include "util/duration.hpp"
#include "zelko/types/enums.hpp"

namespace vantrel::config::reconnect {

// The class of one reconnect attempt; each class has its own budget and wait.
enum class ReconnectAttemptClass : std::uint8_t { Transient = 0, RateLimited = 1, ServerRestart = 2 };

// "Transient" / "RateLimited" / "ServerRestart".
std::string_view to_string(ReconnectAttemptClass c) noexcept;

// Budgets of the automatic policy.
struct ReconnectAttemptLimits {
  std::uint32_t max_attempts = 30;                 // Transient budget, 1..100000
  std::uint32_t max_rate_limited_attempts = 100;   // RateLimited budget, 1..100000
  std::uint32_t max_server_restart_attempts = 60;  // ServerRestart budget, 1..100000
  // Envelope of a run of consecutive Transient and ServerRestart reconnects;
  // zero disables it.
  util::Duration max_elapsed = util::Duration{300, 0};
  // Continuous data flow after which the attempt counters reset.
  util::Duration stable_window = util::Duration{60, 0};

  friend bool operator==(const ReconnectAttemptLimits&, const ReconnectAttemptLimits&) = default;
};

// Decides the next reconnect from the server's disconnect reason and the
// attempt number: a delay, or nullopt to stop reconnecting. Called on the
// streaming client's reconnect-decision thread, so it must be callable from
// any thread.
using ReconnectDecision =
    std::function<std::optional<util::Duration>(zelko::types::enums::RemoveReason reason, std::uint32_t attempt)>;

struct ReconnectPolicy {
  struct Auto {
    ReconnectAttemptLimits limits;
  };
  struct Manual {};
  // Shared (reference-counted) by every copy of the configuration.
  struct Custom {
    std::shared_ptr<const ReconnectDecision> decide;
  };
  // Variant order is the policy's value: Auto 0, Manual 1, Custom 2.
  std::variant<Auto, Manual, Custom> value = Auto{};

  static ReconnectPolicy automatic(ReconnectAttemptLimits limits = {}) { return {Auto{limits}}; }
  static ReconnectPolicy manual() { return {Manual{}}; }
  static ReconnectPolicy custom(ReconnectDecision decide) {
    return {Custom{std::make_shared<const ReconnectDecision>(std::move(decide))}};
  }

  bool is_auto() const noexcept { return std::holds_alternative<Auto>(value); }
  // The limits of an Auto policy, else nullptr.
  const ReconnectAttemptLimits* limits() const noexcept {
    const Auto* a = std::get_if<Auto>(&value);
    return a ? &a->limits : nullptr;
  }
};

// "auto" / "manual" / "custom".
std::string_view to_string(const ReconnectPolicy& policy) noexcept;

struct ReconnectConfig {
  ReconnectPolicy policy;                      // budgets validated only for Auto
  std::uint64_t wait_ms = 250;                 // 1..600000: first step of the Transient ladder
  std::uint64_t wait_max_ms = 30000;           // 1..600000 and >= wait_ms: cap of that ladder
  std::uint64_t wait_rate_limited_ms = 130000; // 1..3600000
  std::uint64_t wait_server_restart_ms = 5000; // 1..600000
  std::uint64_t replay_pace_ms = 5;            // 0..60000: pause between replay bursts, 0 = none
  std::uint32_t replay_burst_size = 50;        // >= 1: subscription frames per replay burst
  backoff::JitterMode jitter = backoff::JitterMode::Full;
};

}  // namespace vantrel::config::reconnect

namespace vantrel::config {
using reconnect::ReconnectAttemptClass;
using reconnect::ReconnectAttemptLimits;
using reconnect::ReconnectConfig;
using reconnect::ReconnectPolicy;
}  // namespace vantrel::config
