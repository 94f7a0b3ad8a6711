#include "strave/io_loop/io_loop.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <limits>
#include <system_error>
#include <utility>

#include "observability/log.hpp"
#include "strave/io_loop/io_thread.hpp"
#include "strave/io_loop/login.hpp"
#include "strave/io_loop/ping.hpp"
#include "util/library_thread.hpp"
#include "util/tls_gate.hpp"

namespace vantrel::strave::io_loop {

namespace {

using observability::log::field;
using events::RemoveReason;
using events::StreamControl;


template <class T>
std::shared_ptr<T> alias(const std::shared_ptr<SessionShared>& owner, T& member) {
  return std::shared_ptr<T>(owner, &member);
}

}  // namespace

ring::ProducerShared producer_shared(const std::shared_ptr<SessionShared>& shared) {
  if (!shared) return {};
  return ring::ProducerShared{alias(shared, shared->dropped_events), alias(shared, shared->authenticated),
                              alias(shared, shared->stop), alias(shared, shared->io_panicked)};
}

IoSettings IoSettings::from(const config::strave::StreamingConfig& streaming,
                            const config::ReconnectConfig& reconnect) {
  IoSettings s;
  s.timeout = std::chrono::milliseconds(streaming.timeout_ms);
  s.read_slice = std::chrono::milliseconds(streaming.io_read_slice_ms);
  s.connect_timeout = std::chrono::milliseconds(streaming.connect_timeout_ms);
  s.ping_interval = std::chrono::milliseconds(streaming.ping_interval_ms);
  s.keepalive = connection::keepalive_of(streaming);
  s.reconnect = reconnect;
  return s;
}

std::optional<std::size_t> host_index(const config::HostList& hosts, std::string_view address) {
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (fmt::format("{}:{}", hosts[i].host, hosts[i].port) == address) return i;
  }
  return std::nullopt;
}

std::int64_t unix_nanos_now(const clock::Clock& clock) noexcept {
  // The system clock counts int64 nanoseconds, so only a clock before the
  // epoch needs care.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

void mark_and_publish_exhausted(std::atomic<bool>& exhausted, ring::StreamGuardedProducer& producer,
                                RemoveReason reason, std::uint32_t attempts) {
  exhausted.store(true);
  producer.publish(ring::RingTag::Control,
                   events::StreamEvent{StreamControl{StreamControl::ReconnectsExhausted{reason, attempts}}},
                   "ring full while publishing ReconnectsExhausted; dropped");
}

namespace detail {

IoThread::IoThread(IoInputs& in)
    : in_(in),
      shared_(*in.shared),
      stopped_inside_frame_([this]() -> std::optional<error::Error> {
        if (!shared_.stop.load()) return std::nullopt;
        cut_off_ = true;
        return error::Error(error::Error::Stream{error::StreamErrorKind::Disconnected, "stopped inside a frame"});
      }),
      read_time_(*in.seams.clock) {
  // The events the decoder publishes borrow their contracts from the map.
  in_.producer.producer().retain(contracts_.storage());
}

IoThread::~IoThread() { counts_.flush(); }

void IoThread::note_read_time() noexcept {
  const std::uint64_t fills = reader_->fills();
  if (fills == seen_fills_) return;
  seen_fills_ = fills;
  read_time_.refresh();
  // Every frame of one read carries the same time: the first known frame
  // of each read is the only one whose stamp can move the shared value.
  shared_.last_event_unix_nanos.store(unix_nanos_now(read_time_), std::memory_order_relaxed);
}

void IoThread::show_staged() noexcept {
  counts_.flush();
  in_.producer.flush();
}

void IoThread::publish_control(StreamControl control, std::string_view full_warning) {
  counts_.flush();
  in_.producer.publish(ring::RingTag::Control, events::StreamEvent{std::move(control)}, full_warning);
}

void IoThread::publish_start_events() {
  for (auto& control : in_.login_control) {
    publish_control(std::move(control), "ring full while publishing pre-login control frame; dropped");
  }
  in_.login_control.clear();
  publish_control(StreamControl{StreamControl::LoginSuccess{in_.permissions}},
                  "ring full while publishing LoginSuccess; dropped");
}

std::chrono::milliseconds IoThread::quiet() const noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now() - last_frame_);
}

