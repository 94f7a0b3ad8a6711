#pragma once
// The Python Client: one connected core client behind a lock, and the
// callback slot its streaming views share. AsyncClient and MarketDataClient
// wrap a Client object and reuse its connect and close.

#include <nanobind/nanobind.h>

#include <memory>
#include <mutex>
#include <utility>

#include "auth/creds.hpp"
#include "client/client.hpp"
#include "config/config.hpp"
#include "config/config_class.hpp"
#include "market_data/core_cell.hpp"
#include "runtime/py_ref.hpp"
#include "util/fork.hpp"

namespace vantrel_py {

namespace nb = nanobind;

// One registration of a streaming callback: a handle owning one strong
// reference to the callable. Registrations are told apart by handle identity,
// never by comparing callables, so a stop racing with a start never removes
// the newer registration. The delivery handler keeps a reference of its own,
// which may be dropped on a thread without the interpreter lock (PyRef).
// In a forked child, a registration the parent made names the parent's
// session: the child's slot counts it as none for a start, and a reconnect
// refuses to take it over. Nor is it ever destroyed there, since the
// parent's delivery, which the child never ends, holds it too: once the
// child's slot lets go of it, its callable goes with it.
struct CallbackRegistration {
  explicit CallbackRegistration(nb::object callable) noexcept : callable(std::move(callable)) {}
  PyRef callable;
  const vantrel::util::fork::Generation born = vantrel::util::fork::generation();

  bool inherited() const noexcept { return vantrel::util::fork::inherited(born); }
};
using Registration = std::shared_ptr<CallbackRegistration>;

// The streaming callback registered through a client; shared, not copied,
// with every stream view made from it, so close releases it. The mutex is
// held only to read, store or take the registration: never across a call
// into the core, a wait, or the release of a Python reference (a finaliser
// could come back here). It is taken only with the interpreter lock held,
// and never across its release: a fork made by Python, which holds that
// lock, never finds the slot held, so a forked child may take it. What the
// slot lets go of is returned for the caller to drop outside the lock; an
// inherited registration's callable is let go before that, also outside it.
struct CallbackSlot {
  std::mutex mutex;
  Registration registration;

  Registration current() {
    std::lock_guard lock(mutex);
    return registration;
  }
  // Stores `r` when the slot holds no registration of this process: none,
  // or the parent's in a forked child, which goes to `displaced`. False,
  // nothing stored, otherwise.
  bool fill_if_empty(Registration r, Registration& displaced) {
    {
      std::lock_guard lock(mutex);
      if (registration && !registration->inherited()) return false;
      displaced = std::exchange(registration, std::move(r));
    }
    displaced = let_go(std::move(displaced));
    return true;
  }
  // Empties the slot if it still holds `r`; returns what was taken.
  Registration clear_if(const Registration& r) {
    Registration taken;
    {
      std::lock_guard lock(mutex);
      if (!r || registration != r) return nullptr;
      taken = std::exchange(registration, nullptr);
    }
    return let_go(std::move(taken));
  }
  // Puts `next` in place of `expected` if the slot still holds it; returns
  // what was replaced.
  Registration replace_if(const Registration& expected, Registration next) {
    Registration replaced;
    {
      std::lock_guard lock(mutex);
      if (!expected || registration != expected) return nullptr;
      replaced = std::exchange(registration, std::move(next));
    }
    return let_go(std::move(replaced));
  }
  Registration take() {
    Registration taken;
    {
      std::lock_guard lock(mutex);
      taken = std::exchange(registration, nullptr);
    }
    return let_go(std::move(taken));
  }

 private:
  static Registration let_go(Registration r) noexcept {
    if (r && r->inherited()) r->callable.reset();
    return r;
  }
};

// Undoes a registration when the start it was made for fails: while armed,
// its release empties the slot if and only if the slot still holds that very
// registration. Disarm it once the start succeeded.
class CallbackReservation {
 public:
  CallbackReservation(std::shared_ptr<CallbackSlot> slot, Registration reserved) noexcept
      : slot_(std::move(slot)), reserved_(std::move(reserved)) {}
  CallbackReservation(const CallbackReservation&) = delete;
  CallbackReservation& operator=(const CallbackReservation&) = delete;
  ~CallbackReservation() {
    if (armed_ && slot_) Registration taken = slot_->clear_if(reserved_);
  }
  void disarm() noexcept { armed_ = false; }

