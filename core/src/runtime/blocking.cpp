#include "runtime/blocking.hpp"
#include "util/fork.hpp"
#include "util/secret_traces.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace vantrel::runtime::detail {

error::Error refused_on_runtime_thread() {
  return error::Error::config_internal("blocking call made from a runtime thread");
}

error::Error escaped_exception(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return error::Error::config_internal(fmt::format("blocking call failed: {}", ex.what()));
  } catch (...) {
  }
  return error::Error::config_internal("blocking call failed: unknown exception");
}

error::Error ended_without_result() { return error::Error::config_internal("blocking call ended without a result"); }

namespace {

error::Error interrupted_fallback() { return error::Error::config_internal("blocking call interrupted"); }

std::optional<error::Error> check(const Interrupt& interrupted) {
  if (!interrupted) return std::nullopt;
  try {
    return interrupted();
  } catch (...) {
    return interrupted_fallback();
  }
}

error::Error inherited_call() { return error::Error::created_before_fork("this call"); }

// Runs `context` until `finished`; see run_to_end. In a process forked from
// inside a slice or a check (a handler, or a signal handler, that forked and
// returned), the operation is the parent's: its completions would come from
// threads of the parent, its cancellation would reach the parent's
// connections, and the context shares its epoll instance with the parent's.
// The call then ends at once with the fork error, nothing more run,
// cancelled or drained.
std::optional<error::Error> drive(asio::io_context& context, asio::cancellation_signal& cancel, const bool& finished,
                                  const Interrupt& interrupted) {
  const util::fork::Generation born = util::fork::generation();
  std::optional<error::Error> stopped;
  auto stop = [&](error::Error why) {
    if (stopped) return;
    stopped.emplace(std::move(why));
    cancel.emit(asio::cancellation_type::terminal);
  };

  // Keeps each slice waiting for completions (from runtime-owned I/O, say)
  // instead of returning at once when the context looks idle.
  auto work = asio::make_work_guard(context);
  // Leaked with the context: the guard's end could stop it, under its lock.
  auto leave_to_parent = [&work] {
    (void)new decltype(work)(std::move(work));
    return inherited_call();
  };
  while (!finished) {
    try {
      // A handler that runs OpenSSL here (a connect's handshake driven on
      // this context) takes a token for each step; the slice's wait holds
      // none (util/tls_gate.hpp).
      context.run_for(kSlice);
    } catch (...) {
      if (!util::fork::inherited(born)) stop(escaped_exception(std::current_exception()));
    }
    if (util::fork::inherited(born)) return leave_to_parent();
    if (finished || stopped) continue;
    std::optional<error::Error> why = check(interrupted);
    if (util::fork::inherited(born)) return leave_to_parent();
    if (why) stop(std::move(*why));
  }
  if (util::fork::inherited(born)) return leave_to_parent();

  // The operation has finished; run what it left queued (completions of its
  // cancelled children, say) so that nothing outlives the context.
  work.reset();
  context.restart();
  for (;;) {
    try {
      context.run();
      break;
    } catch (...) {
    }
  }
  return stopped;
}

// The context a blocking call runs its operation on. Each thread keeps one
// for its calls: a new io_context costs an epoll instance, an eventfd and a
// timer descriptor (some ten system calls) per call. A call made while the
// thread's own context is in use (a handler running on it blocks again) gets
// a context of its own. A call hands the context back only once it has run
// out of work: the next call starts from a context with nothing queued.
// A forked child's thread (the one that forked) has its parent's contexts,
// whose descriptors the two processes (and every sibling forked from the
// same thread) share: a completion's wake-up would reach whichever of them
// waits first, and their destruction would unregister descriptors from the
// shared epoll instances. The child leaks them: the kept one as it forks,
// those of the calls it was in as they end.
class CallContext {
 public:
  CallContext() {
    Cell& cell = t_cell;
    if (cell.busy) {
      own_ = std::make_unique<asio::io_context>(1);
      context_ = own_.get();
      return;
    }
    if (cell.context) {
      cell.context->restart();
    } else {
      cell.context = std::make_unique<asio::io_context>(1);
    }
    cell.busy = true;
    context_ = cell.context.get();
    borrowed_ = true;
  }
  ~CallContext() {
    if (util::fork::inherited(born_)) (void)own_.release();
    if (!borrowed_) return;
    Cell& cell = t_cell;
    // A call that did not run its context to the end may leave handlers
    // queued: they die with the context, here, not in the next call.
    if (!drained_) cell.context.reset();
    cell.busy = false;
  }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  asio::io_context& get() noexcept { return *context_; }
  void drained() noexcept { drained_ = true; }

  // Inside fork(), on the forking thread: lets the kept context go.
  static void leak_kept_in_child(void*) noexcept { (void)t_cell.context.release(); }

 private:
  struct Cell {
    std::unique_ptr<asio::io_context> context;
    bool busy = false;
  };
  static thread_local Cell t_cell;

  const util::fork::Generation born_ = util::fork::generation();
  std::unique_ptr<asio::io_context> own_;
  asio::io_context* context_ = nullptr;
  bool borrowed_ = false;
  bool drained_ = false;
};

thread_local CallContext::Cell CallContext::t_cell;

[[maybe_unused]] const bool g_kept_context_watched = util::fork::on_child(&CallContext::leak_kept_in_child, nullptr);

// The context the innermost blocking call of this thread drives.
thread_local const asio::execution_context* t_driven = nullptr;

struct Driving {
  explicit Driving(const asio::io_context& context) noexcept : outer(std::exchange(t_driven, &context)) {}
  ~Driving() { t_driven = outer; }
  Driving(const Driving&) = delete;
  Driving& operator=(const Driving&) = delete;
  const asio::execution_context* outer;
};

}  // namespace

std::optional<error::Error> run_to_end(asio::awaitable<void> op, const Interrupt& interrupted) {
  // The operation runs on this thread (a request's encoding, a login's
  // answer): what it copied of a secret is wiped off the thread at the end.
  const util::secret_traces::Boundary boundary;
  // Declaration order matters: the context is declared last so that it (or,
  // for the thread's reused one, whatever it still holds) is destroyed
  // first, before the signal whose slot it holds.
  asio::cancellation_signal cancel;
  bool finished = false;
  try {
    CallContext call;
    asio::io_context& context = call.get();
    asio::co_spawn(context, std::move(op),
                   asio::bind_cancellation_slot(cancel.slot(), [&finished, &context](std::exception_ptr) {
                     finished = true;
                     context.stop();
                   }));
    std::optional<error::Error> stopped;
    {
      const Driving driving(context);
      stopped = drive(context, cancel, finished, interrupted);
    }
    call.drained();
    return stopped;
  } catch (...) {
    return escaped_exception(std::current_exception());
  }
}

}  // namespace vantrel::runtime::detail

namespace vantrel::runtime {

asio::awaitable<void> abandon_in_child() {
  auto parked = asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        // The handler would resume the parent's frames: leaked, so that they
        // are neither resumed nor destroyed.
        (void)new decltype(handler)(std::move(handler));
        // Every executor of the library is an io_context's (or a strand's
        // over one): here the call's own.
        static_cast<asio::io_context&>(asio::query(executor, asio::execution::context)).stop();
      },
      asio::use_awaitable);
  co_await std::move(parked);
}

bool on_blocking_call_context(const asio::any_io_executor& executor) noexcept {
  return executor && &asio::query(executor, asio::execution::context) == detail::t_driven;
}

}  // namespace vantrel::runtime
