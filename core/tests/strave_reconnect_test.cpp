#include "strave/io_loop/reconnect.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "observability/log.hpp"

namespace strave_reconnect_test {

namespace {

using namespace std::chrono_literals;
using vantrel::config::ReconnectAttemptClass;
using vantrel::config::ReconnectConfig;
using vantrel::config::ReconnectPolicy;
using vantrel::strave::io_loop::Attempt;
using vantrel::strave::io_loop::AskCustom;
using vantrel::strave::io_loop::Decision;
using vantrel::strave::io_loop::DecisionContext;
using vantrel::strave::io_loop::GiveUp;
using vantrel::strave::io_loop::Instant;
using vantrel::strave::io_loop::RandomDuration;
using vantrel::strave::io_loop::ReconnectState;
using vantrel::strave::io_loop::RemoveReason;
using vantrel::strave::io_loop::ReplayPacer;
using vantrel::util::Duration;
namespace io = vantrel::strave::io_loop;
namespace vlog = vantrel::observability::log;

constexpr Duration ms(std::uint64_t n) { return Duration::from_millis(n); }

const Instant T0 = Instant{} + 1000h;

RemoveReason code(int c) { return static_cast<RemoveReason>(static_cast<std::int16_t>(c)); }

ReconnectConfig settings(ReconnectPolicy policy = ReconnectPolicy::automatic(),
                         vantrel::backoff::JitterMode jitter = vantrel::backoff::JitterMode::None) {
  ReconnectConfig s;
  s.policy = std::move(policy);
  s.jitter = jitter;
  return s;
}

ReconnectPolicy automatic_with_envelope(Duration envelope) {
  vantrel::config::ReconnectAttemptLimits limits;
  limits.max_elapsed = envelope;
  return ReconnectPolicy::automatic(limits);
}

// A random source that records its bounds and answers with the upper one.
struct HighDraws {
  std::vector<std::pair<Duration, Duration>> asked;
  RandomDuration fn() {
    return [this](Duration lo, Duration hi) {
      asked.emplace_back(lo, hi);
      return hi;
    };
  }
};

RandomDuration never_drawn() {
  return [](Duration, Duration) -> Duration {
    ADD_FAILURE() << "no draw expected with jitter off";
    return {};
  };
}

// Decisions of a run of failed reconnects: each attempt waits its delay and
// its connect fails `connect_cost` later. Stops at the first give-up.
struct RunOfAttempts {
  std::vector<Attempt> attempts;
  GiveUp end{};
  Instant end_at{};
};

RunOfAttempts fail_until_give_up(RemoveReason reason, const ReconnectConfig& s, const RandomDuration& random,
                       std::chrono::milliseconds connect_cost = 0ms) {
  ReconnectState state;
  RunOfAttempts run;
  Instant now = T0;
  for (int guard = 0; guard < 100'000; ++guard) {
    Decision d = io::decide_reconnect(state, reason, DecisionContext{now, std::nullopt, 0}, s, random);
    if (auto* g = std::get_if<GiveUp>(&d)) {
      run.end = *g;
      run.end_at = now;
      return run;
    }
    const auto a = std::get<Attempt>(d);
    run.attempts.push_back(a);
    now += a.delay.to_chrono() + connect_cost;
  }
  ADD_FAILURE() << "never gave up";
  return run;
}

std::vector<std::uint64_t> delays_ms(const RunOfAttempts& run, std::size_t first) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < first && i < run.attempts.size(); ++i) out.push_back(run.attempts[i].delay.as_millis());
  return out;
}

