// StreamView and the Client members that hand it out (`stream`,
// `streaming`). Delivery: the core dispatcher calls the pass scope below once
// per drain pass; it takes the interpreter lock for the pass, and the handler
// turns each event into its Python object and calls the registered callable.

#include "streaming/stream_view.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/stream_surface.hpp"
#include "client/streaming_state.hpp"
#include "strave/ring_consumer.hpp"
#include "module.hpp"
#include "python/stream_callback_generated.hpp"
#include "runtime/blocking_bridge.hpp"
#include "runtime/errors.hpp"
#include "runtime/interpreter.hpp"
#include "streaming/callback_call.hpp"
#include "streaming/event_run.hpp"
#include "streaming/record_batch_stream.hpp"
#include "streaming/streaming_session.hpp"
#include "types/coerce.hpp"
#include "types/events.hpp"
#include "types/fluent.hpp"
#include "util/fork.hpp"

namespace vantrel_py {

namespace {

using vantrel::client::StreamSurface;
using vantrel::strave::protocol::subscription::FullSubscriptionKind;
using vantrel::strave::protocol::subscription::Subscription;
using vantrel::strave::protocol::subscription::SubscriptionKind;



// Runs a core call with the interpreter lock released. Even the quick reads
// go through here: each may hold the last reference to a retired session,
// whose release joins threads that log through Python.
template <class F>
auto unlocked(F&& f) {
  ReleasedLock released;
  return std::forward<F>(f)();
}

// --------------------------------------------------------------- delivery

// Thrown by the handler after a callback raised: the consumer that called
// the handler counts it on the session that delivered the event, which stays
// right even for a final drain after the session left the client's slot.
struct CallbackRaised {};

// What the handler and the pass scope of one started session share. Lives
// as long as the dispatcher keeps either of them; its end is the session's
// end as far as the exit hook is concerned.
struct Delivery {
  explicit Delivery(Registration r) noexcept : registration(std::move(r)) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery();

  Registration registration;
  // Its events out of the ring and still to come: a view's ring occupancy
  // counts them (held_of).
  std::shared_ptr<std::atomic<std::uint64_t>> held = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The contract objects of the session's events (used by the dispatcher
  // thread only, with the interpreter lock held).
  ContractCells cells;
  // Set by the scope for the pass it runs with the interpreter lock; a pass
  // without it (the interpreter is finalising) releases its events undelivered.
  // Only the dispatcher thread touches it.
  bool python = false;
  // The callable of the pass that runs, read afresh by each and held by it:
  // a collected client lets its callable go between passes (client_gc.cpp).
  // Only the dispatcher thread touches it, with the interpreter lock.
  PyObject* target = nullptr;
  LockTurns turns;  // the dispatcher thread's, like `python`
  std::optional<std::uint64_t> exit_key;

