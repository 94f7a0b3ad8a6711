#include "streaming/streaming_client.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "client/dispatcher.hpp"
#include "config/config_class.hpp"
#include "error_conversions.hpp"
#include "module.hpp"
#include "observability/log.hpp"
#include "python/stream_callback_generated.hpp"
#include "runtime/async_bridge.hpp"
#include "runtime/blocking_bridge.hpp"
#include "runtime/delivery_depth.hpp"
#include "runtime/errors.hpp"
#include "runtime/interpreter.hpp"
#include "runtime/py_ref.hpp"
#include "runtime/runtime_cell.hpp"
#include "streaming/streaming_session.hpp"
#include "testing/testing.hpp"
#include "types/coerce.hpp"
#include "types/fluent.hpp"

namespace vantrel_py::standalone {

namespace strave = vantrel::strave;
using vantrel::observability::log::field;
using namespace nb::literals;

namespace {

constexpr const char* kNotStarted = "streaming not started -- call start_streaming(callback) first";
constexpr std::uint64_t kExitDrainMs = 5000;

// This client's threads and log lines, told apart from the unified client's.
// The kernel keeps 15 characters of a thread name: the joiner's are distinct
// from the dispatcher's cut.
constexpr vantrel::client::StreamingIdentity kIdentity{
    .dispatcher = kPyDispatcherThreadName,
    .dispatcher_kernel = kPyDispatcherKernelName,
    .joiner = "vantrel-py-join",
    .log_target = kPythonLogTarget,
    .dispatcher_panicked = "vantrel-py-strave-dispatcher panicked; StreamingClient marked as failed",
    // Every stopped session counts for await_drain, a failed one too.
    .drain_failed_sessions = true,
};

[[noreturn]] void runtime_error(const std::string& message) {
  throw nb::builtin_exception(nb::exception_type::runtime_error, message.c_str());
}

// `read()` with the interpreter lock let go, else `none` when it fails: the
// state's reads may take core locks, and a reference they drop may be a
// session's last (its release joins its threads).
template <class T, class Read>
T unlocked_or(T none, Read read) noexcept {
  try {
    ReleasedLock unlocked;
    return read();
  } catch (...) {
    return none;
  }
}

}  // namespace

// `read(session)` of the live session, else `none`.
template <class T, class Read>
T read_live(const StandaloneClient& self, T none, Read read) noexcept {
  return unlocked_or(none, [&] {
    std::shared_ptr<strave::StreamingClient> session = self.live();
    return session ? read(*session) : none;
  });
}

CallbackReservation::~CallbackReservation() {
  if (!armed_) return;
  CallbackRef taken;
  {
    std::lock_guard lock(slot_->mutex);
    if (slot_->registration == registration_) taken = std::move(slot_->registration);
  }
  // Both references go here, outside the slot's lock.
}

StandaloneClient::StandaloneClient(vantrel::auth::creds::Credentials creds, vantrel::config::DirectConfig validated)
    : creds_(std::move(creds)),
      streaming_(std::move(validated.streaming)),
      reconnect_(std::move(validated.reconnect)),
      reconnect_callable_(reconnect_hold(reconnect_)),
      state_(vantrel::client::StreamingState::create(kIdentity)) {}

StandaloneClient::~StandaloneClient() { drop_session(); }

void StandaloneClient::refuse_inherited() const {
  if (state_->inherited()) {
    errors::to_py_err(vantrel::error::Error::created_before_fork("this StreamingClient")).raise();
  }
}

void StandaloneClient::drop_session() noexcept {
  // A forked child lets the parent's session, slot and exit stop be: a
  // thread of the parent may have held the slot's lock at the fork. That
  // session is never destroyed there, so the two callables it shares with
  // this client go now (the mirror of the registration is read without the
  // slot's lock).
  if (state_->inherited()) {
    dismiss_callbacks();
    return;
  }
  try {
    std::uint64_t key = 0;
    {
      std::lock_guard slot(callback_.mutex);
      key = std::exchange(callback_.exit_stop_key, 0);
    }
    if (key != 0) remove_exit_stop(key);
    // Nothing live: the interpreter lock is kept, which finalisation may
    // need.
    if (!state_->slot_is_active()) return;
    if (gil_held()) {
      ReleasedLock unlocked;
      state_->stop(/*detach_join=*/true);
    } else {
      state_->stop(/*detach_join=*/true);
    }
  } catch (...) {
  }
}

void StandaloneClient::mirror_registration() noexcept {
  CallbackRef current;
  {
    std::lock_guard slot(callback_.mutex);
    current = callback_.registration;
  }
  // The one replaced goes outside the slot's lock.
  std::swap(collectable_, current);
}

std::shared_ptr<strave::StreamingClient> StandaloneClient::live() const { return state_->live(); }

void StandaloneClient::start_streaming(nb::handle callback) {
  SignalAbort abort;
  HeldStart started = start_held(callback, abort);
  open_or_undo(started, abort);
}

StandaloneClient::HeldStart StandaloneClient::start_held(nb::handle callback, SignalAbort& abort) {
  if (PyCallable_Check(callback.ptr()) == 0) errors::invalid_parameter_err(kNotCallable).raise();
  refuse_inherited();
  refuse_inside_delivery_handler();
  CallbackRef registration = std::make_shared<PyRef>(nb::borrow(callback));
  {
    std::lock_guard slot(callback_.mutex);
    // The slot is read without a lock, so this holds no core lock under the
    // interpreter lock.
    if (state_->slot_is_active() || callback_.registration) runtime_error(kAlreadyStarted);
    callback_.registration = registration;
  }
  // Runs after the reservation's undo, on every way out of the start.
  struct MirrorOnReturn {
    StandaloneClient& client;
    ~MirrorOnReturn() { client.mirror_registration(); }
  } mirror{*this};
  CallbackReservation guard(callback_, registration);

  std::expected<std::shared_ptr<strave::StreamingClient>, strave::StreamError> built =
      std::unexpected(strave::StreamError{strave::StreamError::Kind::ConnectionRefused, "not started"});
  {
    ReleasedLock unlocked;
    built = strave::StreamingClientBuilder::from_config(creds_, streaming_, reconnect_).abort_on(abort.flag()).build();
  }
  if (abort.raised()) {
    // Its last reference goes here: the session's threads are stopped and
    // joined before the handler's exception goes out.
    if (built) {
      ReleasedLock unlocked;
      (*built)->shutdown();
      built->reset();
    }
    abort.raise();
  }
  if (!built) errors::to_py_err(vantrel::error::from(std::move(built.error()))).raise();
  std::shared_ptr<strave::StreamingClient> session = std::move(*built);

  // A stop at exit only queues the session's shutdown: it holds no Python
  // reference and takes none of our locks. The callable is dropped after it,
  // which the handle and the dispatcher would otherwise keep past the
  // interpreter.
  const std::uint64_t key = add_exit_stop(
      [weak = std::weak_ptr<strave::StreamingClient>(session)] {
        if (auto s = weak.lock()) s->shutdown();
      },
      [weak = std::weak_ptr<PyRef>(registration)] {
        if (auto r = weak.lock()) r->release_at_exit();
      });

  HeldCount held = std::make_shared<std::atomic<std::uint64_t>>(0);
  vantrel::client::DispatcherBody body = [registration, held](const std::shared_ptr<vantrel::client::ReadyLatch>& latch,
                                                              std::shared_ptr<strave::StreamingClient> s,
                                                              std::shared_ptr<vantrel::client::StreamingState> st) mutable {
    if (latch->wait()) run_py_dispatcher(std::move(registration), std::move(s), std::move(st), std::move(held));
  };
  bool superseded = false;
  std::optional<std::string> spawn_failure;
  HeldStart started;
  started.registration = registration;
  {
    // The session lock is taken only with the interpreter lock given up; the
    // slot is let go before it is taken back.
    ReleasedLock unlocked;
    std::lock_guard slot(callback_.mutex);
    if (callback_.registration != registration) {
      superseded = true;
    } else {
      vantrel::client::StreamingState::SessionLock lock = state_->lock_session();
      auto published = vantrel::client::publish_session_locked(state_, lock, session, std::move(body),
                                                               /*drain_tracked=*/true, nullptr, {},
                                                               &started.delivery);
      if (published) {
        started.generation = state_->generation();
        callback_.exit_stop_key = key;
        callback_.held = std::move(held);
        guard.disarm();
      } else {
        spawn_failure = std::move(published.error());
      }
    }
  }
  if (!superseded && !spawn_failure) {
    // Not the last reference unless a stop came meanwhile, whose release
    // joins the session's threads.
    {
      ReleasedLock unlocked;
      session.reset();
    }
    return started;
  }
  remove_exit_stop(key);
  {
    ReleasedLock unlocked;
    session->shutdown();
    session.reset();
  }
  if (superseded) runtime_error(kSuperseded);
  runtime_error(*spawn_failure);
}

void StandaloneClient::open_or_undo(HeldStart& started, SignalAbort& abort) {
  // A signal that landed since the start's connect and login looked last
  // still ends it: the session it published is stopped, and no other.
  if (abort.raised()) {
    undo_start(started.generation, started.registration);
    abort.raise();
  }
  started.delivery.open();
}

void StandaloneClient::stop_streaming(bool bounded) noexcept {
  if (state_->inherited()) return;  // as drop_session
  try {
    std::optional<vantrel::client::TeardownExtract> taken;
    CallbackRef dropped;
    std::uint64_t key = 0;
    {
      // Under the callback slot: a start still connecting then finds its
      // registration gone and discards its session.
      ReleasedLock unlocked;
      std::lock_guard slot(callback_.mutex);
      taken = state_->extract_for_teardown(false, 0);
      dropped = std::move(callback_.registration);
      key = std::exchange(callback_.exit_stop_key, 0);
    }
    // The callable goes here, outside the locks (its release may run Python).
    dropped.reset();
    mirror_registration();
    if (key != 0) remove_exit_stop(key);
    if (!taken || !taken->client) return;
    ReleasedLock unlocked;
    state_->run_teardown(std::move(*taken), bounded);
  } catch (...) {
  }
}

void StandaloneClient::undo_start(std::uint64_t generation, const CallbackRef& registration) noexcept {
  if (state_->inherited()) return;  // as drop_session
  try {
    CallbackRef dropped;
    std::uint64_t key = 0;
    {
      ReleasedLock unlocked;
      {
        // Only while the slot still holds this start's callback: a stop
        // since has taken it, and a later start holds its own.
        std::lock_guard slot(callback_.mutex);
        if (callback_.registration == registration) {
          dropped = std::move(callback_.registration);
          key = std::exchange(callback_.exit_stop_key, 0);
        }
      }
      state_->undo_start(generation);
    }
    dropped.reset();
    mirror_registration();
    if (key != 0) remove_exit_stop(key);
  } catch (...) {
  }
}

void StandaloneClient::reconnect() {
  refuse_inherited();
  nb::object callable;
  {
    CallbackRef registration;
    {
      std::lock_guard slot(callback_.mutex);
      registration = callback_.registration;
    }
    // A collected client's registration holds no callable any more.
    if (!registration || !*registration) runtime_error(kNoCallback);
    callable = registration->object();
  }
  std::shared_ptr<strave::StreamingClient> session = live();
  if (!session) runtime_error(kNotStarted);
  std::vector<std::pair<strave::SubscriptionKind, strave::Contract>> per_contract;
  std::vector<std::pair<strave::SubscriptionKind, strave::SecType>> full;
  {
    ReleasedLock unlocked;
    per_contract = session->active_subscriptions();
    full = session->active_full_subscriptions();
    session.reset();
  }
  stop_streaming(false);
  // The delivery stays held through the restore, whose signal is looked at
  // after it, as for a start's: a reconnect that raises has delivered
  // nothing.
  SignalAbort abort;
  HeldStart started = start_held(callable, abort);
  std::expected<void, vantrel::error::Error> restored;
  bool live_then = false;
  {
    ReleasedLock unlocked;
    if (std::shared_ptr<strave::StreamingClient> now = live()) {
      live_then = true;
      restored = now->restore_subscriptions(per_contract, full);
    }
  }
  open_or_undo(started, abort);
  if (!live_then) runtime_error(kNotStarted);
  if (!restored) errors::to_py_err(std::move(restored.error())).raise();
}

bool StandaloneClient::await_drain(std::uint64_t timeout_ms) noexcept {
  return unlocked_or(false, [&] { return state_->await_drain(vantrel::client::drain_timeout(timeout_ms)); });
}

bool StandaloneClient::await_drain_of_close(std::uint64_t timeout_ms) noexcept {
  return unlocked_or(false, [&] { return state_->await_drain_of_close(vantrel::client::drain_timeout(timeout_ms)); });
}

void StandaloneClient::exit_teardown() {
  stop_streaming(true);
  if (await_drain_of_close(kExitDrainMs)) return;
  nb::module_ warnings = nb::module_::import_("warnings");
  warnings.attr("warn")(
      nb::str(fmt::format("streaming drain timed out after {}ms; consumer callback may still be firing.",
                          kExitDrainMs)
                  .c_str()),
      nb::handle(PyExc_RuntimeWarning), "stacklevel"_a = 2);
}

bool StandaloneClient::is_streaming() const noexcept {
  bool held = false;
  std::optional<std::string> failed;
  try {
    ReleasedLock unlocked;
    held = state_->slot_is_active();
    if (held) failed = state_->failure_reason();
  } catch (...) {
    return false;
  }
  if (failed) {
    VANTREL_DEBUG(kPythonLogTarget, "is_streaming: dispatcher failed", field("reason", *failed));
    return false;
  }
  return held;
}

bool StandaloneClient::is_authenticated() const noexcept {
  return unlocked_or(false, [&] { return state_->is_authenticated(); });
}

std::uint64_t StandaloneClient::panic_count() const noexcept {
  return unlocked_or(std::uint64_t{0}, [&] { return state_->total_panics(); });
}

std::uint64_t StandaloneClient::ring_occupancy() const noexcept {
  // Nothing live in a forked child, whose copy of the slot's lock a thread
  // of the parent may hold.
  if (state_->inherited()) return 0;
  return unlocked_or(std::uint64_t{0}, [&] {
    HeldCount held;
    {
      std::lock_guard slot(callback_.mutex);
      held = callback_.held;
    }
    std::shared_ptr<strave::StreamingClient> session = live();
    if (!session) return std::uint64_t{0};
    const std::uint64_t in_ring = session->ring_occupancy();
    const std::uint64_t out = held ? held->load(std::memory_order_relaxed) : 0;
    return std::min(in_ring + out, session->ring_capacity());
  });
}

std::uint64_t StandaloneClient::dropped_event_count() const noexcept {
  return unlocked_or(std::uint64_t{0}, [&] { return state_->total_drops(); });
}

void StandaloneClient::with_live(const strave::Subscription& sub, bool unsubscribe) {
  std::shared_ptr<strave::StreamingClient> session = live();
  if (!session) runtime_error(kNotStarted);
  std::expected<void, vantrel::error::Error> result;
  {
    ReleasedLock unlocked;
    result = unsubscribe ? session->unsubscribe(sub) : session->subscribe(sub);
    session.reset();
  }
  if (!result) errors::to_py_err(std::move(result.error())).raise();
}

namespace {

// ------------------------------------------------------------------ binding



vantrel::config::DirectConfig validated_or_raise(vantrel::config::DirectConfig config) {
  auto validated = std::move(config).validate();
  if (!validated) errors::to_py_err(std::move(validated.error())).raise();
  return std::move(*validated);
}

// The construction shared by __init__ and from_file: the configuration
// validated, the process runtime made from it when none exists yet.
void construct(StandaloneClient* self, vantrel::auth::creds::Credentials creds, vantrel::config::DirectConfig config) {
  vantrel::config::DirectConfig validated = validated_or_raise(std::move(config));
  runtime_from_config(validated.runtime);
  register_async_runtime();
  new (self) StandaloneClient(std::move(creds), std::move(validated));
}

nb::object from_file(nb::handle path, nb::handle config) {
  if (!path.is_valid() || !nb::isinstance<nb::str>(path)) coerce::wrong_type("from_file", "path", "str", path);
  const bool with_config = config.is_valid() && !config.is_none();
  if (with_config && !is_config(config)) coerce::wrong_type("from_file", "config", "Config or None", config);
  auto creds = vantrel::auth::creds::Credentials::from_file(nb::cast<std::string>(path));
  if (!creds) errors::to_py_err(std::move(creds.error())).raise();
  std::optional<vantrel::config::DirectConfig> chosen;
  if (with_config) {
    chosen.emplace(config_copy(config));
  } else {
    auto production = vantrel::config::DirectConfig::try_production();
    if (!production) errors::to_py_err(std::move(production.error())).raise();
    chosen.emplace(std::move(*production));
  }
  nb::handle cls = nb::type<StandaloneClient>();
  nb::object obj = nb::inst_alloc(cls);
  construct(nb::inst_ptr<StandaloneClient>(obj), std::move(*creds), std::move(*chosen));
  nb::inst_mark_ready(obj);
  return obj;
}

nb::list subscriptions_of(const StandaloneClient& self) {
  nb::list out;
  auto session = self.live();
  if (!session) return out;
  std::vector<std::pair<strave::SubscriptionKind, strave::Contract>> pairs;
  {
    ReleasedLock unlocked;
    pairs = session->active_subscriptions();
    session.reset();
  }
  for (auto& [kind, contract] : pairs) {
    out.append(nb::cast(fluent::PySubscription{strave::Subscription::contract(kind, std::move(contract))}));
  }
  return out;
}

nb::list full_subscriptions_of(const StandaloneClient& self) {
  nb::list out;
  auto session = self.live();
  if (!session) return out;
  std::vector<std::pair<strave::SubscriptionKind, strave::SecType>> pairs;
  {
    ReleasedLock unlocked;
    pairs = session->active_full_subscriptions();
    session.reset();
  }
  for (const auto& [kind, sec_type] : pairs) {
    std::optional<strave::FullSubscriptionKind> full;
    if (kind == strave::SubscriptionKind::Trade) full = strave::FullSubscriptionKind::Trades;
    if (kind == strave::SubscriptionKind::OpenInterest) full = strave::FullSubscriptionKind::OpenInterest;
    if (full) out.append(nb::cast(fluent::PySubscription{strave::Subscription::full(*full, sec_type)}));
  }
  return out;
}

// The exit teardown on the blocking pool, so the loop's thread never waits
// for the drain; resolves to False.
nb::object closing(nb::object client) {
  return resolve_on_pool([client = PyRef(std::move(client))]() mutable -> nb::object {
    try {
      nb::cast<StandaloneClient&>(client.get()).exit_teardown();
    } catch (nb::python_error&) {
      throw;
    } catch (nb::builtin_exception&) {
      throw;
    } catch (const std::exception& e) {
      runtime_error(fmt::format("streaming close task failed: {}", e.what()));
    }
    client.reset();
    return nb::bool_(false);
  });
}

constexpr const char* kStreamingClientClassDoc =
    "StreamingClient(creds, config)\n--\n\n"
    "The streaming-only client: opens only the streaming connection (no market-data channel). One session at a\n"
    "time, started with a callback that receives every event on the client's own dispatcher thread.";

void each_subscription(StandaloneClient& self, nb::handle subs, bool unsubscribe) {
  auto list = fluent::coerce_subscription_list(subs);
  for (const auto& s : list) self.with_live(s, unsubscribe);
}

}  // namespace

}  // namespace vantrel_py::standalone

