#pragma once
// The core client a Python Client stands for, and its replacement in a
// forked child. There the core client inherited from the parent is not the
// child's to use: the client connects one of its own, with the same
// credentials and configuration, on its first call that needs the service,
// and puts it in the inherited one's place. A blocking call makes the
// replacement on its own thread; an awaitable makes it inside itself, so
// that an event loop's thread never waits for a login. The views and
// namespaces made in the child from a client that still holds the inherited
// core client follow the client to the replacement (CoreRef).
//
// The inherited core client is let go untouched (its state is the
// parent's), but not the hold of its reconnect callable, which the Python
// client shares with it and shows to the collector: the replacement's
// configuration has a hold of its own, and the inherited hold lets its
// callable go once the replacement takes its place, or once the client is
// closed or dropped with the inherited core client still in place. The
// inherited core client itself is never destroyed there, so its hold would
// keep the callable for good.

#include <nanobind/nanobind.h>

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "auth/creds.hpp"
#include "client/client.hpp"
#include "config/config.hpp"
#include "config/config_class.hpp"
#include "error.hpp"
#include "util/fork.hpp"

namespace vantrel_py {

namespace nb = nanobind;

using CoreClient = vantrel::client::Client;

// The reference to the core client and the hold of its reconnect callable
// (nullptr for none), which its sessions share. The mutex is held only to
// read, take or replace them, with the interpreter lock held, and never
// across its release: a fork made by Python, which holds that lock, never
// finds the mutex held, so a forked child may take it. A callable is let go
// outside it (its release may run Python code).
class CoreCell {
 public:
  explicit CoreCell(std::shared_ptr<CoreClient> core);
  CoreCell(const CoreCell&) = delete;
  CoreCell& operator=(const CoreCell&) = delete;

  // The core client, nullptr once closed.
  std::shared_ptr<CoreClient> now() const;
  ReconnectHold reconnect_hold() const;
  // Empties the cell (a close) and returns the core client it held, for the
  // caller to let go without the interpreter lock; an inherited one's
  // reconnect callable is let go here.
  std::shared_ptr<CoreClient> take();
  // Puts `fresh` in place of `inherited` if the cell still holds that one,
  // and lets the inherited hold's callable go. Returns the core client the
  // cell holds then: `fresh`, another replacement that came first, or
  // nullptr once closed.
  std::shared_ptr<CoreClient> adopt(const std::shared_ptr<CoreClient>& inherited,
                                    const std::shared_ptr<CoreClient>& fresh);
  // The drop of the Python client: an inherited core client still in place
  // lets its reconnect callable go.
  void let_go_inherited_callable() noexcept;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<CoreClient> core_;
  ReconnectHold reconnect_;
};

// What the replacement of an inherited core client needs: made at the call,
// with the interpreter lock held (the configuration's copy gets a hold of
// its own on the reconnect callable), and connected without it.
struct Replacement {
  std::shared_ptr<CoreCell> cell;
  std::shared_ptr<CoreClient> inherited;
  vantrel::auth::creds::Credentials credentials;
  vantrel::config::DirectConfig config;
};

// Connects the replacement on the calling thread (interruptible, the
// interpreter lock released, as every blocking call) and has the cell adopt
// it: the core client the cell holds then. RuntimeError when the client was
// closed meanwhile, the mapped error when the connect failed. Needs the
// interpreter lock.
std::shared_ptr<CoreClient> replace_blocking(Replacement replacement);

// The same inside an awaitable: the connect runs on the runtime, the
// adoption on the blocking pool with the interpreter lock taken there. A
// client closed meanwhile leaves the replacement to the awaitable's own
// call, which lets it go once done, as a view taken before a close goes on
// working after it.
asio::awaitable<std::expected<std::shared_ptr<CoreClient>, vantrel::error::Error>> replace_async(
    Replacement replacement);

// What an awaitable does once it has the core client it acts on.
template <class T>
using CoreCall =
    std::move_only_function<asio::awaitable<std::expected<T, vantrel::error::Error>>(std::shared_ptr<CoreClient>)>;

// The replacement, then `call` on the core client it leaves.
template <class T>
asio::awaitable<std::expected<T, vantrel::error::Error>> after_replacement(Replacement replacement, CoreCall<T> call) {
  auto replacing = replace_async(std::move(replacement));
  auto core = co_await std::move(replacing);
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto calling = call(std::move(*core));
  co_return co_await std::move(calling);
}

// What a view or namespace of a Python client acts on: a core client, and,
// for one made in a forked child while its client still held the core
// client it inherited, the client's cell, which it follows to the core
// client that replaces that one. A view made before a fork follows nothing
// in the child: what it can reach there fails with the fork error. Read and
// changed with the interpreter lock held.
class CoreRef {
 public:
  // Acts on `core` as it is.
  explicit CoreRef(std::shared_ptr<CoreClient> core) noexcept : core_(std::move(core)) {}
  // On the cell's core client; RuntimeError once the client is closed.
  static CoreRef of(const std::shared_ptr<CoreCell>& cell);
  CoreRef(const CoreRef&) = default;
  CoreRef(CoreRef&&) noexcept = default;
  CoreRef& operator=(const CoreRef&) = default;
  CoreRef& operator=(CoreRef&&) noexcept = default;
  // The last reference to a core client goes without the interpreter lock
  // (its release may wait for threads that need the lock).
  ~CoreRef();

  // The core client as it is, replaced or not: for what it learned at its
  // login and its configuration.
  const std::shared_ptr<CoreClient>& as_is() const;
  // The core client of a blocking call: a followed client's replacement,
  // which this call connects when no call has yet. Raises as
  // replace_blocking, or RuntimeError when the client was closed before any
  // replacement.
  std::shared_ptr<CoreClient> blocking() const;
  // For an awaitable: the replacement it is to make first, or none when the
  // core client needs none (as_is() is the one to act on). Raises
  // RuntimeError when the client was closed before any replacement. Builds
  // the runtime from the configuration, as a connect does.
  std::optional<Replacement> pending() const;

 private:
  // Whether this reference follows a client that holds an inherited core
  // client still; once the client has a replacement, the reference moves to
  // it. RuntimeError when the client was closed before any replacement.
  bool needs_replacement() const;
  Replacement replacement() const;

  mutable std::shared_ptr<CoreClient> core_;
  std::shared_ptr<CoreCell> cell_;  // set for one that follows its client
  vantrel::util::fork::Generation born_ = vantrel::util::fork::generation();
};

}  // namespace vantrel_py