  // The session this delivery drains, as the client's slot showed it once
  // the start returned. Until then each event goes to the callback by a
  // call of its own, whose raise the consumer counts on the session that
  // delivered it. Once known, events go a run at a time (the run of a pass's
  // last events is delivered after the pass, outside any handler call): a
  // raise is then counted here, on the session, and its warning logged once
  // the pass let go of the interpreter lock, as the consumer logs its own.
  // (A stop and a new start between the start's return and its read of the
  // slot would name the newer session: the client's totals, the only count
  // anyone reads, stay the same.) The session outlives its dispatcher's
  // passes. Both are set and read with the interpreter lock held.
  std::weak_ptr<vantrel::strave::StreamingClient> session;
  bool runs = false;
  EventRun run;
  std::vector<std::uint64_t> raise_warnings;  // logged after the pass
};

// The held counts of the live deliveries by their registration, which a
// view reaches through its client's slot: a ring occupancy counts the events
// a dispatcher took out of the ring and has still to deliver.
struct HeldCounts {
  std::mutex mutex;
  std::unordered_map<const CallbackRegistration*, std::weak_ptr<std::atomic<std::uint64_t>>> by_registration;
};

HeldCounts& held_counts() {
  static auto* counts = [] {
    auto* made = new HeldCounts();  // leaked: dispatchers may end after the module's statics
    // The parent's deliveries are not the child's; a thread of the parent
    // may have held the lock.
    vantrel::util::fork::renew_in_child(*made);
    return made;
  }();
  return *counts;
}

void register_held(const Delivery& d) {
  HeldCounts& counts = held_counts();
  std::lock_guard lock(counts.mutex);
  counts.by_registration[d.registration.get()] = d.held;
}

std::uint64_t held_of(const Registration& r) noexcept {
  if (!r) return 0;
  try {
    HeldCounts& counts = held_counts();
    std::lock_guard lock(counts.mutex);
    auto it = counts.by_registration.find(r.get());
    if (it == counts.by_registration.end()) return 0;
    auto held = it->second.lock();
    return held ? held->load(std::memory_order_relaxed) : 0;
  } catch (...) {
    return 0;
  }
}

Delivery::~Delivery() {
  if (exit_key) remove_exit_stop(*exit_key);
  try {
    HeldCounts& counts = held_counts();
    std::lock_guard lock(counts.mutex);
    auto it = counts.by_registration.find(registration.get());
    if (it != counts.by_registration.end() && it->second.lock() == held) counts.by_registration.erase(it);
  } catch (...) {
  }
}

// Counts a run's raise on the delivering session, with the consumer's
// warning cadence (the first, then every 1,024th).
void count_run_raise(void* ctx) noexcept {
  auto& d = *static_cast<Delivery*>(ctx);
  std::shared_ptr<vantrel::strave::StreamingClient> s = d.session.lock();
  if (!s) return;
  s->record_panic();
  const std::uint64_t now = s->panic_count();
  if (now != 1 && now % 1024 != 0) return;
  try {
    d.raise_warnings.push_back(now);
  } catch (...) {
    // out of memory: the warning is the one thing lost
  }
}

// After a start that returned the session live: the delivery drains that
// session, read here with the interpreter lock given up (the state's lock is
// taken; the reference read goes before the lock is taken back).
std::weak_ptr<vantrel::strave::StreamingClient> started_session(const std::shared_ptr<CoreClient>& client) noexcept {
  try {
    return client->streaming_state()->live();
  } catch (...) {
    return {};
  }
}

// Set with the interpreter lock held, under which the dispatcher reads it.
void adopt_session(Delivery& d, std::weak_ptr<vantrel::strave::StreamingClient> session) noexcept {
  if (session.expired()) return;
  d.session = std::move(session);
  d.runs = true;
}

// One event into the delivery's run. A failed conversion is reported as
// the one-call path reports it (any exception: a Python error is one).
void stage(Delivery& d, const vantrel::strave::events::StreamEvent& event) {
  try {
    d.run.stage(event, d.target, d.cells, RaiseSink{&count_run_raise, &d}, d.turns);
  } catch (const std::exception&) {
    write_unraisable_current_exception();
  }
}

void deliver(Delivery& d, const vantrel::strave::events::StreamEvent& event) {
  // Checked per event too: a long pass must stop calling Python as soon as
  // the exit hook starts, since finalisation waits only a short while for it.
  if (!d.python || d.target == nullptr || interpreter_finalizing()) return;
  if (d.runs) {
    stage(d, event);
    return;
  }
  nb::object typed;
  try {
    typed = strave_event_to_typed(event, d.cells);
  } catch (const std::exception&) {
    // Python errors included (nb::python_error is one).
    write_unraisable_current_exception();
    return;
  }
  PyObject* result = call_with_event(d.target, typed.ptr());
  if (result != nullptr) {
    Py_DECREF(result);
    d.cells.offer_spare(std::move(typed));
    d.turns.after_event();
    return;
  }
  end_forked_child_on_system_exit();
  PyErr_WriteUnraisable(nullptr);
  d.turns.after_event();
  throw CallbackRaised{};
}

// The handler and scope for a session delivering to `registration`, and
// the delivery they share (for the start to name its session); the session's
// shutdown is registered with the exit hook until the two are gone.
struct DeliveryParts {
  vantrel::client::EventHandler handler;
  vantrel::client::PassScope scope;
  std::shared_ptr<Delivery> delivery;
};

DeliveryParts delivery_for(Registration registration, const std::shared_ptr<CoreClient>& client) {
  auto d = std::make_shared<Delivery>(std::move(registration));
  d->run.count_held_in(d->held.get());
  register_held(*d);
  // At exit: queue the shutdown of whatever session is live, no join, no
  // Python reference, no session lock; then drop the callable, which the
  // slot and this delivery would otherwise keep past the interpreter.
  d->exit_key = add_exit_stop(
      [state = std::weak_ptr<vantrel::client::StreamingState>(client->streaming_state())] {
        if (auto s = state.lock()) {
          if (auto live = s->live()) live->shutdown();
        }
      },
      [weak = std::weak_ptr<CallbackRegistration>(d->registration)] {
        if (auto r = weak.lock()) r->callable.release_at_exit();
      });
  vantrel::client::EventHandler handler = [d](const vantrel::strave::events::StreamEvent& event) {
    deliver(*d, event);
  };
  vantrel::client::PassScope scope = [d](vantrel::strave::ring::DrainPass& pass) {
    // One thread state for the dispatcher thread's life (released when the
    // thread ends): each pass then only hands the lock over.
    static thread_local KeepThreadState keep;
    {
      GilAcquire gil;
      // Checked again once the lock is ours: the exit hook may have started
      // while this thread waited for it.
      if (!gil.acquired() || interpreter_finalizing()) {
        pass();
        return;
      }
      // Held for the pass: a collection the pass runs into (its own
      // allocations may start one) finds the callable reachable.
      struct PassTarget {
        nb::object pinned;
        PyObject*& target;
        PassTarget(PyObject*& t, nb::object p) noexcept : pinned(std::move(p)), target(t) { target = pinned.ptr(); }
        ~PassTarget() { target = nullptr; }
      } in_pass(d->target, d->registration->callable ? d->registration->callable.object() : nb::object());
      struct PythonFlag {
        bool& flag;
        explicit PythonFlag(bool& f) noexcept : flag(f) { flag = true; }
        ~PythonFlag() { flag = false; }
      } in_python(d->python);
      pass();
      // The pass's last events: the ring's slots are released by now, not
      // their objects.
      if (d->runs && d->target != nullptr) {
        d->turns.after_events(d->run.deliver(d->target, d->cells, RaiseSink{&count_run_raise, d.get()}));
      }
    }
    for (const std::uint64_t n : d->raise_warnings) vantrel::strave::ring::detail::log_handler_panic(n);
    d->raise_warnings.clear();
  };
  return {std::move(handler), std::move(scope), std::move(d)};
}

// ------------------------------------------------------------ arguments

[[noreturn]] void argument_error(const char* method, const char* name, const std::string& what) {
  throw nb::type_error(fmt::format("{}() argument '{}' must be {}", method, name, what).c_str());
}


// An int in [0, max] or the argument error naming `name`.
std::uint64_t unsigned_arg(nb::handle value, const char* method, const char* name, std::uint64_t max,
                           const char* range) {
  if (!PyLong_Check(value.ptr())) {
    argument_error(method, name, fmt::format("an int in {}, not {}", range, coerce::type_name_of(value)));
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    argument_error(method, name, fmt::format("an int in {}", range));
  }
  if (v > max) argument_error(method, name, fmt::format("an int in {}", range));
  return v;
}

std::optional<std::uint64_t> optional_unsigned(nb::handle value, const char* name, std::uint64_t max,
                                               const char* range) {
  if (value.is_none()) return std::nullopt;
  return unsigned_arg(value, "batches", name, max, range);
}

// ------------------------------------------------------------ the methods

// The core client a view acts on, as a reference of the caller's. In a
// forked child a view's core may be the one inherited from the parent (a
// view made before the fork, or in the child before its client replaced the
// core): it follows its client to the core that replaced it. What needs a
// session of this process (`connect`: a start, a reconnect, a subscription)
// has the client replace an inherited core first, which logs in; every
// other call, a stop or a read, acts on the core as it is, and finds nothing
// live on an inherited one. Needs the interpreter lock.
std::shared_ptr<CoreClient> core_of(StreamView& view, bool connect) {
  if (!view.client->inherited()) return view.client;
  const Client& owner = nb::cast<const Client&>(view.owner);
  std::shared_ptr<CoreClient> now = connect ? owner.client_arc() : owner.core_now();
  if (now && now != view.client) {
    std::swap(view.client, now);
    release_unlocked(now);
  }
  return view.client;
}

template <class Read>
auto read_surface(StreamView& self, Read read) {
  std::shared_ptr<CoreClient> core = core_of(self, false);
  return unlocked([&] { return read(StreamSurface(*core)); });
}

void stop_streaming(StreamView& self) {
  Registration r0 = self.slot->current();
  read_surface(self, [](const StreamSurface& surface) { surface.stop_streaming(); });
  Registration taken = self.slot->clear_if(r0);
}

// After a start that a signal handler interrupted: the session it started,
// if any, is stopped (its dispatcher joined), and no other, then the
// handler's exception is raised.
[[noreturn]] void undo_interrupted_start(const std::shared_ptr<CoreClient>& client,
                                         std::optional<std::uint64_t> started, SignalAbort& abort) {
  if (started) unlocked([&] { client->undo_start(*started); });
  abort.raise();
}

void reconnect(StreamView& self) {
  Registration r0 = self.slot->current();
  // A collected client's registration holds no callable any more.
  if (!r0 || !r0->callable) throw nb::builtin_exception(nb::exception_type::runtime_error, kNoCallback);
  // The parent's session, in a forked child: not to be taken over there.
  if (r0->inherited()) {
    errors::to_py_err(vantrel::error::Error::created_before_fork("this client's streaming session")).raise();
  }
  const std::shared_ptr<CoreClient> client = core_of(self, true);
  auto r1 = std::make_shared<CallbackRegistration>(r0->callable.object());
  auto [handler, scope, delivery] = delivery_for(r1, client);
  std::weak_ptr<vantrel::strave::StreamingClient> session;
  std::optional<std::uint64_t> published;
  SignalAbort abort(SignalAbort::Looks::every);
  // Opened only once the last look below has passed (or dismissed by the
  // undo), so that a reconnect that raises has delivered nothing.
  vantrel::client::HeldDelivery held;
  auto result = unlocked([&, h = std::move(handler), s = std::move(scope)]() mutable {
    auto started = client->reconnect_streaming_scoped(std::move(h), std::move(s), abort.flag(), &published, &held);
    // Published, the session is up, also when its restore failed in part.
    if (published) session = started_session(client);
    return started;
  });
  // The undo leaves the old session's subscriptions saved for the next
  // reconnect, as a failed start does.
  if (abort.raised()) undo_interrupted_start(client, published, abort);
  if (!published) raise_start_error(std::move(result.error()));
  // A session left up by its restore's failure (PartialReconnect) is the
  // client's as a restored one is: the slot holds its registration, which
  // the collector then sees, and its delivery runs; then the error is raised.
  adopt_session(*delivery, std::move(session));
  Registration replaced = self.slot->replace_if(r0, std::move(r1));
  held.open();
  if (!result) raise_start_error(std::move(result.error()));
}

void subscribe_each(StreamView& self, nb::handle subs, bool subscribe) {
  std::vector<Subscription> items = fluent::coerce_subscription_list(subs);
  if (items.empty()) return;
  const std::shared_ptr<CoreClient> client = core_of(self, true);
  auto result = unlocked([&]() -> std::expected<void, vantrel::error::Error> {
    for (const Subscription& s : items) {
      auto r = subscribe ? client->subscribe(s) : client->unsubscribe(s);
      if (!r) return r;
    }
    return {};
  });
  errors::or_raise(std::move(result));
}

void subscribe_one(StreamView& self, nb::handle sub, bool subscribe) {
  Subscription s = fluent::coerce_subscription(sub);
  const std::shared_ptr<CoreClient> client = core_of(self, true);
  auto result = unlocked([&] {
    StreamSurface surface(*client);
    return subscribe ? surface.subscribe(s) : surface.unsubscribe(s);
  });
  errors::or_raise(std::move(result));
}

nb::list active_subscriptions(StreamView& self) {
  auto pairs =
      errors::or_raise(read_surface(self, [](const StreamSurface& surface) { return surface.active_subscriptions(); }));
  nb::list out;
  for (auto& [kind, contract] : pairs) {
    out.append(nb::cast(fluent::PySubscription{Subscription::contract(kind, std::move(contract))}));
  }
  return out;
}

nb::list active_full_subscriptions(StreamView& self) {
  auto pairs = errors::or_raise(
      read_surface(self, [](const StreamSurface& surface) { return surface.active_full_subscriptions(); }));
  nb::list out;
  for (const auto& [kind, sec_type] : pairs) {
    // The fluent type has no whole-stream form of quotes or market values.
    std::optional<FullSubscriptionKind> full;
    if (kind == SubscriptionKind::Trade) full = FullSubscriptionKind::Trades;
    if (kind == SubscriptionKind::OpenInterest) full = FullSubscriptionKind::OpenInterest;
    if (full) out.append(nb::cast(fluent::PySubscription{Subscription::full(*full, sec_type)}));
  }
  return out;
}

bool await_drain(StreamView& self, nb::handle timeout_ms) {
  const std::uint64_t ms =
      unsigned_arg(timeout_ms, "await_drain", "timeout_ms", std::numeric_limits<std::uint64_t>::max(), "0..2**64-1");
  return read_surface(self,
                      [&](const StreamSurface& surface) { return surface.await_drain(vantrel::client::drain_timeout(ms)); });
}

nb::object batches(StreamView& self, nb::handle batch_size, nb::handle linger_ms, nb::handle backpressure,
                   nb::handle capacity) {
  constexpr auto kWord = static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max());
  auto size = optional_unsigned(batch_size, "batch_size", kWord, "0..sys.maxsize*2+1");
  auto linger = optional_unsigned(linger_ms, "linger_ms", std::numeric_limits<std::uint64_t>::max(), "0..2**64-1");
  std::optional<std::string> mode;
  if (!backpressure.is_none()) {
    if (!nb::isinstance<nb::str>(backpressure)) {
      argument_error("batches", "backpressure", fmt::format("str or None, not {}", coerce::type_name_of(backpressure)));
    }
    mode = nb::cast<std::string>(backpressure);
  }
  auto cap = optional_unsigned(capacity, "capacity", kWord, "0..sys.maxsize*2+1");
  std::optional<std::size_t> size_arg, cap_arg;
  if (size) size_arg = static_cast<std::size_t>(*size);
  if (cap) cap_arg = static_cast<std::size_t>(*cap);
  return open_reader(core_of(self, true), size_arg, linger, std::move(mode), cap_arg);
}

constexpr const char* kStreamViewDoc =
    "The streaming half of a Client, as client.stream returns it. Every view of one client shares its callback "
    "slot; a view holds no state of its own. Not constructible.";

}  // namespace