namespace vantrel_py::testing {

void add_streaming_client_functions(nb::module_ t) {
  using standalone::StandaloneClient;
  t.def(
      "hold_callback_slot",
      [](const StandaloneClient& client) {
        ReleasedLock unlocked;
        client.slot_mutex_for_tests().lock();
      },
      nb::arg("client"),
      "Takes the StreamingClient's callback-slot lock and returns with it held; release_callback_slot, on the "
      "same thread, lets it go.");
  t.def(
      "release_callback_slot",
      [](const StandaloneClient& client) { client.slot_mutex_for_tests().unlock(); }, nb::arg("client"),
      "Lets go of the lock hold_callback_slot took on this thread.");
}

}  // namespace vantrel_py::testing

namespace vantrel_py {

void streaming_client_exit_stop(nb::handle client) noexcept {
  try {
    nb::cast<standalone::StandaloneClient&>(client).stop_streaming(true);
  } catch (...) {
  }
}

void register_streaming_client_class(nb::module_ m) {
  using standalone::StandaloneClient;
  if (add_existing<StandaloneClient>(m, "StreamingClient")) return;
  nb::class_<StandaloneClient> cls(m, "StreamingClient", standalone::kStreamingClientClassDoc,
                                   nb::type_slots(standalone::streaming_client_gc_slots()));
  cls.def(
      "__init__",
      [](StandaloneClient* self, nb::handle creds, nb::handle config) {
        if (!is_credentials(creds)) coerce::wrong_type("StreamingClient", "creds", "Credentials", creds);
        if (!is_config(config)) coerce::wrong_type("StreamingClient", "config", "Config", config);
        standalone::construct(self, credentials_copy(creds), config_copy(config));
      },
      nb::arg("creds").none(), nb::arg("config").none(),
      nb::sig("def __init__(self, creds: Credentials, config: Config) -> None"));
  cls.def_static("from_file", &standalone::from_file, nb::arg("path").none(), nb::arg("config").none() = nb::none(),
                 nb::sig("def from_file(path: str, config: Config | None = None) -> StreamingClient"),
                 "A client with the e-mail and password of a two-line file and `config` (or the production "
                 "settings). Connects nothing.");
  cls.def(
      "__enter__", [](nb::handle self) { return nb::borrow(self); },
      nb::sig("def __enter__(self) -> StreamingClient"));
  cls.def(
      "__exit__",
      [](StandaloneClient& self, nb::handle, nb::handle, nb::handle) {
        self.exit_teardown();
        return false;
      },
      nb::arg("_exc_type").none() = nb::none(), nb::arg("_exc_value").none() = nb::none(),
      nb::arg("_traceback").none() = nb::none(),
      nb::sig(kExitSignature));
  cls.def(
      "__aenter__", [](nb::handle self) { return resolved_awaitable(nb::borrow(self)); },
      nb::sig("def __aenter__(self) -> typing.Awaitable[StreamingClient]"));
  cls.def(
      "__aexit__",
      [](nb::handle self, nb::handle, nb::handle, nb::handle) { return standalone::closing(nb::borrow(self)); },
      nb::arg("_exc_type").none() = nb::none(), nb::arg("_exc_value").none() = nb::none(),
      nb::arg("_traceback").none() = nb::none(),
      nb::sig(kAsyncExitSignature));
  cls.def(
      "start_streaming", [](StandaloneClient& self, nb::handle callback) { self.start_streaming(callback); },
      nb::arg("callback").none(),
      nb::sig(kept(fmt::format("def start_streaming(self, callback: {}) -> None", events::kCallbackAnnotation))),
      "Registers the callback, connects and logs in, and starts delivering events to it.");
  cls.def("is_streaming", &StandaloneClient::is_streaming, "A session is held and its dispatcher has not failed.");
  cls.def("is_authenticated", &StandaloneClient::is_authenticated,
          "Streaming, and the session is logged in.");
  cls.def("active_subscriptions", &standalone::subscriptions_of, nb::sig("def active_subscriptions(self) -> list[Subscription]"),
          "The live session's per-contract subscriptions; [] when none.");
  cls.def("active_full_subscriptions", &standalone::full_subscriptions_of,
          nb::sig("def active_full_subscriptions(self) -> list[Subscription]"),
          "The live session's full-stream subscriptions (trades and open interest); [] when none.");
  cls.def("dropped_event_count", &StandaloneClient::dropped_event_count,
          "Events dropped on a full ring, over every session of this client.");
  cls.def(
      "ring_occupancy",
      &StandaloneClient::ring_occupancy,
      "Events published and not yet delivered in the live session's ring; 0 when none.");
  cls.def(
      "ring_capacity",
      [](const StandaloneClient& self) {
        return standalone::read_live(self, std::uint64_t{0}, [](auto& s) { return s.ring_capacity(); });
      },
      "Slots of the live session's ring; 0 when none.");
  cls.def("panic_count", &StandaloneClient::panic_count,
          "Callback exceptions and delivery faults, over every session of this client.");
  cls.def(
      "millis_since_last_event",
      [](const StandaloneClient& self) {
        return standalone::read_live(self, std::optional<std::uint64_t>{},
                                     [](auto& s) { return s.millis_since_last_event(); });
      },
      "Milliseconds since the live session's last inbound frame; None when none.");
  cls.def(
      "last_event_received_at_unix_nanos",
      [](const StandaloneClient& self) {
        return standalone::read_live(self, std::int64_t{0},
                                     [](auto& s) { return s.last_event_received_at_unix_nanos(); });
      },
      "Receive time of the live session's last inbound frame (ns since the epoch); 0 when none.");
  cls.def(
      "last_connected_addr",
      [](const StandaloneClient& self) {
        return standalone::read_live(self, std::optional<std::string>{},
                                     [](auto& s) { return std::optional<std::string>(s.last_connected_addr()); });
      },
      "The live session's \"host:port\"; None when none.");
  cls.def(
      "subscribe",
      [](StandaloneClient& self, nb::handle sub) { self.with_live(fluent::coerce_subscription(sub), false); },
      nb::arg("sub").none(), nb::sig("def subscribe(self, sub: Subscription) -> None"),
      "Subscribes one per-contract or full-stream subscription.");
  cls.def(
      "subscribe_many",
      [](StandaloneClient& self, nb::handle subs) { standalone::each_subscription(self, subs, false); },
      nb::arg("subs").none(), nb::sig("def subscribe_many(self, subs: typing.Iterable[Subscription]) -> None"),
      "Subscribes each item in order, one wire call each; the first failure stops and is raised.");
  cls.def(
      "unsubscribe",
      [](StandaloneClient& self, nb::handle sub) { self.with_live(fluent::coerce_subscription(sub), true); },
      nb::arg("sub").none(), nb::sig("def unsubscribe(self, sub: Subscription) -> None"),
      "Unsubscribes one per-contract or full-stream subscription.");
  cls.def(
      "unsubscribe_many",
      [](StandaloneClient& self, nb::handle subs) { standalone::each_subscription(self, subs, true); },
      nb::arg("subs").none(), nb::sig("def unsubscribe_many(self, subs: typing.Iterable[Subscription]) -> None"),
      "Unsubscribes each item in order, one wire call each; the first failure stops and is raised.");
  cls.def(
      "stop_streaming", [](StandaloneClient& self) { self.stop_streaming(false); },
      "Stops the session, waits until every event in its ring reached the callback, and clears the callback.");
  cls.def(
      "shutdown", [](StandaloneClient& self) { self.stop_streaming(false); }, "The same as stop_streaming().");
  cls.def("reconnect", &StandaloneClient::reconnect,
          "A new session under the registered callback, with the old session's subscriptions restored.");
  cls.def("await_drain", &StandaloneClient::await_drain, nb::arg("timeout_ms"),
          nb::sig("def await_drain(self, timeout_ms: int) -> bool"),
          "Waits until every stopped session has delivered its last event and let go of its threads; False when "
          "timeout_ms passes first.");
  cls.def(
      "streaming",
      [](nb::handle self, nb::handle callback) {
        return new_streaming_session(true, nb::borrow(self), nb::borrow(callback));
      },
      nb::arg("callback").none(),
      nb::sig(kept(fmt::format("def streaming(self, callback: {}) -> StreamingSession", events::kCallbackAnnotation))),
      "A StreamingSession over this client: `with client.streaming(cb) as s:` starts on enter, stops on exit.");
  cls.def("__repr__", [](const StandaloneClient& self) {
    return fmt::format("StreamingClient(streaming={}, hosts={})", self.is_streaming() ? "connected" : "none",
                       self.host_count());
  });
  add(m, "StreamingClient", cls);
}

}  // namespace vantrel_py
