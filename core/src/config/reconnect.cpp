#include "config/reconnect.hpp"

namespace vantrel::config::reconnect {

std::string_view to_string(ReconnectAttemptClass c) noexcept {
  switch (c) {
    case ReconnectAttemptClass::Transient: return "Transient";
    case ReconnectAttemptClass::RateLimited: return "RateLimited";
    case ReconnectAttemptClass::ServerRestart: return "ServerRestart";
  }
  return "Transient";
}

std::string_view to_string(const ReconnectPolicy& policy) noexcept {
  switch (policy.value.index()) {
    case 1: return "manual";
    case 2: return "custom";
    default: return "auto";
  }
}

}  // namespace vantrel::config::reconnect