TEST(StraveReconnect, ReasonClasses) {
  struct Case {
    int reason;
    std::optional<ReconnectAttemptClass> klass;
  };
  const std::vector<Case> cases = {
      {-1, ReconnectAttemptClass::Transient},   {0, std::nullopt},
      {1, std::nullopt},                        {2, std::nullopt},
      {3, ReconnectAttemptClass::Transient},    {4, ReconnectAttemptClass::Transient},
      {5, ReconnectAttemptClass::Transient},    {6, std::nullopt},
      {7, ReconnectAttemptClass::Transient},    {9, std::nullopt},
      {12, ReconnectAttemptClass::RateLimited}, {14, ReconnectAttemptClass::Transient},
      {15, ReconnectAttemptClass::ServerRestart}, {16, ReconnectAttemptClass::Transient},
      {17, std::nullopt},                       {18, std::nullopt},
      {19, ReconnectAttemptClass::Transient},   {300, ReconnectAttemptClass::Transient},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(io::reason_class(code(c.reason)), c.klass) << c.reason;
    EXPECT_EQ(io::is_permanent(code(c.reason)), !c.klass.has_value()) << c.reason;
  }
  for (int c = -1; c <= 20; ++c) {
    EXPECT_EQ(io::suggests_url_encoding(code(c)), c == 0 || c == 1 || c == 18) << c;
  }
}