void IoThread::run() {
  publish_start_events();
  // A write that waits for a server that stopped reading ends at the stop,
  // as a read inside a frame does.
  in_.stream->stop_writes_on(shared_.stop);
  reader_ = std::make_unique<framing::BufferedReader>(*in_.stream);
  payload_.reserve(framing::MAX_PAYLOAD_LEN);
  current_host_ = host_index(in_.hosts, shared_.last_connected_address());
  last_frame_ = now();
  for (;;) {
    const Step step = read_step();
    if (step.kind == Step::Kind::Exit) return;
    if (step.kind == Step::Kind::Reconnect) {
      shared_.authenticated.store(false);
      write_broken_ = false;
      if (!reconnect(step.reason)) return;
    }
  }
}

Step IoThread::read_step() {
  if (shared_.stop.load()) return Step::exit();
  // A frame already whole in the buffer is taken in place: no read call, no
  // copy, and no result value that could also have held an error.
  if (const auto whole = reader_->take_whole_frame()) {
    if (framing::is_known_code(whole->code)) {
      return frame_step(whole->code, whole->payload, framing::BufferedReader::READABLE_AFTER_PAYLOAD);
    }
    (void)framing::frame_of(whole->code, static_cast<std::uint8_t>(whole->payload.size()));  // logs the skip
    return skipped_step();
  }
  // The read may wait on the socket: what was staged is published first.
  show_staged();
  auto read = framing::read_frame_into_with_stall_timeout(*reader_, payload_, in_.settings.timeout, *in_.seams.clock,
                                                         &stopped_inside_frame_);
  if (!read) {
    if (cut_off_) {
      // A frame cut off cannot be resumed: the loop ends, and with it the
      // connection. What was queued before the stop still goes out first,
      // as it does when the stop finds the loop between frames.
      VANTREL_DEBUG(kIoLogTarget, "stopped inside a frame; closing the connection");
      (void)drain_commands();
      return Step::exit();
    }
    if (login::is_idle_read(read.error())) {
      if (write_broken_) {
        return disconnect(RemoveReason::Unspecified, "ring full while publishing Disconnected (write error); dropped");
      }
      if (quiet() < in_.settings.timeout) return drain_commands();
      VANTREL_WARN(kIoLogTarget, "STRAVE read timed out (no frames inside the read deadline)",
                   field("timeout_ms", in_.settings.timeout.count()), field("quiet_ms", quiet().count()));
      return disconnect(RemoveReason::TimedOut, "ring full while publishing Disconnected (TimedOut); dropped");
    }
    VANTREL_ERROR(kIoLogTarget, "STRAVE read error", field("error", read.error().to_string()));
    return disconnect(RemoveReason::Unspecified, "ring full while publishing Disconnected (read error); dropped");
  }
  if (read->eof()) {
    VANTREL_WARN(kIoLogTarget, "STRAVE connection closed by server");
    return disconnect(RemoveReason::Unspecified, "ring full while publishing Disconnected (Unspecified); dropped");
  }
  if (read->skipped()) return skipped_step();
  const framing::FrameRead::Frame& frame = *read->frame();
  return frame_step(frame.code, std::span<const std::uint8_t>(payload_.data(), frame.payload_len), 0);
}

Step IoThread::skipped_step() {
  // Only known frames count as life: a server that sends nothing else is
  // as dead as a silent one.
  if (quiet() < in_.settings.timeout) return drain_commands();
  VANTREL_WARN(kIoLogTarget, "STRAVE delivering only unknown frames past the read deadline; reconnecting",
               field("timeout_ms", in_.settings.timeout.count()), field("quiet_ms", quiet().count()));
  return disconnect(RemoveReason::TimedOut, "ring full while publishing Disconnected (unknown-frame flood); dropped");
}

Step IoThread::frame_step(std::uint8_t code, std::span<const std::uint8_t> payload, std::size_t readable_after) {
  note_read_time();
  const Step step = handle_frame(code, payload, readable_after);
  if (step.kind != Step::Kind::Continue) return step;
  // Commands are looked at once the frames of a socket read are handled, or
  // after FRAMES_PER_COMMAND_CHECK of them: a ping or a subscribe waits for
  // no more than that.
  if (reader_->buffered() != 0 && ++frames_since_commands_ < FRAMES_PER_COMMAND_CHECK) return Step::next();
  frames_since_commands_ = 0;
  return drain_commands();
}

