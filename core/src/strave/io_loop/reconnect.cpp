#include "strave/io_loop/reconnect.hpp"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "backoff.hpp"
#include "observability/log.hpp"
#include "util/library_thread.hpp"

namespace vantrel::strave::io_loop {

namespace {

constexpr std::string_view kReconnectTarget = "vantrel::strave::io_loop";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
// Codes 0, 1, 2, 6, 9, 17 and 18.
constexpr std::uint32_t kPermanentMask = 0x60247;
// Codes 0, 1 and 18: the server did not take the credentials as sent.
constexpr std::uint32_t kUrlEncodingMask = 0x40003;
constexpr util::Duration kRateLimitedSpread{30, 0};
constexpr auto kCustomStableWindow = std::chrono::seconds(60);

bool in_mask(RemoveReason reason, std::uint32_t mask) noexcept {
  // Read as unsigned 16-bit, so Unspecified (-1) counts as a code above 18.
  const auto code = static_cast<std::uint16_t>(reason);
  return code <= 18 && ((mask >> code) & 1u) != 0;
}

using u128 = unsigned __int128;

u128 nanos_of(util::Duration d) noexcept { return static_cast<u128>(d.seconds) * 1'000'000'000u + d.nanos; }

util::Duration from_nanos(u128 ns) noexcept {
  const u128 secs = ns / 1'000'000'000u;
  if (secs > kU64Max) return util::Duration{kU64Max, 999'999'999};
  return util::Duration{static_cast<std::uint64_t>(secs), static_cast<std::uint32_t>(ns % 1'000'000'000u)};
}

util::Duration since(Instant now, Instant then) noexcept {
  if (now <= then) return {};
  return from_nanos(static_cast<u128>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - then).count()));
}

util::Duration plus(util::Duration a, util::Duration b) noexcept { return from_nanos(nanos_of(a) + nanos_of(b)); }

util::Duration minus_or_zero(util::Duration a, util::Duration b) noexcept {
  return a <= b ? util::Duration{} : from_nanos(nanos_of(a) - nanos_of(b));
}

void bump(std::uint32_t& counter) noexcept {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

std::uint32_t budget(const config::ReconnectAttemptLimits& limits, ReconnectAttemptClass c) noexcept {
  switch (c) {
    case ReconnectAttemptClass::Transient: return limits.max_attempts;
    case ReconnectAttemptClass::RateLimited: return limits.max_rate_limited_attempts;
    case ReconnectAttemptClass::ServerRestart: return limits.max_server_restart_attempts;
  }
  return limits.max_attempts;
}

util::Duration class_delay(ReconnectAttemptClass c, std::uint32_t n, const config::ReconnectConfig& s,
                           const RandomDuration& random) {
  const bool jitter = s.jitter == backoff::JitterMode::Full;
  switch (c) {
    case ReconnectAttemptClass::Transient: {
      const util::Duration base = backoff::delay_for_attempt(util::Duration::from_millis(s.wait_ms),
                                                             util::Duration::from_millis(s.wait_max_ms), false, n);
      return jitter ? random(util::Duration{}, base) : base;
    }
    case ReconnectAttemptClass::ServerRestart: {
      const auto bound = util::Duration::from_millis(s.wait_server_restart_ms);
      return jitter ? random(util::Duration{}, bound) : bound;
    }
    case ReconnectAttemptClass::RateLimited: {
      const auto base = util::Duration::from_millis(s.wait_rate_limited_ms);
      return jitter ? plus(base, random(util::Duration{}, kRateLimitedSpread)) : base;
    }
  }
  return {};
}

}  // namespace

std::string reason_name(RemoveReason reason) { return std::string(zelko::types::enums::to_string(reason)); }

std::optional<ReconnectAttemptClass> reason_class(RemoveReason reason) noexcept {
  if (in_mask(reason, kPermanentMask)) return std::nullopt;
  if (reason == RemoveReason::TooManyRequests) return ReconnectAttemptClass::RateLimited;
  if (reason == RemoveReason::ServerRestarting) return ReconnectAttemptClass::ServerRestart;
  return ReconnectAttemptClass::Transient;
}

bool is_permanent(RemoveReason reason) noexcept { return in_mask(reason, kPermanentMask); }

bool suggests_url_encoding(RemoveReason reason) noexcept { return in_mask(reason, kUrlEncodingMask); }

RandomDuration default_random() noexcept {
  return [](util::Duration lo, util::Duration hi) { return backoff::uniform_duration(lo, hi); };
}

Decision decide_reconnect(ReconnectState& state, RemoveReason reason, const DecisionContext& ctx,
                          const config::ReconnectConfig& settings, const RandomDuration& random) {
  const auto& policy = settings.policy.value;
  if (std::holds_alternative<config::ReconnectPolicy::Manual>(policy)) {
    return GiveUp{GiveUp::Cause::Manual, reason, 0, std::nullopt};
  }
  const auto klass = reason_class(reason);
  if (!klass) return GiveUp{GiveUp::Cause::Permanent, reason, 0, std::nullopt};

  if (std::holds_alternative<config::ReconnectPolicy::Custom>(policy)) {
    // A custom policy counts every attempt as Transient and keeps a fixed
    // window; the preferred host stays where it was.
    if (ctx.stable_since && ctx.now - *ctx.stable_since >= kCustomStableWindow) {
      state.attempts = {};
      state.envelope_start.reset();
    }
    if (!state.envelope_start) state.envelope_start = ctx.now;
    std::uint32_t& counter = state.counter(ReconnectAttemptClass::Transient);
    bump(counter);
    return AskCustom{counter};
  }

  const config::ReconnectAttemptLimits& limits = *settings.policy.limits();
  if (ctx.stable_since && since(ctx.now, *ctx.stable_since) >= limits.stable_window) {
    state.attempts = {};
    if (ctx.current_host) state.preferred_host = ctx.current_host;
    state.envelope_start = ctx.now;
  } else if (!state.envelope_start) {
    state.envelope_start = ctx.now;
  }
  std::uint32_t& counter = state.counter(*klass);
  bump(counter);
  const std::uint32_t n = counter;

  const bool enveloped = *klass != ReconnectAttemptClass::RateLimited && limits.max_elapsed != util::Duration{};
  const util::Duration elapsed = since(ctx.now, *state.envelope_start);
  if (enveloped && elapsed > limits.max_elapsed) {
    return GiveUp{GiveUp::Cause::Envelope, reason, n - 1, klass};
  }
  if (n > budget(limits, *klass)) return GiveUp{GiveUp::Cause::Budget, reason, n - 1, klass};

  util::Duration delay = class_delay(*klass, n, settings, random);
  if (enveloped) delay = std::min(delay, minus_or_zero(limits.max_elapsed, elapsed));
  return Attempt{n, delay};
}

Decision custom_answer(RemoveReason reason, std::uint32_t number, std::optional<util::Duration> answer) noexcept {
  if (!answer) return GiveUp{GiveUp::Cause::CustomNone, reason, number == 0 ? 0 : number - 1, std::nullopt};
  return Attempt{number, *answer};
}

void log_decision(const Decision& decision, const config::ReconnectConfig& settings) noexcept {
  const GiveUp* g = std::get_if<GiveUp>(&decision);
  if (g == nullptr) return;
  using observability::log::field;
  try {
    switch (g->cause) {
      case GiveUp::Cause::Manual:
        VANTREL_INFO(kReconnectTarget, "manual reconnect policy -- not reconnecting", field("reason", reason_name(g->reason)));
        return;
      case GiveUp::Cause::Permanent:
        VANTREL_ERROR(kReconnectTarget, "permanent disconnect -- not reconnecting", field("reason", reason_name(g->reason)));
        return;
      case GiveUp::Cause::CustomNone:
        VANTREL_INFO(kReconnectTarget, "custom policy returned None -- not reconnecting",
                     field("reason", reason_name(g->reason)));
        return;
      case GiveUp::Cause::Envelope: {
        const auto* limits = settings.policy.limits();
        const std::uint64_t envelope_ms = limits ? limits->max_elapsed.as_millis() : 0;
        VANTREL_ERROR(kReconnectTarget, "reconnect wall-clock envelope exhausted, giving up", field("attempts", g->attempts),
                      field("class", config::reconnect::to_string(*g->attempt_class)),
                      field("max_elapsed_ms", envelope_ms));
        return;
      }
      case GiveUp::Cause::Budget:
        VANTREL_ERROR(kReconnectTarget, "max reconnect attempts reached for this class, giving up",
                      field("attempts", g->attempts), field("class", config::reconnect::to_string(*g->attempt_class)));
        return;
    }
  } catch (...) {
  }
}

Sleep default_sleep() noexcept {
  return [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

bool sleep_unless_stopped(util::Duration d, const std::atomic<bool>& stop, const Sleep& sleep) {
  u128 left = nanos_of(d);
  constexpr u128 slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kWaitSlice).count();
  while (left > 0) {
    if (stop.load(std::memory_order_acquire)) return false;
    const u128 step = left < slice ? left : slice;
    sleep(std::chrono::nanoseconds(static_cast<std::int64_t>(step)));
    left -= step;
  }
  return !stop.load(std::memory_order_acquire);
}

namespace {

// The one-slot channel between the decision thread and the I/O thread.
struct DecisionSlot {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  std::optional<util::Duration> answer;
};

std::optional<util::Duration> call_policy(const config::reconnect::ReconnectDecision& decide, RemoveReason reason,
                                          std::uint32_t attempt) noexcept {
  try {
    return decide(reason, attempt);
  } catch (...) {
    // A failing callable is a policy that did not answer.
    return std::nullopt;
  }
}

}  // namespace

std::optional<util::Duration> ask_custom_policy(std::shared_ptr<const config::reconnect::ReconnectDecision> decide,
                                                RemoveReason reason, std::uint32_t attempt,
                                                const std::atomic<bool>& stop) {
  if (!decide || !*decide) return std::nullopt;
  auto slot = std::make_shared<DecisionSlot>();
  try {
    std::thread([slot, decide, reason, attempt]() noexcept {
      util::library_thread::begin("vantrel-reconne");
      std::optional<util::Duration> answer = call_policy(*decide, reason, attempt);
      {
        std::lock_guard lock(slot->mutex);
        slot->answer = answer;
        slot->done = true;
      }
      slot->ready.notify_all();
    }).detach();
  } catch (...) {
    return call_policy(*decide, reason, attempt);
  }
  std::unique_lock lock(slot->mutex);
  while (!slot->done) {
    if (stop.load(std::memory_order_acquire)) return std::nullopt;
    slot->ready.wait_for(lock, kWaitSlice);
  }
  return slot->answer;
}

ReplayPacer::ReplayPacer(util::Duration pace, std::uint32_t burst, RandomDuration random, Sleep sleep)
    : pace_(pace), burst_(burst == 0 ? 1 : burst), random_(std::move(random)), sleep_(std::move(sleep)) {}

void ReplayPacer::pause(const std::atomic<bool>& stop) {
  if (pace_ == util::Duration{}) return;
  const double secs = static_cast<double>(pace_.seconds) + static_cast<double>(pace_.nanos) / 1e9;
  const auto at = [](double s) {
    return from_nanos(static_cast<u128>(s * 1e9 + 0.5));
  };
  sleep_unless_stopped(random_(at(0.8 * secs), at(1.2 * secs)), stop, sleep_);
}

}  // namespace vantrel::strave::io_loop
