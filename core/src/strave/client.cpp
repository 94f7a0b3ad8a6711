#include "strave/client.hpp"

#include <fmt/format.h>

#include <limits>
#include <span>
#include <variant>

#include "client/restore.hpp"
#include "error_conversions.hpp"
#include "observability/log.hpp"
#include "strave/client_checks.hpp"
#include "strave/framing.hpp"
#include "strave/io_loop/login.hpp"
#include "strave/io_loop/subscriptions.hpp"
#include "strave/protocol/wire.hpp"
#include "util/fork.hpp"
#include "util/join_off_thread.hpp"
#include "util/secret_traces.hpp"

namespace vantrel::strave {

namespace {

using observability::log::field;
using events::IoCommand;
using events::RemoveReason;

constexpr std::string_view kStraveTarget = "vantrel::strave";

error::Error disconnected(std::string message) {
  return error::Error::Stream{error::StreamErrorKind::Disconnected, std::move(message)};
}

// Microseconds as a duration, saturating where nanoseconds run out.
std::chrono::nanoseconds park_interval_of(std::uint64_t us) noexcept {
  constexpr std::uint64_t max_us = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
  if (us > max_us) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(us / 1'000'000) + std::chrono::nanoseconds((us % 1'000'000) * 1000);
}

std::string_view removal_reason_name(RemoveReason r) noexcept { return zelko::types::enums::to_string(r); }

// The first login's refusal as the caller sees it. Only bad credentials get
// the hint: a password with special characters is the usual cause.
error::Error login_rejected(RemoveReason reason) {
  switch (reason) {
    case RemoveReason::InvalidCredentials:
    case RemoveReason::InvalidLoginValues:
    case RemoveReason::InvalidCredentialsNullUser:
      VANTREL_WARN(kStraveTarget,
                   "STRAVE login failed. If your password contains special characters, try URL-encoding them.");
      return error::Error::Auth{error::AuthErrorKind::InvalidCredentials,
                                fmt::format("STRAVE server rejected login: {}", removal_reason_name(reason))};
    case RemoveReason::TooManyRequests:
      return error::Error::Stream{error::StreamErrorKind::TooManyRequests,
                                  fmt::format("server rejected login: {}", removal_reason_name(reason))};
    default:
      return disconnected(fmt::format("server rejected login: {}", removal_reason_name(reason)));
  }
}

SubscriptionKind tracked_kind(FullSubscriptionKind kind) noexcept {
  return kind == FullSubscriptionKind::Trades ? SubscriptionKind::Trade : SubscriptionKind::OpenInterest;
}

}  // namespace

// --- settings -------------------------------------------------------------------

SessionSettings SessionSettings::from(const config::HostList& hosts, const config::strave::StreamingConfig& streaming,
                                      const config::ReconnectConfig& reconnect) {
  SessionSettings s;
  s.hosts = hosts;
  s.io = io_loop::IoSettings::from(streaming, reconnect);
  s.ring_size = streaming.ring_size;
  s.wait = ring::WaitSettings{streaming.wait_mode, park_interval_of(streaming.park_interval_us)};
  s.consumer_core = streaming.consumer_cpu;
  s.replay_pace_ms = reconnect.replay_pace_ms;
  s.replay_burst_size = reconnect.replay_burst_size;
  return s;
}

// --- the handle -----------------------------------------------------------------

struct StreamingClient::Parts {
  std::string server;
  SessionSettings settings;
  io_loop::RunningSession running;
  std::shared_ptr<ring::RingCursors> cursors;
  io_loop::SpawnThread spawn;
  const clock::Clock* clock;
};

StreamingClient::StreamingClient(Parts parts)
    : server_(std::move(parts.server)),
      wait_(parts.settings.wait),
      consumer_core_(parts.settings.consumer_core),
      replay_pace_ms_(parts.settings.replay_pace_ms),
      replay_burst_size_(parts.settings.replay_burst_size),
      ring_capacity_(parts.settings.ring_size),
      clock_(parts.clock),
      shared_(std::move(parts.running.shared)),
      cursors_(std::move(parts.cursors)),
      panic_count_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      threads_joined_(std::make_shared<std::atomic<bool>>(false)),
      sender_(std::move(parts.running.sender)),
      io_thread_(std::move(parts.running.io_thread)),
      ping_thread_(std::move(parts.running.ping_thread)),
      io_thread_id_(io_thread_.joinable() ? std::optional(io_thread_.get_id()) : std::nullopt),
      spawn_(std::move(parts.spawn)),
      consumer_(std::move(parts.running.poller), parts.settings.consumer_core, panic_count_,
                std::shared_ptr<std::atomic<bool>>(shared_, &shared_->io_panicked)) {}

std::expected<std::shared_ptr<StreamingClient>, error::Error> StreamingClient::connect_with_stream(
    connection::Connection connection, const auth::creds::Credentials& credentials, SessionSettings settings,
    SessionSeams seams, util::AbortFlag abort) {
  // The whole login is a unit of work of the caller's thread: past the
  // exchange it still copies the credentials, for the I/O thread's logins
  // after a reconnect, and it goes back to the caller wiped.
  const util::secret_traces::Boundary login;
  if (!connection.stream) return std::unexpected(error::Error::config_internal("no connected stream"));
  if (seams.io.clock == nullptr) seams.io.clock = &clock::system_clock();
  connection::TlsStream& stream = *connection.stream;
  const std::chrono::nanoseconds login_timeout = settings.io.timeout;
  {
    // What the exchange left of the credentials on this thread is wiped
    // once the buffer is, before the wait for the verdict.
    const util::secret_traces::Boundary boundary;
    // The serialized credentials live only in this wiped buffer, released
    // (and zeroed) when the scope ends, whatever happens.
    auto payload = protocol::wire::build_login_payload(credentials);
    if (!payload) return std::unexpected(std::move(payload.error()));
    // Reads in slices, between which the wait looks at the flag and its
    // deadline.
    stream.set_read_timeout(io_loop::login::login_read_timeout(login_timeout));
    auto written = framing::write_raw_frame(stream, framing::kCredentialsCode,
                                            std::span<const std::uint8_t>(payload->data(), payload->size()));
    if (!written) return std::unexpected(std::move(written.error()));
  }
  VANTREL_DEBUG(kStraveTarget, fmt::format("sent CREDENTIALS to {}", connection.server));

  std::vector<events::StreamControl> control;
  auto verdict = io_loop::login::wait_for_login(stream, control, login_timeout, abort, *seams.io.clock);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (const auto* rejected = std::get_if<io_loop::login::Rejected>(&*verdict)) {
    return std::unexpected(login_rejected(rejected->reason));
  }
  // An abort that came with the verdict still wins: no thread has started.
  if (abort.raised()) return std::unexpected(connection::connect_aborted());
  std::string permissions = std::move(std::get<io_loop::login::Accepted>(*verdict).permissions);
  VANTREL_INFO(kStraveTarget, "STRAVE login successful", field("server", connection.server),
               field("permissions", permissions));
  // From here on an empty read returns after one slice, which the I/O loop
  // uses to interleave its writes and checks.
  stream.set_read_timeout(settings.io.read_slice);

  auto shared = std::make_shared<io_loop::SessionShared>();
  shared->set_last_connected_address(connection.server);
  shared->last_event_unix_nanos.store(io_loop::unix_nanos_now(*seams.io.clock));
  auto cursors = std::make_shared<ring::RingCursors>();
  auto ring_parts = ring::build_poller_producer<events::StreamEvent>(settings.ring_size, cursors);
  if (!ring_parts) return std::unexpected(std::move(ring_parts.error()));

  io_loop::SessionParts parts{std::move(connection.stream),
                              &credentials,
                              settings.hosts,
                              std::move(permissions),
                              std::move(control),
                              shared,
                              std::move(ring_parts->producer),
                              std::move(ring_parts->poller),
                              settings.io,
                              seams.io,
                              seams.spawn};
  auto running = io_loop::spawn_io_threads(std::move(parts));
  if (!running) return std::unexpected(std::move(running.error()));
  // Never destroyed in a forked child: its destructor would stop and join
  // threads that exist only in the parent, over the parent's connection.
  return std::shared_ptr<StreamingClient>(
      new StreamingClient(Parts{std::move(connection.server), std::move(settings), std::move(*running),
                                std::move(cursors), std::move(seams.spawn), seams.io.clock}),
      util::fork::DeleteInMakerOnly{});
}

// --- commands -------------------------------------------------------------------

std::expected<void, error::Error> StreamingClient::send_cmd(events::IoCommand command) {
  io_loop::SendError failure = io_loop::SendError::Disconnected;
  {
    std::lock_guard lock(sender_mutex_);
    if (sender_) {
      auto sent = sender_->try_send(std::move(command));
      if (sent) return {};
      failure = sent.error();
    }
  }
  if (failure == io_loop::SendError::Full) {
    return std::unexpected(
        disconnected(fmt::format(fmt::runtime(kCommandQueueFull), io_loop::COMMAND_CHANNEL_CAPACITY)));
  }
  return std::unexpected(disconnected("I/O thread has exited"));
}

io_loop::SendCommand StreamingClient::sender_fn() {
  return [this](events::IoCommand command) { return send_cmd(std::move(command)); };
}

std::expected<void, error::Error> StreamingClient::check_connected() const {
  if (shared_->stop.load()) return std::unexpected(disconnected("client is shut down"));
  if (shared_->authenticated.load(std::memory_order_acquire)) return {};
  return std::unexpected(disconnected("not authenticated"));
}

std::expected<void, error::Error> StreamingClient::subscribe(const Subscription& subscription) {
  if (const auto* c = subscription.per_contract()) return contract_subscription(c->kind, c->contract, false);
  const auto* f = subscription.full_stream();
  return send_full_stream(f->kind, f->sec_type, false);
}

std::expected<void, error::Error> StreamingClient::restore_subscriptions(
    const std::vector<std::pair<SubscriptionKind, Contract>>& per_contract,
    const std::vector<std::pair<SubscriptionKind, SecType>>& full) {
  auto failed = client::restore_subscriptions(per_contract, full, replay_pace_ms_, replay_burst_size_,
                                              [this](const Subscription& s) { return subscribe(s); });
  if (failed.empty()) return {};
  return std::unexpected(client::partial_reconnect(failed));
}

std::expected<void, error::Error> StreamingClient::unsubscribe(const Subscription& subscription) {
  if (const auto* c = subscription.per_contract()) return contract_subscription(c->kind, c->contract, true);
  const auto* f = subscription.full_stream();
  return send_full_stream(f->kind, f->sec_type, true);
}

std::expected<void, error::Error> StreamingClient::contract_subscription(SubscriptionKind kind,
                                                                         const Contract& contract, bool unsubscribe) {
  // What the feed never serves is refused first, whatever state the
  // session is in.
  if (auto checked = client_checks::check_contract_subscription(kind, contract, unsubscribe); !checked) {
    return checked;
  }
  if (auto connected = check_connected(); !connected) return connected;
  const std::int32_t request_id = shared_->request_ids.next();
  auto payload = protocol::wire::build_subscribe_payload(request_id, contract);
  if (!payload) return std::unexpected(std::move(payload.error()));
  const auto code = static_cast<std::uint8_t>(unsubscribe ? protocol::subscription::unsubscribe_code(kind)
                                                          : protocol::subscription::subscribe_code(kind));
  IoCommand command = IoCommand::write_frame(code, std::move(*payload));
  if (unsubscribe) {
    auto sent = io_loop::send_then_untrack_on_unsubscribe(shared_->pending, shared_->contract_subscriptions, kind,
                                                          contract, std::move(command), sender_fn());
    if (!sent) return sent;
    VANTREL_DEBUG(kStraveTarget, "sent unsubscribe", field("req_id", request_id),
                  field("kind", protocol::subscription::to_string(kind)), field("contract", contract.to_string()));
    return {};
  }
  auto sent = io_loop::track_inflight_subscribe(shared_->pending, shared_->contract_subscriptions, kind, contract,
                                                request_id, std::move(command), sender_fn());
  if (!sent) return sent;
  VANTREL_DEBUG(kStraveTarget, "sent subscription", field("req_id", request_id),
                field("kind", protocol::subscription::to_string(kind)), field("contract", contract.to_string()));
  return {};
}

std::expected<void, error::Error> StreamingClient::send_full_stream(FullSubscriptionKind kind, SecType sec_type,
                                                                   bool unsubscribe) {
  if (auto connected = check_connected(); !connected) return connected;
  if (auto checked = client_checks::check_full_subscription(kind, sec_type, unsubscribe); !checked) return checked;
  const std::int32_t request_id = shared_->request_ids.next();
  const auto payload = protocol::wire::build_full_subscribe_payload(request_id, sec_type);
  const auto code = static_cast<std::uint8_t>(unsubscribe ? protocol::subscription::unsubscribe_code(kind)
                                                          : protocol::subscription::subscribe_code(kind));
  IoCommand command = IoCommand::write_frame(code, std::vector<std::uint8_t>(payload.begin(), payload.end()));
  const SubscriptionKind tracked = tracked_kind(kind);
  if (unsubscribe) {
    auto sent = io_loop::send_then_untrack_on_unsubscribe(shared_->pending, shared_->full_subscriptions, tracked,
                                                          sec_type, std::move(command), sender_fn());
    if (!sent) return sent;
    VANTREL_DEBUG(kStraveTarget, "sent full-stream unsubscribe frame", field("req_id", request_id),
                  field("sec_type", zelko::types::enums::to_string(sec_type)), field("unsubscribe", true));
    return {};
  }
  auto sent = io_loop::track_inflight_subscribe(shared_->pending, shared_->full_subscriptions, tracked, sec_type,
                                                request_id, std::move(command), sender_fn());
  if (!sent) return sent;
  VANTREL_DEBUG(kStraveTarget, "sent full-stream subscription frame", field("req_id", request_id),
                field("sec_type", zelko::types::enums::to_string(sec_type)), field("unsubscribe", false));
  return {};
}

// --- status ---------------------------------------------------------------------

bool StreamingClient::is_authenticated() const noexcept {
  return shared_->authenticated.load(std::memory_order_acquire);
}

std::vector<std::pair<SubscriptionKind, Contract>> StreamingClient::active_subscriptions() const {
  std::vector<std::pair<SubscriptionKind, Contract>> out;
  std::lock_guard lock(shared_->contract_subscriptions.mutex);
  out.reserve(shared_->contract_subscriptions.entries.size());
  for (const auto& e : shared_->contract_subscriptions.entries) out.emplace_back(e.kind, e.contract);
  return out;
}

std::vector<std::pair<SubscriptionKind, SecType>> StreamingClient::active_full_subscriptions() const {
  std::vector<std::pair<SubscriptionKind, SecType>> out;
  std::lock_guard lock(shared_->full_subscriptions.mutex);
  out.reserve(shared_->full_subscriptions.entries.size());
  for (const auto& e : shared_->full_subscriptions.entries) out.emplace_back(e.kind, e.sec_type);
  return out;
}

std::string StreamingClient::last_connected_addr() const { return shared_->last_connected_address(); }

std::int64_t StreamingClient::last_event_received_at_unix_nanos() const noexcept {
  return shared_->last_event_unix_nanos.load();
}

std::optional<std::uint64_t> StreamingClient::millis_since_last_event() const noexcept {
  const std::int64_t last = shared_->last_event_unix_nanos.load();
  if (last <= 0) return std::nullopt;
  const std::int64_t now = io_loop::unix_nanos_now(*clock_);
  // Both are non-negative, so the difference cannot overflow.
  const std::int64_t diff = now - last;
  return diff < 0 ? 0 : static_cast<std::uint64_t>(diff) / 1'000'000;
}

std::uint64_t StreamingClient::dropped_count() const noexcept { return shared_->dropped_events.load(); }

std::uint64_t StreamingClient::panic_count() const noexcept { return consumer_.panic_count(); }

std::uint64_t StreamingClient::ring_occupancy() const noexcept { return cursors_ ? cursors_->occupancy() : 0; }

bool StreamingClient::on_io_thread() const noexcept {
  return io_thread_id_.has_value() && *io_thread_id_ == std::this_thread::get_id();
}

bool StreamingClient::reconnects_exhausted() const noexcept { return shared_->reconnects_exhausted.load(); }

bool StreamingClient::io_thread_panicked() const noexcept { return shared_->io_panicked.load(); }

// --- teardown -------------------------------------------------------------------

void StreamingClient::shutdown() {
  if (shared_->stop.exchange(true)) return;
  VANTREL_INFO(kStraveTarget, "shutting down STRAVE client", field("server", server_));
  // The I/O thread may be gone already; the stop flag ends it either way.
  (void)send_cmd(IoCommand::shutdown());
  {
    std::lock_guard lock(shared_->contract_subscriptions.mutex);
    shared_->contract_subscriptions.entries.clear();
  }
  {
    std::lock_guard lock(shared_->full_subscriptions.mutex);
    shared_->full_subscriptions.entries.clear();
  }
  shared_->authenticated.store(false);
  VANTREL_DEBUG(kStraveTarget, "STRAVE shutdown signal sent");
}

StreamingClient::~StreamingClient() {
  try {
    shared_->stop.store(true);
    (void)send_cmd(IoCommand::shutdown());
    {
      // Without the handle's sender the I/O thread also learns of the end
      // from the channel, even when the shut-down command found it full.
      std::lock_guard lock(sender_mutex_);
      sender_.reset();
    }
  } catch (...) {
  }

  const std::thread::id me = std::this_thread::get_id();
  std::optional<std::thread::id> drainer;
  try {
    drainer = consumer_.drainer_thread();
  } catch (...) {
  }
  try {
    consumer_.release_state();
  } catch (...) {
  }

  std::thread threads[] = {std::move(ping_thread_), std::move(io_thread_)};
  const bool joining_would_wait_for_me = (drainer && *drainer == me) || (io_thread_id_ && *io_thread_id_ == me);
  util::threads::StartThread refuse = [](std::string_view, std::function<void()>) {
    return std::expected<std::thread, std::string>(std::unexpected("no thread starter"));
  };
  const util::threads::StartThread& start = spawn_ ? spawn_ : refuse;
  const auto outcome = util::threads::join_off_thread(
      "strave-shutdown-detach", threads,
      joining_would_wait_for_me ? util::threads::JoinWait::for_caller : util::threads::JoinWait::ends,
      [joined = threads_joined_]() noexcept { joined->store(true); }, start);
  if (outcome.joined == util::threads::Joined::let_go) {
    VANTREL_WARN(kStraveTarget,
                 "failed to spawn strave-shutdown-detach; handles will be leaked rather than attempting an inline "
                 "join that would deadlock the current thread",
                 field("error", outcome.failure));
  }
}

// --- builder --------------------------------------------------------------------

StreamingClientBuilder::StreamingClientBuilder(const auth::creds::Credentials& credentials,
                                               const config::HostList& hosts,
                                               const config::strave::StreamingConfig& streaming,
                                               const config::ReconnectConfig& reconnect)
    : credentials_(&credentials), hosts_(&hosts), streaming_(streaming), reconnect_(reconnect) {}

StreamingClientBuilder StreamingClientBuilder::with_hosts(const auth::creds::Credentials& credentials,
                                                          const config::HostList& hosts,
                                                          const config::strave::StreamingConfig& streaming,
                                                          const config::ReconnectConfig& reconnect) {
  return StreamingClientBuilder(credentials, hosts, streaming, reconnect);
}

StreamingClientBuilder StreamingClientBuilder::from_config(const auth::creds::Credentials& credentials,
                                                           const config::strave::StreamingConfig& streaming,
                                                           const config::ReconnectConfig& reconnect) {
  return StreamingClientBuilder(credentials, streaming.hosts, streaming, reconnect);
}

StreamingClientBuilder&& StreamingClientBuilder::with_seams(SessionSeams seams) && {
  seams_ = std::move(seams);
  return std::move(*this);
}

StreamingClientBuilder&& StreamingClientBuilder::abort_on(util::AbortFlag abort) && {
  abort_ = abort;
  return std::move(*this);
}

std::expected<std::shared_ptr<StreamingClient>, StreamError> StreamingClientBuilder::build() && {
  if (auto checked = client_checks::check_build_settings(streaming_); !checked) {
    return std::unexpected(error::to_stream_error(std::move(checked.error())));
  }
  const config::HostList ordered = connection::order_hosts(*hosts_, std::nullopt);
  const std::chrono::milliseconds read_timeout(streaming_.timeout_ms);
  auto connected = connection::connect_to_servers(ordered, std::chrono::milliseconds(streaming_.connect_timeout_ms),
                                                  read_timeout, read_timeout, connection::keepalive_of(streaming_),
                                                  abort_);
  if (!connected) return std::unexpected(error::to_stream_error(std::move(connected.error())));
  auto client = StreamingClient::connect_with_stream(std::move(*connected), *credentials_,
                                                     SessionSettings::from(*hosts_, streaming_, reconnect_),
                                                     std::move(seams_), abort_);
  if (!client) return std::unexpected(error::to_stream_error(std::move(client.error())));
  return std::move(*client);
}

}  // namespace vantrel::strave