StreamView::~StreamView() {
  if (client && client.use_count() == 1 && gil_held()) {
    ReleasedLock released;
    client.reset();
  }
}

void stop_streaming_bounded(StreamView& view) {
  Registration r0 = view.slot->current();
  const std::shared_ptr<CoreClient> client = core_of(view, false);
  unlocked([&] { client->stop_streaming(/*bounded=*/true); });
  Registration taken = view.slot->clear_if(r0);
}

bool await_drain_of_close(StreamView& view, std::chrono::milliseconds timeout) {
  return read_surface(view, [&](const StreamSurface& surface) { return surface.await_drain_of_close(timeout); });
}

void start_streaming_on(const std::shared_ptr<CoreClient>& client, const std::shared_ptr<CallbackSlot>& slot,
                        nb::handle callback) {
  if (!PyCallable_Check(callback.ptr())) errors::invalid_parameter_err(kNotCallable).raise();
  // The exit hook is what stops this session at interpreter exit.
  install_finalization_hook();
  auto r = std::make_shared<CallbackRegistration>(nb::borrow(callback));
  Registration displaced;
  if (!slot->fill_if_empty(r, displaced)) {
    throw nb::builtin_exception(nb::exception_type::runtime_error, kAlreadyStarted);
  }
  displaced.reset();
  std::optional<vantrel::error::Error> failure;
  SignalAbort abort(SignalAbort::Looks::every);
  {
    CallbackReservation reservation(slot, r);
    auto [handler, scope, delivery] = delivery_for(std::move(r), client);
    std::weak_ptr<vantrel::strave::StreamingClient> session;
    // Opened only once the last look below has passed (or dismissed by the
    // undo), so that a start that raises has delivered nothing.
    vantrel::client::HeldDelivery held;
    auto result = unlocked([&, h = std::move(handler), s = std::move(scope)]() mutable {
      auto started = client->start_streaming_scoped(std::move(h), std::move(s), abort.flag(), &held);
      if (started) session = started_session(client);
      return started;
    });
    // Raised with the reservation still armed: the slot is emptied as the
    // exception leaves.
    if (abort.raised()) {
      undo_interrupted_start(client, result ? std::optional<std::uint64_t>(*result) : std::nullopt, abort);
    }
    if (result) {
      adopt_session(*delivery, std::move(session));
      reservation.disarm();
      held.open();
    } else {
      failure.emplace(std::move(result.error()));
    }
  }
  // The armed reservation has emptied the slot by now (if it still held r).
  if (failure) raise_start_error(std::move(*failure));
}

