#include "streaming/streaming_client.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <pthread.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "config/config_class.hpp"
#include "error_conversions.hpp"
#include "module.hpp"
#include "observability/log.hpp"
#include "python/stream_callback_generated.hpp"
#include "runtime/async_bridge.hpp"
#include "runtime/delivery_depth.hpp"
#include "runtime/errors.hpp"
#include "runtime/interpreter.hpp"
#include "runtime/py_ref.hpp"
#include "runtime/runtime_cell.hpp"
#include "streaming/streaming_session.hpp"
#include "types/coerce.hpp"
#include "types/fluent.hpp"
#include "util/join_off_thread.hpp"
#include "util/threads.hpp"

namespace vantrel_py::standalone {

namespace lifecycle = vantrel::client::lifecycle;
namespace strave = vantrel::strave;
using vantrel::observability::log::field;
using namespace nb::literals;

namespace {

constexpr const char* kNotStarted = "streaming not started -- call start_streaming(callback) first";
constexpr const char* kSuperseded = "streaming start superseded by a concurrent stop/start";
constexpr const char* kJoinFaultLog = "vantrel-py-strave-dispatcher panicked; StreamingClient marked as failed";
// The kernel keeps 15 characters: distinct from the dispatcher's cut.
constexpr const char* kJoinerKernelName = "vantrel-py-join";
constexpr std::uint64_t kExitDrainMs = 5000;
constexpr auto kDispatcherGrace = std::chrono::milliseconds(250);
constexpr auto kPollStep = std::chrono::milliseconds(1);

[[noreturn]] void runtime_error(const std::string& message) {
  throw nb::builtin_exception(nb::exception_type::runtime_error, message.c_str());
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// What a stop took out of the client.
struct Taken {
  std::shared_ptr<strave::StreamingClient> session;
  lifecycle::DispatcherSession state{lifecycle::Idle{}};
  std::uint64_t panics_base = 0;
  std::uint64_t drops_base = 0;
};

bool finished_within(const lifecycle::DispatcherHandle& d, std::chrono::milliseconds grace) noexcept {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (!d.exit || d.exit->finished.load()) return true;
    if (std::chrono::steady_clock::now() - started >= grace) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

// With the interpreter lock released: waits for (or lets go) the taken
// dispatcher, records a fault its join found, adds what the final drain
// counted to the totals and releases the session.
void finish(Taken t, std::shared_ptr<DispatcherCell> cell, std::shared_ptr<Totals> totals, bool bounded,
            bool quiet) noexcept {
  try {
    if (auto* running = std::get_if<lifecycle::Running>(&t.state)) {
      lifecycle::DispatcherHandle& d = running->dispatcher;
      if (d.is_current_thread() || (t.session && t.session->on_io_thread())) {
        // Joining would wait for ourselves; the dispatcher ends with the ring.
        vantrel::util::threads::detach_quietly(d.thread);
      } else {
        if (bounded && !finished_within(d, kDispatcherGrace)) {
          // The rest waits for the join, wherever it runs.
          std::thread dispatcher = std::move(d.thread);
          vantrel::util::threads::join_off_thread(
              kJoinerKernelName, dispatcher, vantrel::util::threads::JoinWait::too_long,
              [t = std::move(t), cell, totals, quiet]() mutable noexcept {
                finish(std::move(t), std::move(cell), std::move(totals), false, quiet);
              });
          return;
        }
        vantrel::util::threads::join_quietly(d.thread);
        if (!quiet && d.exit && d.exit->panic && cell) {
          std::string reason = downcast_py_panic_payload(d.exit->panic);
          VANTREL_ERROR(kPythonLogTarget, kJoinFaultLog, field("reason", reason));
          std::lock_guard lock(cell->mutex);
          if (std::holds_alternative<lifecycle::Idle>(cell->state)) cell->state = lifecycle::Failed{std::move(reason)};
        }
      }
    }
    if (totals && t.session) {
      totals->panics.fetch_add(saturating_sub(t.session->panic_count(), t.panics_base));
      totals->drops.fetch_add(saturating_sub(t.session->dropped_count(), t.drops_base));
    }
    // An exit hook is dropped uncalled with the state.
    t = Taken{};
  } catch (...) {
  }
}

}  // namespace

// `read(session)` of the live session, else `none`. The interpreter lock is
// let go for the whole read: the session's reads may take core locks, and a
// reference dropped here may be the session's last (its release joins its
// threads).
template <class T, class Read>
T read_live(const StandaloneClient& self, T none, Read read) noexcept {
  try {
    nb::gil_scoped_release unlocked;
    std::shared_ptr<strave::StreamingClient> session = self.live();
    return session ? read(*session) : none;
  } catch (...) {
    return none;
  }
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
      reconnect_(std::move(validated.reconnect)) {}

StandaloneClient::~StandaloneClient() {
  try {
    Taken t;
    std::uint64_t key = 0;
    {
      std::lock_guard lock(inner_mutex_);
      t.session = std::move(inner_);
      inner_.reset();
      key = std::exchange(exit_stop_key_, 0);
    }
    {
      std::lock_guard lock(cell_->mutex);
      t.state = std::exchange(cell_->state, lifecycle::Idle{});
    }
    if (key != 0) remove_exit_stop(key);
    if (!t.session && !std::holds_alternative<lifecycle::Running>(t.state)) return;
    auto teardown = [&] {
      if (t.session) t.session->shutdown();
      // Nothing folded or filed for a drain: the totals go with the object.
      finish(std::move(t), cell_, nullptr, true, true);
    };
    if (gil_held()) {
      nb::gil_scoped_release unlocked;
      teardown();
    } else {
      teardown();
    }
  } catch (...) {
  }
}

std::shared_ptr<strave::StreamingClient> StandaloneClient::live() const {
  std::lock_guard lock(inner_mutex_);
  return inner_;
}

void StandaloneClient::start_streaming(nb::handle callback) {
  if (PyCallable_Check(callback.ptr()) == 0) errors::invalid_parameter_err(kNotCallable).raise();
  refuse_inside_delivery_handler();
  CallbackRef registration = std::make_shared<PyRef>(nb::borrow(callback));
  {
    std::lock_guard slot(callback_.mutex);
    bool live_session = false;
    {
      std::lock_guard lock(inner_mutex_);
      live_session = inner_ != nullptr;
    }
    if (live_session || callback_.registration) runtime_error(kAlreadyStarted);
    callback_.registration = registration;
  }
  CallbackReservation guard(callback_, registration);

  std::expected<std::shared_ptr<strave::StreamingClient>, strave::StreamError> built =
      std::unexpected(strave::StreamError{strave::StreamError::Kind::ConnectionRefused, "not started"});
  {
    nb::gil_scoped_release unlocked;
    built = strave::StreamingClientBuilder::from_config(creds_, streaming_, reconnect_).build();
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

  bool superseded = false;
  std::optional<std::string> spawn_failure;
  lifecycle::DispatcherSession previous{lifecycle::Idle{}};
  {
    std::lock_guard slot(callback_.mutex);
    if (callback_.registration != registration) {
      superseded = true;
    } else {
      {
        std::lock_guard lock(inner_mutex_);
        inner_ = session;
        exit_stop_key_ = key;
      }
      {
        // Held across the spawn: a thread that fails at once finds its
        // Running state recorded before it can publish the failure.
        std::lock_guard lock(cell_->mutex);
        try {
          auto exit = std::make_shared<lifecycle::ThreadExit>();
          std::thread thread([exit, registration, session, cell = cell_]() mutable noexcept {
            pthread_setname_np(pthread_self(), kPyDispatcherKernelName);
            try {
              run_py_dispatcher(std::move(registration), std::move(session), std::move(cell));
            } catch (...) {
              exit->panic = std::current_exception();
            }
            exit->finished.store(true);
          });
          lifecycle::Running running;
          running.drain_tracked = true;
          running.dispatcher = lifecycle::DispatcherHandle(std::move(thread), std::move(exit));
          previous = std::exchange(cell_->state, std::move(running));
        } catch (const std::exception& e) {
          spawn_failure = e.what();
        } catch (...) {
          spawn_failure = "unknown failure";
        }
      }
      if (spawn_failure) {
        std::lock_guard lock(inner_mutex_);
        inner_.reset();
        exit_stop_key_ = 0;
      } else {
        guard.disarm();
      }
    }
  }
  if (!superseded && !spawn_failure) return;
  remove_exit_stop(key);
  {
    nb::gil_scoped_release unlocked;
    session->shutdown();
    session.reset();
  }
  if (superseded) runtime_error(kSuperseded);
  runtime_error(fmt::format("failed to spawn streaming dispatcher thread: {}", *spawn_failure));
}

void StandaloneClient::stop_streaming(bool bounded) noexcept {
  try {
    Taken t;
    CallbackRef dropped;
    std::uint64_t key = 0;
    {
      std::lock_guard slot(callback_.mutex);
      {
        std::lock_guard lock(inner_mutex_);
        t.session = std::move(inner_);
        inner_.reset();
        key = std::exchange(exit_stop_key_, 0);
      }
      if (t.session) {
        t.panics_base = t.session->panic_count();
        t.drops_base = t.session->dropped_count();
        totals_->panics.fetch_add(t.panics_base);
        totals_->drops.fetch_add(t.drops_base);
      }
      dropped = std::move(callback_.registration);
      {
        std::lock_guard lock(cell_->mutex);
        t.state = std::exchange(cell_->state, lifecycle::Idle{});
      }
    }
    // The callable goes here, outside the locks (its release may run Python).
    dropped.reset();
    if (key != 0) remove_exit_stop(key);
    if (!t.session) return;
    {
      std::lock_guard lock(retired_mutex_);
      std::erase_if(retired_drain_flags_, [](const auto& flag) { return !flag || flag->load(); });
      retired_drain_flags_.push_back(t.session->threads_joined_flag());
    }
    // The shutdown takes core locks: not with the interpreter lock held.
    nb::gil_scoped_release unlocked;
    t.session->shutdown();
    finish(std::move(t), cell_, totals_, bounded, false);
  } catch (...) {
  }
}

void StandaloneClient::reconnect() {
  nb::object callable;
  {
    CallbackRef registration;
    {
      std::lock_guard slot(callback_.mutex);
      registration = callback_.registration;
    }
    if (!registration) runtime_error(kNoCallback);
    callable = registration->object();
  }
  std::shared_ptr<strave::StreamingClient> session = live();
  if (!session) runtime_error(kNotStarted);
  std::vector<std::pair<strave::SubscriptionKind, strave::Contract>> per_contract;
  std::vector<std::pair<strave::SubscriptionKind, strave::SecType>> full;
  {
    nb::gil_scoped_release unlocked;
    per_contract = session->active_subscriptions();
    full = session->active_full_subscriptions();
    session.reset();
  }
  stop_streaming(false);
  start_streaming(callable);
  session = live();
  if (!session) runtime_error(kNotStarted);
  std::expected<void, vantrel::error::Error> restored;
  {
    nb::gil_scoped_release unlocked;
    restored = session->restore_subscriptions(per_contract, full);
    session.reset();
  }
  if (!restored) errors::to_py_err(std::move(restored.error())).raise();
}

bool StandaloneClient::await_drain(std::uint64_t timeout_ms) noexcept {
  try {
    nb::gil_scoped_release unlocked;
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // A deadline past the clock's range means none.
    constexpr std::uint64_t kMaxMs = 1'000'000'000'000ULL;
    if (timeout_ms <= kMaxMs) deadline = now + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::size_t left = 0;
      {
        std::lock_guard lock(retired_mutex_);
        std::erase_if(retired_drain_flags_, [](const auto& flag) { return !flag || flag->load(); });
        left = retired_drain_flags_.size();
      }
      if (left == 0) return true;
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
      std::this_thread::sleep_for(kPollStep);
    }
  } catch (...) {
    return false;
  }
}

void StandaloneClient::exit_teardown() {
  stop_streaming(true);
  if (await_drain(kExitDrainMs)) return;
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
    nb::gil_scoped_release unlocked;
    {
      std::lock_guard lock(inner_mutex_);
      held = inner_ != nullptr;
    }
    if (held) {
      std::lock_guard lock(cell_->mutex);
      if (const auto* f = std::get_if<lifecycle::Failed>(&cell_->state)) failed = f->reason;
    }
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
  try {
    nb::gil_scoped_release unlocked;
    std::shared_ptr<strave::StreamingClient> session;
    bool failed = false;
    {
      std::lock_guard lock(inner_mutex_);
      session = inner_;
      if (session) {
        std::lock_guard cell(cell_->mutex);
        failed = std::holds_alternative<lifecycle::Failed>(cell_->state);
      }
    }
    const bool authenticated = session && !failed && session->is_authenticated();
    session.reset();
    return authenticated;
  } catch (...) {
    return false;
  }
}

std::uint64_t StandaloneClient::panic_count() const noexcept {
  return totals_->panics.load() + read_live(*this, std::uint64_t{0}, [](auto& s) { return s.panic_count(); });
}

std::uint64_t StandaloneClient::dropped_event_count() const noexcept {
  return totals_->drops.load() + read_live(*this, std::uint64_t{0}, [](auto& s) { return s.dropped_count(); });
}

void StandaloneClient::with_live(const strave::Subscription& sub, bool unsubscribe) {
  std::shared_ptr<strave::StreamingClient> session = live();
  if (!session) runtime_error(kNotStarted);
  std::expected<void, vantrel::error::Error> result;
  {
    nb::gil_scoped_release unlocked;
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
    nb::gil_scoped_release unlocked;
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
    nb::gil_scoped_release unlocked;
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
  nb::class_<StandaloneClient> cls(m, "StreamingClient", standalone::kStreamingClientClassDoc);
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
      [](const StandaloneClient& self) {
        return standalone::read_live(self, std::uint64_t{0}, [](auto& s) { return s.ring_occupancy(); });
      },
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
      nb::arg("sub").none(), nb::sig("def unsubscribe(self, sub: Subscription) -> None"));
  cls.def(
      "unsubscribe_many",
      [](StandaloneClient& self, nb::handle subs) { standalone::each_subscription(self, subs, true); },
      nb::arg("subs").none(), nb::sig("def unsubscribe_many(self, subs: typing.Iterable[Subscription]) -> None"));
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