Step IoThread::handle_frame(std::uint8_t code, std::span<const std::uint8_t> payload, std::size_t readable_after) {
  last_frame_ = read_time_.monotonic_now();
  if (!stable_since_) stable_since_ = last_frame_;
  ring::StreamProducer& producer = in_.producer.producer();
  contracts_.set_position(producer.next_sequence());
  // A tick's event is made in its ring slot and staged there; what comes
  // back is anything else the frame yields.
  auto result = decode::decode_frame_staged(code, payload, shared_.authenticated, contracts_, shared_.stop, delta_,
                                            read_time_, in_.producer, counts_, readable_after);
  if (contracts_.has_retired()) contracts_.collect(producer.next_sequence(), producer.capacity());
  if (!result) return Step::next();
  std::optional<RemoveReason> disconnected;
  if (const StreamControl* control = result->control()) {
    if (const auto* answer = std::get_if<StreamControl::ReqResponse>(&control->value)) {
      apply_req_response(shared_.pending, shared_.contract_subscriptions, shared_.full_subscriptions, answer->req_id,
                         answer->result);
    } else if (const auto* d = std::get_if<StreamControl::Disconnected>(&control->value)) {
      disconnected = d->reason;
    }
  }
  // Ticks are staged and go out as a run (at the next wait for the socket or
  // the next control event); a control event goes out at once.
  if (result->control() != nullptr) {
    counts_.flush();
    ring::publish_result(in_.producer, std::move(*result));
  } else {
    ring::stage_result(in_.producer, std::move(*result));
  }
  if (!disconnected) return Step::next();
  if (is_permanent(*disconnected)) {
    // The decoder has set the stop flag: the loop ends at its next check,
    // without STOP, since the server has already ended the session.
    mark_and_publish_exhausted(shared_.reconnects_exhausted, in_.producer, *disconnected, 0);
    return Step::next();
  }
  return Step::reconnect(*disconnected);
}

Step IoThread::disconnect(RemoveReason reason, std::string_view full_warning) {
  // Cleared before the consumer hears of the disconnect, so a handler that
  // looks at the session sees it down.
  shared_.authenticated.store(false);
  publish_control(StreamControl{StreamControl::Disconnected{reason}}, full_warning);
  return Step::reconnect(reason);
}

Step IoThread::write_failed(const error::Error& e) {
  if (shared_.stop.load()) {
    // A write the stop cut off (or one that failed as it came): its frame
    // may be half-written, so the connection ends with the loop.
    VANTREL_DEBUG(kIoLogTarget, "stopped inside a write; closing the connection", field("error", e.to_string()));
    return Step::exit();
  }
  VANTREL_WARN(kIoLogTarget, "frame write failed; treating socket as broken and reconnecting",
               field("error", e.to_string()));
  // A server that closed cleanly has made the write fail, but the frames it
  // wrote before closing may already be here: read them out first. The
  // replay covers what is not written from now on.
  write_broken_ = true;
  return Step::next();
}

Step IoThread::drain_commands() {
  for (;;) {
    auto command = in_.commands.try_recv();
    if (!command) {
      if (command.error() == RecvError::Disconnected) {
        VANTREL_DEBUG(kIoLogTarget, "command channel disconnected, I/O thread exiting");
        shared_.stop.store(true);
        return Step::exit();
      }
      return shared_.stop.load() ? Step::exit() : Step::next();
    }
    if (auto* write = std::get_if<events::IoCommand::WriteFrame>(&command->value)) {
      if (write_broken_) continue;
      // Only the ping is pushed out at once; subscribe frames go as the TLS
      // layer writes them. An oversized payload is refused by the writer
      // before any byte goes out, and breaks the connection all the same.
      auto written = write->code == framing::kPingCode
                         ? framing::write_raw_frame(*in_.stream, write->code, write->payload)
                         : framing::write_raw_frame_no_flush(*in_.stream, write->code, write->payload);
      if (!written) return write_failed(written.error());
      continue;
    }
    const auto stop_payload = protocol::wire::build_stop_payload();
    auto written = framing::write_raw_frame(*in_.stream, framing::kStopCode, stop_payload);
    if (!written) {
      VANTREL_WARN(kIoLogTarget, "failed to send STOP frame on shutdown", field("error", written.error().to_string()));
    }
    VANTREL_DEBUG(kIoLogTarget, "sent STOP, I/O thread exiting");
    shared_.stop.store(true);
    return Step::exit();
  }
}

}  // namespace detail

