// The reconnect path of the I/O thread: decide, wait, connect, log in again,
// restore the subscriptions with paced writes, write what was queued
// meanwhile, and tell the consumer. Runs entirely on the I/O thread (a custom
// policy is asked on its own short thread, see reconnect.hpp); it never
// holds a lock while it sleeps or waits.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "strave/io_loop/io_thread.hpp"
#include "strave/io_loop/login.hpp"
#include "util/secret_traces.hpp"

namespace vantrel::strave::io_loop::detail {

namespace {

using observability::log::field;
using events::RemoveReason;
using events::StreamControl;

std::uint64_t millis_saturating(util::Duration d) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (d.seconds > kMax / 1000) return kMax;
  const std::uint64_t ms = d.seconds * 1000;
  const std::uint64_t add = d.nanos / 1'000'000;
  return ms > kMax - add ? kMax : ms + add;
}

// What taking the queued commands without a connection found.
enum class Queue : std::uint8_t { Open, Ended };

// Discards queued frames (the replay covers their subscriptions); a shutdown
// or a channel with no senders left ends the session.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
// g++ 12 at -O3 reads the destroyed variant's inactive alternative as used (a
// false positive of its uninitialised-use analysis on std::variant).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
Queue discard_queued(CommandReceiver& commands, std::atomic<bool>& stop) {
  for (;;) {
    auto command = commands.try_recv();
    if (!command) {
      if (command.error() == RecvError::Disconnected) {
        stop.store(true);
        return Queue::Ended;
      }
      return Queue::Open;
    }
    if (std::holds_alternative<events::IoCommand::Shutdown>(command->value)) {
      stop.store(true);
      return Queue::Ended;
    }
  }
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic pop
#endif

// One subscription a reconnect restores, whichever list holds it: what it is
// for (as its pending entry records it) and which instance of the entry was
// copied. What tells a per-contract replay from a full-stream one is read from
// the identity by the functions below.
struct Replay {
  PendingIdentity identity;
  std::uint64_t generation;
};

SubscriptionKind replay_kind(const PendingIdentity& identity) noexcept {
  return std::visit([](const auto& id) { return id.kind; }, identity.value);
}

// The subscribe payload; a contract that no longer encodes has none.
std::expected<std::vector<std::uint8_t>, error::Error> replay_payload(const PendingIdentity& identity,
                                                                      std::int32_t req_id) {
  if (const auto* id = std::get_if<PendingIdentity::PerContract>(&identity.value)) {
    return protocol::wire::build_subscribe_payload(req_id, id->contract);
  }
  const auto full = protocol::wire::build_full_subscribe_payload(
      req_id, std::get<PendingIdentity::FullStream>(identity.value).sec_type);
  return std::vector<std::uint8_t>(full.begin(), full.end());
}

// The log field naming what was subscribed: the contract, or the security
// type of a full stream.
observability::log::Field replay_subject(const PendingIdentity& identity) {
  if (const auto* id = std::get_if<PendingIdentity::PerContract>(&identity.value)) {
    return field("contract", id->contract.to_string());
  }
  const SecType sec_type = std::get<PendingIdentity::FullStream>(identity.value).sec_type;
  return field("sec_type", zelko::types::enums::to_string(sec_type));
}

const char* replay_restored_text(const PendingIdentity& identity) noexcept {
  return std::holds_alternative<PendingIdentity::PerContract>(identity.value)
             ? "re-subscribed on auto-reconnect"
             : "re-subscribed full-type on auto-reconnect";
}

// Whether the list still holds the instance the replay copied: one removed
// (or removed and added again) meanwhile has its own pending request. The
// caller holds the pending lock; this takes the list's.
bool replay_still_listed(SessionShared& shared, const Replay& e) {
  if (const auto* id = std::get_if<PendingIdentity::PerContract>(&e.identity.value)) {
    std::lock_guard lock(shared.contract_subscriptions.mutex);
    const auto& list = shared.contract_subscriptions.entries;
    return std::any_of(list.begin(), list.end(), [&](const ActiveSubscription& x) {
      return x.kind == id->kind && x.generation == e.generation && x.contract == id->contract;
    });
  }
  const auto& id = std::get<PendingIdentity::FullStream>(e.identity.value);
  std::lock_guard lock(shared.full_subscriptions.mutex);
  const auto& list = shared.full_subscriptions.entries;
  return std::any_of(list.begin(), list.end(), [&](const ActiveFullSubscription& x) {
    return x.kind == id.kind && x.generation == e.generation && x.sec_type == id.sec_type;
  });
}

}  // namespace

struct IoThread::AttemptResult {
  enum class Kind : std::uint8_t { Resumed, End, Retry };
  Kind kind;
  RemoveReason reason = RemoveReason::Unspecified;