TEST(StraveReconnect, TransientLadderWithoutJitterOrEnvelope) {
  const auto s = settings(automatic_with_envelope({}));
  const RunOfAttempts run = fail_until_give_up(RemoveReason::Unspecified, s, never_drawn());
  EXPECT_EQ(delays_ms(run, 10),
            (std::vector<std::uint64_t>{250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  ASSERT_EQ(run.attempts.size(), 30u);
  for (std::size_t i = 0; i < run.attempts.size(); ++i) EXPECT_EQ(run.attempts[i].number, i + 1);
  EXPECT_EQ(run.end.cause, GiveUp::Cause::Budget);
  EXPECT_EQ(run.end.attempts, 30u);
  EXPECT_EQ(run.end.attempt_class, ReconnectAttemptClass::Transient);
}

TEST(StraveReconnect, TheEnvelopeCutsTheLastDelayAndEndsTheRun) {
  const auto s = settings();  // 300 s envelope
  const RunOfAttempts run = fail_until_give_up(RemoveReason::TimedOut, s, never_drawn(), 1ms);
  ASSERT_GE(run.attempts.size(), 2u);
  EXPECT_EQ(run.end.cause, GiveUp::Cause::Envelope);
  EXPECT_EQ(run.end.attempts, run.attempts.size());
  EXPECT_LT(run.attempts.size(), 30u);
  // The last attempt waits what is left of the 300 s, no more.
  Instant start = T0;
  Instant at = T0;
  for (std::size_t i = 0; i + 1 < run.attempts.size(); ++i) at += run.attempts[i].delay.to_chrono() + 1ms;
  const auto last = run.attempts.back().delay;
  EXPECT_LT(last, ms(30000));
  EXPECT_EQ(at - start + last.to_chrono(), 300s);
}

TEST(StraveReconnect, FullJitterDrawsBelowEachClassBound) {
  struct Case {
    RemoveReason reason;
    std::vector<std::pair<Duration, Duration>> first_draws;
    Duration first_delay;
  };
  const std::vector<Case> cases = {
      {RemoveReason::TimedOut, {{{}, ms(250)}, {{}, ms(500)}, {{}, ms(1000)}}, ms(250)},
      {RemoveReason::ServerRestarting, {{{}, ms(5000)}, {{}, ms(5000)}, {{}, ms(5000)}}, ms(5000)},
      // 130 s plus up to 30 s.
      {RemoveReason::TooManyRequests, {{{}, ms(30000)}, {{}, ms(30000)}, {{}, ms(30000)}}, ms(160000)},
  };
  for (const auto& c : cases) {
    HighDraws draws;
    const auto s = settings(ReconnectPolicy::automatic(), vantrel::backoff::JitterMode::Full);
    ReconnectState state;
    std::vector<Attempt> got;
    for (int i = 0; i < 3; ++i) {
      got.push_back(std::get<Attempt>(io::decide_reconnect(state, c.reason, {T0, std::nullopt, 0}, s, draws.fn())));
    }
    EXPECT_EQ(draws.asked, c.first_draws) << static_cast<int>(c.reason);
    EXPECT_EQ(got[0].delay, c.first_delay) << static_cast<int>(c.reason);
  }
}

TEST(StraveReconnect, ClassBudgetsAndTheirEnvelope) {
  struct Case {
    RemoveReason reason;
    ReconnectConfig s;
    std::chrono::milliseconds connect_cost;
    GiveUp::Cause cause;
    std::uint32_t attempts;
    std::uint64_t delay_ms;  // of every attempt with jitter off
  };
  const std::vector<Case> cases = {
      // 100 attempts of 130 s each: far past 300 s, no envelope for this class.
      {RemoveReason::TooManyRequests, settings(), 0ms, GiveUp::Cause::Budget, 100, 130000},
      // 60 attempts of 5 s make exactly 300 s: the budget ends it.
      {RemoveReason::ServerRestarting, settings(), 0ms, GiveUp::Cause::Budget, 60, 5000},
      // With slow connects the envelope ends it first.
      {RemoveReason::ServerRestarting, settings(), 2000ms, GiveUp::Cause::Envelope, 43, 5000},
  };
  for (const auto& c : cases) {
    const RunOfAttempts run = fail_until_give_up(c.reason, c.s, never_drawn(), c.connect_cost);
    EXPECT_EQ(run.end.cause, c.cause) << static_cast<int>(c.reason);
    EXPECT_EQ(run.end.attempts, c.attempts) << static_cast<int>(c.reason);
    ASSERT_EQ(run.attempts.size(), c.attempts);
    EXPECT_EQ(run.attempts.front().delay.as_millis(), c.delay_ms);
  }
}

TEST(StraveReconnect, PermanentReasonsAndTheManualPolicyGiveUpAtOnce) {
  const auto custom = ReconnectPolicy::custom([](RemoveReason, std::uint32_t) -> std::optional<Duration> {
    ADD_FAILURE() << "a permanent reason never reaches the policy";
    return ms(1);
  });
  for (int reason : {0, 1, 2, 6, 9, 17, 18}) {
    for (const auto& policy : {ReconnectPolicy::automatic(), custom}) {
      ReconnectState state;
      const auto d = io::decide_reconnect(state, code(reason), {T0, std::nullopt, 0}, settings(policy), never_drawn());
      const auto& g = std::get<GiveUp>(d);
      EXPECT_EQ(g.cause, GiveUp::Cause::Permanent) << reason;
      EXPECT_EQ(g.attempts, 0u);
      EXPECT_EQ(g.reason, code(reason));
      EXPECT_EQ(state.attempts, (std::array<std::uint32_t, 3>{})) << "nothing counted";
    }
  }
  for (int reason : {-1, 4, 6, 12, 15}) {
    ReconnectState state;
    const auto d = io::decide_reconnect(state, code(reason), {T0, std::nullopt, 0},
                                        settings(ReconnectPolicy::manual()), never_drawn());
    EXPECT_EQ(std::get<GiveUp>(d).cause, GiveUp::Cause::Manual) << reason;
    EXPECT_EQ(std::get<GiveUp>(d).attempts, 0u);
  }
}

TEST(StraveReconnect, AStableWindowStartsTheRunOverOnTheCurrentHost) {
  struct Case {
    std::chrono::seconds flowed;
    std::uint32_t next_number;
    std::optional<std::size_t> preferred;
  };
  for (const auto& c : std::vector<Case>{{60s, 1, 3}, {59s, 3, std::nullopt}, {0s, 3, std::nullopt}}) {
    const auto s = settings();
    ReconnectState state;
    Instant now = T0;
    for (int i = 0; i < 2; ++i) {
      (void)io::decide_reconnect(state, RemoveReason::TimedOut, {now, std::nullopt, 0}, s, never_drawn());
      now += 1s;
    }
    // A connection to host 3 delivers data for `flowed`, then drops.
    const Instant data_from = now;
    now += c.flowed;
    const auto d = io::decide_reconnect(state, RemoveReason::TimedOut, {now, data_from, 3}, s, never_drawn());
    EXPECT_EQ(std::get<Attempt>(d).number, c.next_number) << c.flowed.count();
    EXPECT_EQ(state.preferred_host, c.preferred);
    if (c.next_number == 1) EXPECT_EQ(state.envelope_start, now);
    else EXPECT_EQ(state.envelope_start, T0);
  }
}

TEST(StraveReconnect, AStableWindowOnAServerOffTheListKeepsThePreferredHost) {
  const auto s = settings();
  ReconnectState state;
  state.preferred_host = 1;
  (void)io::decide_reconnect(state, RemoveReason::TimedOut, {T0, std::nullopt, 1}, s, never_drawn());
  const auto d =
      io::decide_reconnect(state, RemoveReason::TimedOut, {T0 + 61s, T0, std::nullopt}, s, never_drawn());
  EXPECT_EQ(std::get<Attempt>(d).number, 1u) << "the run starts over";
  EXPECT_EQ(state.preferred_host, std::optional<std::size_t>(1));
}

TEST(StraveReconnect, ARateLimitedRejectionCountsInItsOwnClass) {
  const auto s = settings();
  ReconnectState state;
  (void)io::decide_reconnect(state, RemoveReason::TimedOut, {T0, std::nullopt, 0}, s, never_drawn());
  (void)io::decide_reconnect(state, RemoveReason::TimedOut, {T0, std::nullopt, 0}, s, never_drawn());
  // The login of the next connection is refused with TooManyRequests.
  const auto d = io::decide_reconnect(state, RemoveReason::TooManyRequests, {T0, std::nullopt, 0}, s, never_drawn());
  EXPECT_EQ(std::get<Attempt>(d).number, 1u);
  EXPECT_EQ(std::get<Attempt>(d).delay, ms(130000));
  EXPECT_EQ(state.attempts, (std::array<std::uint32_t, 3>{2, 1, 0}));
}

TEST(StraveReconnect, CustomPolicyNumbersItsCallsAndANoneGivesUp) {
  const auto s = settings(ReconnectPolicy::custom([](RemoveReason, std::uint32_t) { return std::optional(ms(1)); }));
  ReconnectState state;
  std::vector<std::uint32_t> numbers;
  std::optional<GiveUp> end;
  const std::vector<std::optional<Duration>> answers = {ms(7), ms(0), std::nullopt};
  for (const auto& answer : answers) {
    const auto d = io::decide_reconnect(state, RemoveReason::ServerRestarting, {T0, std::nullopt, 0}, s,
                                        never_drawn());
    const auto ask = std::get<AskCustom>(d);
    numbers.push_back(ask.number);
    const auto answered = io::custom_answer(RemoveReason::ServerRestarting, ask.number, answer);
    if (auto* g = std::get_if<GiveUp>(&answered)) {
      end = *g;
    } else {
      EXPECT_EQ(std::get<Attempt>(answered).delay, *answer);
      EXPECT_EQ(std::get<Attempt>(answered).number, ask.number);
    }
  }
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 3}));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->cause, GiveUp::Cause::CustomNone);
  EXPECT_EQ(end->attempts, 2u);
  // Its window is a fixed 60 s, and the preferred host stays unset.
  const auto d = io::decide_reconnect(state, RemoveReason::TimedOut, {T0 + 61s, T0, 2}, s, never_drawn());
  EXPECT_EQ(std::get<AskCustom>(d).number, 1u);
  EXPECT_EQ(state.preferred_host, std::nullopt);
}

