// The core client of a Python Client and its replacement in a forked child.

#include "market_data/core_cell.hpp"

#include <utility>

#include "market_data/client.hpp"
#include "runtime/async_bridge.hpp"
#include "runtime/interpreter.hpp"
#include "runtime/runtime_cell.hpp"

namespace vantrel_py {

namespace {

[[noreturn]] void raise_closed() { throw nb::builtin_exception(nb::exception_type::runtime_error, kClosedClient); }

// Lets the callable of an inherited hold go; the hold itself stays with the
// inherited core client, whose reconnect decisions never run here.
void let_go(const ReconnectHold& inherited) noexcept {
  if (inherited) inherited->release();
}

}  // namespace

// ------------------------------------------------------------------ the cell

CoreCell::CoreCell(std::shared_ptr<CoreClient> core)
    : core_(std::move(core)), reconnect_(core_ ? vantrel_py::reconnect_hold(core_->config().reconnect) : nullptr) {}

std::shared_ptr<CoreClient> CoreCell::now() const {
  std::lock_guard lock(mutex_);
  return core_;
}

ReconnectHold CoreCell::reconnect_hold() const {
  std::lock_guard lock(mutex_);
  return reconnect_;
}

std::shared_ptr<CoreClient> CoreCell::take() {
  std::shared_ptr<CoreClient> taken;
  ReconnectHold hold;
  {
    std::lock_guard lock(mutex_);
    taken = std::exchange(core_, nullptr);
    hold = reconnect_;
  }
  if (taken && taken->inherited()) let_go(hold);
  return taken;
}

std::shared_ptr<CoreClient> CoreCell::adopt(const std::shared_ptr<CoreClient>& inherited,
                                            const std::shared_ptr<CoreClient>& fresh) {
  std::shared_ptr<CoreClient> current;
  ReconnectHold replaced;
  {
    std::lock_guard lock(mutex_);
    if (core_ == inherited) {
      core_ = fresh;
      replaced = std::exchange(reconnect_, vantrel_py::reconnect_hold(fresh->config().reconnect));
    }
    current = core_;
  }
  let_go(replaced);
  return current;
}

void CoreCell::let_go_inherited_callable() noexcept {
  std::shared_ptr<CoreClient> core;
  ReconnectHold hold;
  {
    std::lock_guard lock(mutex_);
    core = core_;
    hold = reconnect_;
  }
  if (core && core->inherited()) let_go(hold);
}

// ----------------------------------------------------------- the replacement

std::shared_ptr<CoreClient> replace_blocking(Replacement r) {
  // Connected without the cell's lock (the login waits); of two threads of
  // the child that race here, the first to store wins and the other's
  // client is let go.
  std::shared_ptr<CoreClient> fresh = Client::connect_blocking(std::move(r.credentials), std::move(r.config));
  std::shared_ptr<CoreClient> current = r.cell->adopt(r.inherited, fresh);
  if (current != fresh) {
    release_unlocked(fresh);
    if (!current) raise_closed();
  }
  return current;
}

asio::awaitable<std::expected<std::shared_ptr<CoreClient>, vantrel::error::Error>> replace_async(Replacement r) {
  auto connecting = CoreClient::connect(std::move(r.credentials), std::move(r.config));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto fresh = std::make_shared<CoreClient>(std::move(*connected));
  // The cell is read and changed with the interpreter lock only.
  auto adopted = std::make_shared<std::shared_ptr<CoreClient>>();
  async_runtime::PythonJob adopt = [cell = r.cell, inherited = r.inherited, fresh, adopted]() -> nb::object {
    *adopted = cell->adopt(inherited, fresh);
    return nb::none();
  };
  auto adopting = async_runtime::run_python_on_blocking_pool(std::move(adopt));
  auto ran = co_await std::move(adopting);
  // Not adopted (the client closed meanwhile, or the interpreter on its way
  // out): this call goes on with its own replacement.
  if (ran && *adopted) co_return *adopted;
  co_return fresh;
}

// --------------------------------------------------------------- the follower

CoreRef CoreRef::of(const std::shared_ptr<CoreCell>& cell) {
  CoreRef ref(cell->now());
  if (!ref.core_) raise_closed();
  if (ref.core_->inherited()) ref.cell_ = cell;
  return ref;
}

CoreRef::~CoreRef() {
  if (core_ && core_.use_count() == 1) release_unlocked(core_);
}

const std::shared_ptr<CoreClient>& CoreRef::as_is() const { return core_; }

bool CoreRef::needs_replacement() const {
  if (!cell_ || !core_->inherited() || vantrel::util::fork::inherited(born_)) return false;
  std::shared_ptr<CoreClient> now = cell_->now();
  if (!now) raise_closed();
  if (now != core_) {
    std::swap(core_, now);
    release_unlocked(now);
  }
  return core_->inherited();
}

Replacement CoreRef::replacement() const {
  vantrel::config::DirectConfig config = core_->config().clone();
  hold_reconnect_callable_anew(config);
  return Replacement{cell_, core_, core_->credentials().clone(), std::move(config)};
}

std::shared_ptr<CoreClient> CoreRef::blocking() const {
  if (needs_replacement()) core_ = replace_blocking(replacement());
  return core_;
}

std::optional<Replacement> CoreRef::pending() const {
  if (!needs_replacement()) return std::nullopt;
  runtime_from_config(core_->config().runtime);
  register_async_runtime();
  return replacement();
}

}  // namespace vantrel_py
