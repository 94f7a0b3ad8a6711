#pragma once
// Turns one frame read from the streaming connection into at most one event.
// Runs on the I/O thread once per frame; the delta state and the contract map
// are that thread's alone. Never fails: every problem becomes a ParseError or
// UnknownFrame control event, an Unparseable marker, or no event at all.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "strave/clock.hpp"
#include "strave/contract_map.hpp"
#include "strave/delta.hpp"
#include "strave/events.hpp"
#include "strave/ring.hpp"
#include "zelko/types/enums.hpp"

namespace vantrel::strave::decode {


// How long after a STOP frame unknown contract ids go unreported: the server
// drops its assignments at the close while ticks may still be in flight.
inline constexpr std::chrono::seconds MARKET_CLOSE_QUIET{5};
// Rate of the sampled warnings: one per this many occurrences, process-wide.
inline constexpr std::uint64_t WARN_SAMPLE_EVERY = 1024;

// Decodes the frame (`code`, `payload`). Sets `authenticated` on METADATA and
// clears it on DISCONNECTED; sets `stop` on a DISCONNECTED whose reason ends
// the session for good. No value: the frame produces nothing (a binary ERROR
// frame, a tick row the server marked as skipped). `clock` stamps data events
// (wall clock) and times the quiet period after a market close (monotonic).
std::optional<events::StraveEventInternal> decode_frame(std::uint8_t code, std::span<const std::uint8_t> payload,
                                                        std::atomic<bool>& authenticated, ContractMap& contracts,
                                                        std::atomic<bool>& stop, delta::DeltaState& state,
                                                        const clock::Clock& clock = clock::system_clock());

// Tallies of the events decoded, by tick kind, added to the metrics at
// flush(): one metrics call per kind and run of frames instead of one (and
// its lock) per event. The I/O thread flushes before the events it staged
// become visible, so the totals never trail the events a consumer has seen
// by more than the frames of one socket read. One thread's alone.
class EventCounts {
 public:
  static constexpr std::size_t KINDS = 5;  // quote, trade, open interest, OHLCVC, market value
  void add(std::size_t kind) noexcept { ++pending_[kind]; }
  // Adds the tallies to the metrics and clears them.
  void flush() noexcept;
  std::uint64_t pending(std::size_t kind) const noexcept { return pending_[kind]; }

 private:
  std::array<std::uint64_t, KINDS> pending_{};
};

// decode_frame as the I/O thread runs it: a tick's event is made straight
// in its ring slot and staged there (on a full ring dropped and counted,
// as ring::stage_result does), and it is tallied in `counts` rather than
// counted at once. What else the frame yields (a control event, an
// Unparseable marker) comes back as from decode_frame; a tick that made an
// event gives no value. `readable_after` bytes past the payload may be
// loaded, never decoded (a buffer's slack: see fit::FitReader).
std::optional<events::StraveEventInternal> decode_frame_staged(std::uint8_t code, std::span<const std::uint8_t> payload,
                                                               std::atomic<bool>& authenticated,
                                                               ContractMap& contracts, std::atomic<bool>& stop,
                                                               delta::DeltaState& state, const clock::Clock& clock,
                                                               ring::StreamGuardedProducer& producer,
                                                               EventCounts& counts, std::size_t readable_after = 0);

// Forgets all baselines, the skip flag and every contract assignment: the
// server starts over after RECONNECTED, START, RESTART and STOP.
void reset_decoding_state(delta::DeltaState& state, ContractMap& contracts) noexcept;

// Disconnect reasons after which reconnecting cannot help (bad or
// unentitled credentials, another session of the account).
bool is_permanent(zelko::types::enums::RemoveReason reason) noexcept;

// The market (bid, ask) of a quote: the quote nudged by one raw price unit
// toward the side with the larger size. Inputs and outputs in raw units.
std::pair<std::int32_t, std::int32_t> calculate_market_value(std::int32_t bid, std::int32_t ask,
                                                             std::int32_t bid_size, std::int32_t ask_size) noexcept;

// The integer midpoint of two raw prices, without overflow.
std::int32_t market_midpoint(std::int32_t a, std::int32_t b) noexcept;

// The market price of an index in raw units: `raw` moved by a random k of
// ±1..±5 hundredths (never 0), floored at 1. No value for a price type above
// 19. Draws k from a per-thread generator.
std::optional<std::int32_t> gateway_index_market_value(std::int32_t raw, std::uint32_t price_type);

// The same computation with k given (one of -5..-1, 1..5).
std::optional<std::int32_t> gateway_index_market_value_with_step(std::int32_t raw, std::uint32_t price_type,
                                                                 std::int32_t k) noexcept;

// Counts one frame dropped for its price type and logs a sampled warning.
void warn_invalid_price_type(std::string_view kind, std::int32_t contract_id, std::int32_t price_type) noexcept;

// The process-wide counters behind the sampled warnings (never reset):
// data frames with an unknown contract id, frames stamped while the wall
// clock was before the epoch, frames dropped for their price type.
std::uint64_t miss_count() noexcept;
std::uint64_t fail_count() noexcept;
std::uint64_t invalid_count() noexcept;

// UTF-8 text of peer bytes, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace vantrel::strave::decode
