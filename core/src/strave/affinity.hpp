#pragma once
// Pinning the streaming consumer thread to one CPU core. Pinning is a
// preference: every failure only logs, and the consumer runs unpinned.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantrel::strave::affinity {

enum class PinOutcome : std::uint8_t {
  NotRequested,  // no core configured
  Unavailable,   // the core is not among those the process may run on (or they cannot be listed)
  Pinned,
  Failed,  // the operating system refused
};

// The core ids the process may run on, ascending; none when the operating
// system cannot tell.
std::optional<std::vector<std::size_t>> available_cores() noexcept;

// Pins the calling thread to `core` when one is given: WARN "requested
// consumer core is not available; continuing unpinned" when it is not
// available, DEBUG "pinned streaming consumer thread to core" on success,
// WARN "failed to pin streaming consumer thread; continuing unpinned" on
// failure, each with the field `core`.
PinOutcome pin_consumer_thread(std::optional<std::size_t> core) noexcept;

// The two halves of pin_consumer_thread, for a caller that pins while it
// holds a lock and logs once it has let go.
PinOutcome pin_calling_thread(std::optional<std::size_t> core) noexcept;
void log_pin_outcome(std::size_t core, PinOutcome outcome) noexcept;

}  // namespace vantrel::strave::affinity
