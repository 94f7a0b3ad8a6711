#pragma once
// Whether and when the I/O thread reconnects after an involuntary
// disconnect, and the pacing of the subscription replay that follows.
//
// The decision is a pure function of the reconnect state, the reason, the
// instant, the settings and a random source, so its timing rules run on a
// fake clock. The attempt itself (connect, login, replay) belongs to the I/O
// loop; the custom policy's answer is fetched on a thread of its own by
// `ask_custom_policy`.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "config/reconnect.hpp"
#include "util/duration.hpp"
#include "zelko/types/enums.hpp"

namespace vantrel::strave::io_loop {

using Instant = std::chrono::steady_clock::time_point;
using zelko::types::enums::RemoveReason;
using config::ReconnectAttemptClass;

// The class of a reason, or nullopt for a permanent one (bad credentials,
// an account already connected, a free account, an unknown user), after
// which no policy reconnects.
std::optional<ReconnectAttemptClass> reason_class(RemoveReason reason) noexcept;
bool is_permanent(RemoveReason reason) noexcept;
// A login rejection that may come from a password the server misread.
bool suggests_url_encoding(RemoveReason reason) noexcept;
// The reason's wire name, for log fields.
std::string reason_name(RemoveReason reason);

// Kept by the I/O thread across reconnects of one session; only a stable
// window resets it.
struct ReconnectState {
  std::array<std::uint32_t, 3> attempts{};  // by ReconnectAttemptClass, saturating
  std::optional<Instant> envelope_start;
  std::optional<std::size_t> preferred_host;

  std::uint32_t& counter(ReconnectAttemptClass c) noexcept { return attempts[static_cast<std::size_t>(c)]; }
};

// What the decision sees of the session besides its state.
struct DecisionContext {
  Instant now;
  // When data started to flow on the last connection; unset when none came.
  std::optional<Instant> stable_since;
  // The connected server's place in the host list; unset when its address
  // is not on it (then a stable window leaves the preferred host alone).
  std::optional<std::size_t> current_host;
};

// A draw from [lo, hi] with both ends included; backoff::uniform_duration in
// the product.
using RandomDuration = std::function<util::Duration(util::Duration lo, util::Duration hi)>;
RandomDuration default_random() noexcept;

struct GiveUp {
  enum class Cause : std::uint8_t { Manual, Permanent, Budget, Envelope, CustomNone };
  Cause cause;
  RemoveReason reason;
  std::uint32_t attempts;  // what ReconnectsExhausted reports
  std::optional<ReconnectAttemptClass> attempt_class;  // Budget and Envelope only
};

// Reconnect after `delay`; `number` is the attempt's number in its class.
struct Attempt {
  std::uint32_t number;
  util::Duration delay;
};

// The custom policy must be asked, with this attempt number.
struct AskCustom {
  std::uint32_t number;
};

using Decision = std::variant<GiveUp, Attempt, AskCustom>;

// One decision on a disconnect with `reason` (the stop flag is the caller's
// to check first). Updates `state`: the stable-window reset, the envelope
// start, the class's counter. Logs nothing: see log_decision.
Decision decide_reconnect(ReconnectState& state, RemoveReason reason, const DecisionContext& ctx,
                          const config::ReconnectConfig& settings, const RandomDuration& random);

// The custom policy's answer to AskCustom{number}: an attempt with its delay
// (no budget or envelope applies), or a give-up with number - 1 attempts.
Decision custom_answer(RemoveReason reason, std::uint32_t number, std::optional<util::Duration> answer) noexcept;

// The log event a decision ends in, if any (give-ups only; an attempt logs
// when it starts).
void log_decision(const Decision& decision, const config::ReconnectConfig& settings) noexcept;

// Sleeps the calling thread; std::this_thread::sleep_for in the product.
using Sleep = std::function<void(std::chrono::nanoseconds)>;
Sleep default_sleep() noexcept;

// Sleeps `d` in slices of at most 100 ms, ending early once `stop` is set.
// Returns false when it was cut short by the stop flag.
bool sleep_unless_stopped(util::Duration d, const std::atomic<bool>& stop, const Sleep& sleep);

// Asks the custom policy on a thread named "vantrel-reconnect-decision"
// (the callable may block, e.g. on the Python interpreter) and waits for its
// answer in polls of 100 ms. A stop flag set meanwhile, a callable that
// throws, or a thread that ends without answering count as no answer. When no
// thread can be started the callable runs on the calling thread.
// The thread keeps its own share of the callable, so a session torn down
// while it runs does not pull the callable from under it.
std::optional<util::Duration> ask_custom_policy(std::shared_ptr<const config::reconnect::ReconnectDecision> decide,
                                                RemoveReason reason, std::uint32_t attempt,
                                                const std::atomic<bool>& stop);

// Paces the replay of subscriptions after a reconnect: a flush after every
// `burst` frames, then a pause of 0.8 to 1.2 times the pace (randomised
// whatever the jitter setting says).
class ReplayPacer {
 public:
  ReplayPacer(util::Duration pace, std::uint32_t burst, RandomDuration random = default_random(),
              Sleep sleep = default_sleep());

  // After each replayed frame. `flush` returns an std::expected-like value;
  // its error is returned as is.
  template <class Flush>
  auto frame_written(Flush&& flush, const std::atomic<bool>& stop) -> decltype(flush()) {
    if (++written_ < burst_) return {};
    written_ = 0;
    auto flushed = flush();
    if (!flushed) return flushed;
    pause(stop);
    return {};
  }

  std::uint32_t pending() const noexcept { return written_; }

 private:
  void pause(const std::atomic<bool>& stop);

  util::Duration pace_;
  std::uint32_t burst_;
  std::uint32_t written_ = 0;
  RandomDuration random_;
  Sleep sleep_;
};

}  // namespace vantrel::strave::io_loop