TEST(StraveReconnect, CountersSaturate) {
  const auto s = settings(ReconnectPolicy::custom([](RemoveReason, std::uint32_t) { return std::optional(ms(1)); }));
  ReconnectState state;
  state.counter(ReconnectAttemptClass::Transient) = std::numeric_limits<std::uint32_t>::max();
  state.envelope_start = T0;
  const auto d = io::decide_reconnect(state, RemoveReason::TimedOut, {T0, std::nullopt, 0}, s, never_drawn());
  EXPECT_EQ(std::get<AskCustom>(d).number, std::numeric_limits<std::uint32_t>::max());
}

TEST(StraveReconnect, GiveUpsLogTheirTexts) {
  struct Case {
    Decision decision;
    vlog::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::vector<Case> cases = {
      {GiveUp{GiveUp::Cause::Manual, RemoveReason::TimedOut, 0, std::nullopt}, vlog::Level::Info,
       "manual reconnect policy -- not reconnecting", {{"reason", "TimedOut"}}},
      {GiveUp{GiveUp::Cause::Permanent, RemoveReason::AccountAlreadyConnected, 0, std::nullopt}, vlog::Level::Error,
       "permanent disconnect -- not reconnecting", {{"reason", "AccountAlreadyConnected"}}},
      {GiveUp{GiveUp::Cause::CustomNone, RemoveReason::Unspecified, 2, std::nullopt}, vlog::Level::Info,
       "custom policy returned None -- not reconnecting", {{"reason", "Unspecified"}}},
      {GiveUp{GiveUp::Cause::Envelope, RemoveReason::TimedOut, 11, ReconnectAttemptClass::ServerRestart},
       vlog::Level::Error, "reconnect wall-clock envelope exhausted, giving up",
       {{"attempts", "11"}, {"class", "ServerRestart"}, {"max_elapsed_ms", "300000"}}},
      {GiveUp{GiveUp::Cause::Budget, RemoveReason::TooManyRequests, 100, ReconnectAttemptClass::RateLimited},
       vlog::Level::Error, "max reconnect attempts reached for this class, giving up",
       {{"attempts", "100"}, {"class", "RateLimited"}}},
  };
  for (const auto& c : cases) {
    vlog::ScopedCapture capture;
    io::log_decision(c.decision, settings());
    const auto events = capture.events_with_target("vantrel::strave::io_loop");
    ASSERT_EQ(events.size(), 1u) << c.message;
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].message, c.message);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : events[0].fields) fields.emplace_back(f.name, vlog::to_string(f.value));
    EXPECT_EQ(fields, c.fields) << c.message;
  }
  vlog::ScopedCapture capture;
  io::log_decision(Attempt{1, ms(250)}, settings());
  EXPECT_TRUE(capture.events_with_target("vantrel::strave::io_loop").empty());
}