void raise_start_error(vantrel::error::Error error) {
  if (vantrel::client::is_start_superseded(error)) {
    throw nb::builtin_exception(nb::exception_type::runtime_error, kSuperseded);
  }
  if (vantrel::client::is_start_closed(error)) {
    throw nb::builtin_exception(nb::exception_type::runtime_error, kClosedClient);
  }
  errors::to_py_err(std::move(error)).raise();
}

void register_stream_view_class(nb::module_ m) {
  if (add_existing<StreamView>(m, "StreamView")) return;
  nb::class_<StreamView> cls(m, "StreamView", kStreamViewDoc, nb::type_slots(stream_view_gc_slots()));
  cls.def(
      "start_streaming",
      [](StreamView& self, nb::handle callback) { start_streaming_on(core_of(self, true), self.slot, callback); },
      nb::arg("callback").none(),
      nb::sig(kept(fmt::format("def start_streaming(self, callback: {}) -> None", events::kCallbackAnnotation))),
      "Start a streaming session delivering every event to `callback` on the dispatcher thread.");
  cls.def("stop_streaming", &stop_streaming, nb::sig("def stop_streaming(self) -> None"),
          "Stop the live session (if any) and release the callback. Never raises.");
  cls.def("shutdown", &stop_streaming, nb::sig("def shutdown(self) -> None"), "The same as stop_streaming.");
  cls.def("reconnect", &reconnect, nb::sig("def reconnect(self) -> None"),
          "Replace the session with a new one, re-subscribing what the old one had.");
  cls.def(
      "is_streaming",
      [](StreamView& self) { return read_surface(self, [](const StreamSurface& s) { return s.is_streaming(); }); },
      nb::sig("def is_streaming(self) -> bool"), "True while a streaming session is held and its dispatcher runs.");
  cls.def(
      "is_authenticated",
      [](StreamView& self) { return read_surface(self, [](const StreamSurface& s) { return s.is_authenticated(); }); },
      nb::sig("def is_authenticated(self) -> bool"), "True while streaming with the session logged in.");
  cls.def(
      "subscribe", [](StreamView& self, nb::handle sub) { subscribe_one(self, sub, true); }, nb::arg("sub").none(),
      nb::sig("def subscribe(self, sub: Subscription) -> None"),
      "Subscribe one per-contract or full-stream subscription on the live session.");
  cls.def(
      "unsubscribe", [](StreamView& self, nb::handle sub) { subscribe_one(self, sub, false); }, nb::arg("sub").none(),
      nb::sig("def unsubscribe(self, sub: Subscription) -> None"),
      "Unsubscribe one subscription of the live session.");
  cls.def(
      "subscribe_many", [](StreamView& self, nb::handle subs) { subscribe_each(self, subs, true); }, nb::arg("subs").none(),
      nb::sig("def subscribe_many(self, subs: typing.Iterable[Subscription]) -> None"),
      "Subscribe each item in order; stops at the first failure (earlier items stay subscribed).");
  cls.def(
      "unsubscribe_many", [](StreamView& self, nb::handle subs) { subscribe_each(self, subs, false); },
      nb::arg("subs").none(), nb::sig("def unsubscribe_many(self, subs: typing.Iterable[Subscription]) -> None"),
      "Unsubscribe each item in order; stops at the first failure (earlier items stay unsubscribed).");
  cls.def("active_subscriptions", &active_subscriptions,
          nb::sig("def active_subscriptions(self) -> list[Subscription]"),
          "Per-contract subscriptions of the live session; [] without one.");
  cls.def("active_full_subscriptions", &active_full_subscriptions,
          nb::sig("def active_full_subscriptions(self) -> list[Subscription]"),
          "Full-stream subscriptions (all trades, all open interest) of the live session; [] without one.");
  cls.def(
      "dropped_event_count",
      [](StreamView& self) {
        return read_surface(self, [](const StreamSurface& s) { return s.dropped_event_count(); });
      },
      nb::sig("def dropped_event_count(self) -> int"), "Events dropped because the event ring was full.");
  cls.def(
      "ring_occupancy",
      [](StreamView& self) {
        const std::uint64_t held = held_of(self.slot->current());
        return read_surface(self, [&](const StreamSurface& s) {
          return std::min(s.ring_occupancy() + held, s.ring_capacity());
        });
      },
      nb::sig("def ring_occupancy(self) -> int"), "Events received and not yet delivered to the callback; 0 without a session.");
  cls.def(
      "ring_capacity",
      [](StreamView& self) { return read_surface(self, [](const StreamSurface& s) { return s.ring_capacity(); }); },
      nb::sig("def ring_capacity(self) -> int"), "Slots of the live session's event ring (Config.streaming_ring_size); 0 without one.");
  cls.def(
      "panic_count",
      [](StreamView& self) { return read_surface(self, [](const StreamSurface& s) { return s.panic_count(); }); },
      nb::sig("def panic_count(self) -> int"), "Exceptions the callback raised and delivery faults.");
  cls.def(
      "millis_since_last_event",
      [](StreamView& self) {
        return read_surface(self, [](const StreamSurface& s) { return s.millis_since_last_event(); });
      },
      nb::sig("def millis_since_last_event(self) -> int | None"),
      "Milliseconds since the last frame the live session received; None without one.");
  cls.def(
      "last_event_received_at_unix_nanos",
      [](StreamView& self) {
        return read_surface(self, [](const StreamSurface& s) { return s.last_event_received_at_unix_nanos(); });
      },
      nb::sig("def last_event_received_at_unix_nanos(self) -> int"),
      "When the live session received its last frame, in nanoseconds since the Unix epoch; 0 without one.");
  cls.def(
      "last_connected_addr",
      [](StreamView& self) {
        return read_surface(self, [](const StreamSurface& s) { return s.last_connected_addr(); });
      },
      nb::sig("def last_connected_addr(self) -> str | None"),
      "The \"host:port\" the live session is connected to; None without one.");
  cls.def("await_drain", &await_drain, nb::arg("timeout_ms").none(), nb::sig("def await_drain(self, timeout_ms: int) -> bool"),
          "Wait until every stopped session has finished delivering; False when `timeout_ms` passed first.");
  cls.def("batches", &batches, nb::kw_only(), nb::arg("batch_size").none() = nb::none(), nb::arg("linger_ms").none() = nb::none(),
          nb::arg("backpressure").none() = nb::none(), nb::arg("capacity").none() = nb::none(),
          nb::sig("def batches(self, *, batch_size: int | None = None, linger_ms: int | None = None, "
                  "backpressure: str | None = None, capacity: int | None = None) -> RecordBatchStream"),
          "Open a pull-based reader of Arrow record batches over this client's streaming session.");
  add(m, "StreamView", cls);
}

void bind_client_streaming_methods(nb::class_<Client>& cls) {
  cls.def_prop_ro(
      "stream",
      [](nb::handle self) {
        // On the core as it is: a view's calls replace an inherited one
        // themselves when they need a session (core_of).
        const Client& client = nb::cast<const Client&>(self);
        return nb::cast(new StreamView(client.current_core(), client.callback_slot(), nb::borrow(self)),
                        nb::rv_policy::take_ownership);
      },
      nb::sig("def stream(self) -> StreamView"),
      "A new StreamView over this client; sends nothing.");
  cls.def(
      "streaming",
      [](nb::handle self, nb::handle callback) {
        return new_streaming_session(false, nb::borrow(self), nb::borrow(callback));
      },
      nb::arg("callback").none(),
      nb::sig(kept(fmt::format("def streaming(self, callback: {}) -> StreamingSession", events::kCallbackAnnotation))),
      "A context manager that starts streaming to `callback` on enter and stops and drains on exit.");
}

}  // namespace vantrel_py