void io_loop(IoInputs inputs) noexcept {
  util::library_thread::begin("strave-io");
  try {
    {
      detail::IoThread thread(inputs);
      thread.run();
    }
    inputs.producer.release();
  } catch (...) {
    // Whatever unwound the loop (std::bad_alloc included) ends the session
    // as a panic: the consumer delivers what was published, then reports
    // the abnormal end.
    inputs.producer.release_after_panic();
  }
  VANTREL_DEBUG(kIoLogTarget, "strave-io thread exiting");
  try {
    inputs.stream.reset();
  } catch (...) {
  }
  {
    // The thread's own OpenSSL state (its error queue, its share of the
    // generator) goes back here, inside a step, rather than in the thread's
    // end, which a fork would not wait for (util/tls_gate.hpp).
    const util::tls_gate::Token token;
    OPENSSL_thread_stop();
  }
  if (inputs.shared) inputs.shared->io_ended.store(true);
}

// --- thread start ------------------------------------------------------------------

SpawnThread default_spawn() noexcept {
  return [](std::string_view, std::function<void()> body) -> std::expected<std::thread, std::string> {
    try {
      return std::thread(std::move(body));
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
}

std::expected<RunningSession, error::Error> spawn_io_threads(SessionParts parts) {
  auto spawn_error = [](std::string_view name, const std::string& why) {
    return error::Error(error::Error::Stream{error::StreamErrorKind::ConnectionRefused,
                                            fmt::format("failed to spawn {} thread: {}", name, why)});
  };
  if (!parts.shared || !parts.stream || parts.credentials == nullptr) {
    return std::unexpected(error::Error::config_internal("session parts are incomplete"));
  }
  auto [sender, receiver] = make_channel<events::IoCommand>(COMMAND_CHANNEL_CAPACITY);
  auto shared = parts.shared;
  auto inputs = std::make_shared<IoInputs>(IoInputs{
      std::move(parts.stream), std::move(receiver),
      ring::StreamGuardedProducer(std::move(parts.producer), producer_shared(shared)), shared,
      parts.credentials->clone(), parts.hosts, std::move(parts.permissions), std::move(parts.login_control),
      parts.settings, parts.seams});

  auto io = parts.spawn("strave-io", [inputs]() mutable { io_loop(std::move(*inputs)); });
  if (!io) {
    // The inputs (and the producer in them) go with the closure: the ring
    // ends for a consumer that may already hold the reader.
    return std::unexpected(spawn_error("strave-io", io.error()));
  }

  CommandSender ping_sender = sender;
  const std::chrono::milliseconds interval = parts.settings.ping_interval;
  auto ping_body = [ping_sender = std::move(ping_sender), shared, interval]() mutable {
    util::library_thread::begin("strave-ping");
    ping::QueuePing queue = [&ping_sender]() {
      const auto payload = protocol::wire::build_ping_payload();
      auto sent = ping_sender.try_send(
          events::IoCommand::write_frame(framing::kPingCode, std::vector<std::uint8_t>(payload.begin(), payload.end())));
      if (sent) return ping::Queued::Yes;
      return sent.error() == SendError::Full ? ping::Queued::Full : ping::Queued::Disconnected;
    };
    ping::ping_loop(queue, shared->stop, shared->authenticated, interval);
  };
  auto ping_thread = parts.spawn("strave-ping", std::move(ping_body));
  if (!ping_thread) {
    io->detach();
    sender.release();  // the last sender: the I/O thread sees the channel gone
    return std::unexpected(spawn_error("strave-ping", ping_thread.error()));
  }
  return RunningSession{std::move(sender), std::move(*io), std::move(*ping_thread), std::move(parts.poller),
                        std::move(shared)};
}

}  // namespace vantrel::strave::io_loop