TEST(StraveReconnect, SleepsInSlicesAndStopsBetweenThem) {
  std::atomic<bool> stop{false};
  std::vector<std::chrono::nanoseconds> slept;
  const io::Sleep record = [&](std::chrono::nanoseconds d) { slept.push_back(d); };
  EXPECT_TRUE(io::sleep_unless_stopped(ms(250), stop, record));
  EXPECT_EQ(slept, (std::vector<std::chrono::nanoseconds>{100ms, 100ms, 50ms}));

  slept.clear();
  const io::Sleep stop_after_two = [&](std::chrono::nanoseconds d) {
    slept.push_back(d);
    if (slept.size() == 2) stop = true;
  };
  EXPECT_FALSE(io::sleep_unless_stopped(ms(1000), stop, stop_after_two));
  EXPECT_EQ(slept.size(), 2u);
  EXPECT_FALSE(io::sleep_unless_stopped(ms(1000), stop, record));
  EXPECT_EQ(slept.size(), 2u) << "a set flag sleeps no more";
}

TEST(StraveReconnect, ReplayPacerFlushesPerBurstAndPausesAroundThePace) {
  struct Flushed {
    int frame;
    std::size_t pauses_before;
  };
  HighDraws draws;
  std::vector<std::chrono::nanoseconds> slept;
  ReplayPacer pacer(ms(5), 50, draws.fn(), [&](std::chrono::nanoseconds d) { slept.push_back(d); });
  std::atomic<bool> stop{false};
  std::vector<Flushed> flushes;
  for (int frame = 1; frame <= 120; ++frame) {
    auto r = pacer.frame_written(
        [&]() -> std::expected<void, std::string> {
          flushes.push_back({frame, slept.size()});
          return {};
        },
        stop);
    ASSERT_TRUE(r.has_value());
  }
  ASSERT_EQ(flushes.size(), 2u);
  EXPECT_EQ(flushes[0].frame, 50);
  EXPECT_EQ(flushes[1].frame, 100);
  EXPECT_EQ(flushes[1].pauses_before, 1u) << "each flush is followed by its pause";
  EXPECT_EQ(pacer.pending(), 20u) << "the last partial burst is the caller's to flush";
  ASSERT_EQ(draws.asked.size(), 2u);
  EXPECT_EQ(draws.asked[0], std::make_pair(ms(4), ms(6)));
  EXPECT_EQ(slept, (std::vector<std::chrono::nanoseconds>{6ms, 6ms}));
}