 private:
  std::shared_ptr<CallbackSlot> slot_;
  Registration reserved_;
  bool armed_ = true;
};

class Client {
 public:
  explicit Client(std::shared_ptr<CoreClient> core)
      : core_(std::make_shared<CoreCell>(std::move(core))), callback_slot_(std::make_shared<CallbackSlot>()) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // In a forked child, the drop of a client that still holds the core
  // client it inherited lets go of its reconnect callable (core_cell.hpp),
  // and of the callable of the registration the parent left in its slot.
  ~Client();

  // Logs in and opens the channel pool with the interpreter lock released,
  // interruptible by signals. Creates the process runtime from `config` when
  // none exists yet. Raises the mapped exception on failure.
  static std::shared_ptr<CoreClient> connect_blocking(vantrel::auth::creds::Credentials credentials,
                                                      vantrel::config::DirectConfig config);

  // A new reference to the core client; RuntimeError once closed. In a
  // forked child, a core client inherited from the parent is replaced first
  // by one the child connects with the same credentials and configuration
  // (the inherited one is let go untouched): so a client made before a fork
  // works in the worker processes.
  std::shared_ptr<CoreClient> client_arc() const;
  // The core client as it is, inherited or not, for reads of what it
  // learned at its login and of its streaming state (no connection is
  // made); RuntimeError once closed.
  std::shared_ptr<CoreClient> current_core() const;
  // The same, nullptr once closed.
  std::shared_ptr<CoreClient> core_now() const;
  // What a view or namespace made from this client acts on: in a forked
  // child, while the client holds the core client it inherited, one that
  // follows the client to its replacement, which the view's first call that
  // needs the service makes (inside the awaitable, for an awaitable one).
  // RuntimeError once closed.
  CoreRef core_ref() const { return CoreRef::of(core_); }
  // Stops streaming, waits up to 5 s for the dispatcher to drain (not on the
  // dispatcher itself, nor for one that a session's exit or an earlier close
  // already gave up on), releases the callback, and warns when the wait timed
  // out (the warning's exception, when filters make it one, is raised; the
  // client is closed all the same). Idempotent. Called with the interpreter
  // lock held.
  void close_impl();
  bool closed() const;

  const std::shared_ptr<CallbackSlot>& callback_slot() const noexcept { return callback_slot_; }

  // The cycle collector's view of the client (client_gc.cpp): the callable
  // of the registration in the slot and the reconnect callable of the core
  // client's copy of the configuration (the hold in the core cell), which
  // change only with the interpreter lock held. All of these need the lock.
  int traverse(visitproc visit, void* arg) const noexcept;
  // Of a client found unreachable: both callables are let go, so no
  // dispatcher pass or reconnect decision calls them again, then its
  // streaming session is stopped, its join left to the joiner.
  void collect() noexcept;
  // Lets both callables go (the collector's clear).
  void dismiss_callbacks() noexcept;

 private:
  // The core client, replaced in a forked child (client_arc), and the hold
  // of its reconnect callable, which its sessions share; this client is the
  // one that shows it to the collector. Shared with the views that follow
  // the client in a forked child.
  const std::shared_ptr<CoreCell> core_;
  std::shared_ptr<CallbackSlot> callback_slot_;
};

// The slots for the cycle collector of Client and of the classes that hold a
// Python Client (AsyncClient, MarketDataClient), which visit and clear it
// (client_gc.cpp).
PyType_Slot* client_gc_slots() noexcept;

// The view over one core client that `Client.market_data` returns.
struct MarketDataView {
  CoreRef core;
};

// How long close waits for the streaming delivery to drain.
inline constexpr long kCloseDrainLimitMs = 5000;

inline constexpr const char* kClosedClient = "client is closed; construct a new client to make further calls";

// The endpoint methods of MarketDataView (blocking, _async and _builder) and
// the builder classes, from the endpoint table.
void bind_market_data_view_methods(nb::class_<MarketDataView>& view);

// Client's streaming members (`stream`, `streaming`; streaming/stream_view.cpp) and its
// flat-file members (`flat_files`, `flatfile_to_path`,
// `flatfile_to_path_async`; flatfiles/flatfiles.cpp).
void bind_client_streaming_methods(nb::class_<Client>& cls);
void bind_client_flatfile_methods(nb::class_<Client>& cls);
// The class of what `Client.flat_files` returns (flatfiles/flatfiles.cpp).
nb::handle flat_files_namespace_type();

}  // namespace vantrel_py