  static AttemptResult resumed() noexcept { return {Kind::Resumed}; }
  static AttemptResult end() noexcept { return {Kind::End}; }
  static AttemptResult retry(RemoveReason r) noexcept { return {Kind::Retry, r}; }
};

bool IoThread::reconnect(RemoveReason reason) {
  // The old connection is dead or abandoned; nothing more is read from it.
  reader_.reset();
  in_.stream.reset();
  RemoveReason r = reason;
  for (;;) {
    if (shared_.stop.load()) return false;
    const DecisionContext ctx{now(), stable_since_, current_host_};
    Decision decision = decide_reconnect(reconnect_state_, r, ctx, in_.settings.reconnect, in_.seams.random);
    if (const auto* ask = std::get_if<AskCustom>(&decision)) {
      const auto* custom = std::get_if<config::ReconnectPolicy::Custom>(&in_.settings.reconnect.policy.value);
      auto answer = ask_custom_policy(custom ? custom->decide : nullptr, r, ask->number, shared_.stop);
      if (shared_.stop.load()) return false;
      decision = custom_answer(r, ask->number, answer);
    }
    log_decision(decision, in_.settings.reconnect);
    if (const auto* give_up = std::get_if<GiveUp>(&decision)) {
      mark_and_publish_exhausted(shared_.reconnects_exhausted, in_.producer, give_up->reason, give_up->attempts);
      return false;
    }
    const Attempt& a = std::get<Attempt>(decision);
    const AttemptResult result = attempt(r, a.number, a.delay);
    switch (result.kind) {
      case AttemptResult::Kind::Resumed: return true;
      case AttemptResult::Kind::End: return false;
      case AttemptResult::Kind::Retry: r = result.reason; break;
    }
  }
}

IoThread::AttemptResult IoThread::attempt(RemoveReason r, std::uint32_t n, util::Duration delay) {
  using Result = AttemptResult;
  const std::uint64_t delay_ms = millis_saturating(delay);
  VANTREL_INFO(kIoLogTarget, "auto-reconnecting STRAVE", field("reason", reason_name(r)), field("attempt", n),
               field("delay_ms", delay_ms));
  observability::metrics::increment_counter("vantrel.strave.reconnects");
  publish_control(StreamControl{StreamControl::Reconnecting{r, n, delay_ms}},
                  "ring full while publishing Reconnecting; dropped");

  if (!sleep_unless_stopped(delay, shared_.stop, in_.seams.sleep)) return Result::end();
  if (discard_queued(in_.commands, shared_.stop) == Queue::Ended) return Result::end();

  // Connect. Every wait runs in slices that look at the stop flag.
  const auto& s = in_.settings;
  auto connected = connection::connect_to_servers(connection::order_hosts(in_.hosts, reconnect_state_.preferred_host),
                                                  s.connect_timeout, s.timeout, s.timeout, s.keepalive, shared_.stop);
  if (!connected) {
    if (shared_.stop.load()) return Result::end();
    VANTREL_WARN(kIoLogTarget, "reconnection failed, will retry", field("error", connected.error().to_string()));
    return Result::retry(r);
  }
  std::unique_ptr<connection::TlsStream> stream = std::move(connected->stream);
  stream->stop_writes_on(shared_.stop);
  const std::string server = std::move(connected->server);
  VANTREL_INFO(kIoLogTarget, "reconnected to STRAVE server", field("server", server));

  // Log in again.
  {
    const util::secret_traces::Boundary boundary;
    auto payload = protocol::wire::build_login_payload(in_.credentials);
    if (!payload) {
      VANTREL_ERROR(kIoLogTarget, "credentials payload invalid; aborting reconnect",
                    field("error", payload.error().to_string()));
      return Result::end();
    }
    auto sent = framing::write_raw_frame(*stream, framing::kCredentialsCode, std::span<const std::uint8_t>(payload->data(), payload->size()));
    if (!sent) {
      VANTREL_WARN(kIoLogTarget, "failed to send credentials on reconnect", field("error", sent.error().to_string()));
      return Result::retry(r);
    }
  }
  std::vector<StreamControl> login_control;
  stream->set_read_timeout(login::login_read_timeout(s.timeout));
  auto verdict = login::wait_for_login(*stream, login_control, s.timeout, &shared_.stop, *in_.seams.clock);
  if (!verdict) {
    if (shared_.stop.load()) return Result::end();
    VANTREL_WARN(kIoLogTarget, "login failed on reconnect", field("error", verdict.error().to_string()));
    return Result::retry(r);
  }
  if (const auto* rejected = std::get_if<login::Rejected>(&*verdict)) {
    const RemoveReason q = rejected->reason;
    if (suggests_url_encoding(q)) {
      VANTREL_WARN(kIoLogTarget,
                   "STRAVE login failed. If your password contains special characters, try URL-encoding them.");
    }
    VANTREL_WARN(kIoLogTarget, "server rejected login on reconnect", field("reason", reason_name(q)));
    if (!is_permanent(q)) return Result::retry(q);
    VANTREL_ERROR(kIoLogTarget, "permanent login rejection on reconnect -- exiting I/O loop",
                  field("reason", reason_name(q)));
    publish_control(StreamControl{StreamControl::Disconnected{q}},
                    "ring full while publishing permanent-rejection Disconnected; dropped");
    mark_and_publish_exhausted(shared_.reconnects_exhausted, in_.producer, q, n);
    shared_.stop.store(true);
    return Result::end();
  }
  const std::string permissions = std::get<login::Accepted>(std::move(*verdict)).permissions;
  VANTREL_INFO(kIoLogTarget, "re-authenticated on reconnect", field("permissions", permissions));
  shared_.set_last_connected_address(server);
  current_host_ = host_index(in_.hosts, server);
  stream->set_read_timeout(s.read_slice);

  // The new connection starts with no contracts and no baselines.
  contracts_.set_position(in_.producer.producer().next_sequence());
  decode::reset_decoding_state(delta_, contracts_);
  auto reader = std::make_unique<framing::BufferedReader>(*stream);

  // Snapshot under the pending lock: the subscribe path queues its command
  // while holding it, so every command queued before this point is covered
  // by the copies, and every later one is written below.
  std::vector<Replay> replays;
  {
    std::lock_guard pending_lock(shared_.pending.mutex);
    {
      std::lock_guard lock(shared_.contract_subscriptions.mutex);
      for (auto& e : shared_.contract_subscriptions.entries) {
        e.count = 1;
        replays.push_back({PendingIdentity::per_contract(e.kind, e.contract), e.generation});
      }
    }
    {
      std::lock_guard lock(shared_.full_subscriptions.mutex);
      for (auto& e : shared_.full_subscriptions.entries) {
        e.count = 1;
        replays.push_back({PendingIdentity::full_stream(e.kind, e.sec_type), e.generation});
      }
    }
    discard_queued(in_.commands, shared_.stop);
    shared_.pending.map.clear();
  }
  if (shared_.stop.load()) return Result::end();

  // Replay, paced: the per-contract subscriptions, then the full streams.
  ReplayPacer pacer(util::Duration::from_millis(s.reconnect.replay_pace_ms), s.reconnect.replay_burst_size,
                    in_.seams.random, in_.seams.sleep);
  auto flush = [&stream]() { return stream->flush(); };
  for (const Replay& e : replays) {
    const std::int32_t req_id = shared_.request_ids.next();
    auto payload = replay_payload(e.identity, req_id);
    if (!payload) {
      VANTREL_WARN(kIoLogTarget, "skipping re-subscribe; contract no longer encodes",
                   field("error", payload.error().to_string()), replay_subject(e.identity));
      continue;
    }
    const SubscriptionKind kind = replay_kind(e.identity);
    const auto code = static_cast<std::uint8_t>(protocol::subscription::subscribe_code(kind));
    auto written = framing::write_raw_frame_no_flush(*stream, code, *payload);
    if (!written) {
      VANTREL_WARN(kIoLogTarget, "re-subscribe write failed; treating socket as broken and reconnecting",
                   field("error", written.error().to_string()), replay_subject(e.identity), field("req_id", req_id));
      return Result::retry(r);
    }
    {
      std::lock_guard pending_lock(shared_.pending.mutex);
      if (replay_still_listed(shared_, e)) {
        shared_.pending.map.insert_or_assign(req_id, PendingSubEntry{e.identity, now()});
      }
    }
    VANTREL_DEBUG(kIoLogTarget, replay_restored_text(e.identity), field("kind", protocol::subscription::to_string(kind)),
                  replay_subject(e.identity), field("req_id", req_id));
    if (auto flushed = pacer.frame_written(flush, shared_.stop); !flushed) {
      VANTREL_WARN(kIoLogTarget, "re-subscribe burst flush failed; treating socket as broken and reconnecting",
                   field("error", flushed.error().to_string()));
      return Result::retry(r);
    }
    if (shared_.stop.load()) return Result::end();
  }
  if (!replays.empty()) {
    if (auto flushed = stream->flush(); !flushed) {
      VANTREL_WARN(kIoLogTarget, "re-subscribe batch flush failed; treating socket as broken and reconnecting",
                   field("error", flushed.error().to_string()));
      return Result::retry(r);
    }
  }

  // What was queued after the snapshot goes out now, in order.
  for (;;) {
    auto command = in_.commands.try_recv();
    if (!command) {
      if (command.error() == RecvError::Disconnected) {
        shared_.stop.store(true);
        return Result::end();
      }
      break;
    }
    if (const auto* write = std::get_if<events::IoCommand::WriteFrame>(&command->value)) {
      auto written = write->code == framing::kPingCode
                         ? framing::write_raw_frame(*stream, write->code, write->payload)
                         : framing::write_raw_frame_no_flush(*stream, write->code, write->payload);
      if (!written) {
        VANTREL_WARN(kIoLogTarget, "queued-frame write failed on reconnect; treating socket as broken and reconnecting",
                     field("error", written.error().to_string()));
        return Result::retry(r);
      }
      continue;
    }
    const auto stop_payload = protocol::wire::build_stop_payload();
    if (auto sent = framing::write_raw_frame(*stream, framing::kStopCode, stop_payload); !sent) {
      VANTREL_WARN(kIoLogTarget, "failed to send STOP frame on reconnect-path shutdown",
                   field("error", sent.error().to_string()));
    }
    shared_.stop.store(true);
    return Result::end();
  }

  // Back in business on the new connection.
  shared_.authenticated.store(true);
  shared_.last_event_unix_nanos.store(unix_nanos_now(*in_.seams.clock));
  in_.stream = std::move(stream);
  reader_ = std::move(reader);
  seen_fills_ = 0;
  read_time_.refresh();
  stable_since_.reset();
  last_frame_ = now();
  for (auto& control : login_control) {
    publish_control(std::move(control), "ring full while publishing post-reconnect control frame; dropped");
  }
  publish_control(StreamControl{StreamControl::LoginSuccess{permissions}},
                  "ring full while publishing post-reconnect LoginSuccess; dropped");
  publish_control(StreamControl{StreamControl::Reconnected{}}, "ring full while publishing Reconnected; dropped");
  return Result::resumed();
}

}  // namespace vantrel::strave::io_loop::detail