TEST(StraveReconnect, ReplayPacerReturnsTheFlushErrorAndSkipsAZeroPace) {
  std::vector<std::chrono::nanoseconds> slept;
  ReplayPacer pacer(Duration{}, 2, never_drawn(), [&](std::chrono::nanoseconds d) { slept.push_back(d); });
  std::atomic<bool> stop{false};
  int flushes = 0;
  auto ok = [&]() -> std::expected<void, std::string> {
    ++flushes;
    return {};
  };
  auto broken = []() -> std::expected<void, std::string> { return std::unexpected("broken pipe"); };
  EXPECT_TRUE(pacer.frame_written(ok, stop).has_value());
  EXPECT_TRUE(pacer.frame_written(ok, stop).has_value());
  EXPECT_EQ(flushes, 1);
  EXPECT_TRUE(slept.empty());
  EXPECT_TRUE(pacer.frame_written(broken, stop).has_value()) << "not yet a full burst";
  const auto failed = pacer.frame_written(broken, stop);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "broken pipe");
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(StraveReconnect, TheCustomPolicyIsAskedOnItsOwnThread) {
  std::atomic<bool> stop{false};
  std::mutex m;
  std::vector<std::string> seen;
  auto decide = std::make_shared<const vantrel::config::reconnect::ReconnectDecision>(
      [&](RemoveReason reason, std::uint32_t attempt) -> std::optional<Duration> {
        std::lock_guard lock(m);
        seen.push_back(thread_name() + " " + std::to_string(static_cast<int>(reason)) + " " +
                       std::to_string(attempt));
        if (attempt == 2) return std::nullopt;
        if (attempt == 3) throw std::runtime_error("policy failed");
        return ms(1234);
      });
  EXPECT_EQ(io::ask_custom_policy(decide, RemoveReason::TimedOut, 1, stop), ms(1234));
  EXPECT_EQ(io::ask_custom_policy(decide, RemoveReason::TimedOut, 2, stop), std::nullopt);
  EXPECT_EQ(io::ask_custom_policy(decide, RemoveReason::Unspecified, 3, stop), std::nullopt);
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"vantrel-reconne 4 1", "vantrel-reconne 4 2", "vantrel-reconne -1 3"}));
  EXPECT_NE(thread_name(), "vantrel-reconne");
}

TEST(StraveReconnect, AStopEndsTheWaitForABlockedPolicy) {
  std::atomic<bool> stop{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto decide = std::make_shared<const vantrel::config::reconnect::ReconnectDecision>(
      [&](RemoveReason, std::uint32_t) -> std::optional<Duration> {
        stop = true;  // the session shuts down while the policy thinks
        while (!release) std::this_thread::sleep_for(1ms);
        finished = true;
        return ms(5);
      });
  EXPECT_EQ(io::ask_custom_policy(decide, RemoveReason::TimedOut, 1, stop), std::nullopt);
  EXPECT_FALSE(finished.load()) << "the wait ended before the policy answered";
  release = true;
  for (int i = 0; i < 5000 && !finished; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished.load());
}

}  // namespace

}  // namespace strave_reconnect_test
