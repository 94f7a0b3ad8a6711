#include "runtime/blocking.hpp"
#include "util/fork.hpp"
#include "util/secret_traces.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <fmt/format.h>

#include <memory>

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

// Runs `context` until `finished`; see run_to_end.
std::optional<error::Error> drive(asio::io_context& context, asio::cancellation_signal& cancel, const bool& finished,
                                  const Interrupt& interrupted) {
  std::optional<error::Error> stopped;
  auto stop = [&](error::Error why) {
    if (stopped) return;
    stopped.emplace(std::move(why));
    cancel.emit(asio::cancellation_type::terminal);
  };

  // Keeps each slice waiting for completions (from runtime-owned I/O, say)
  // instead of returning at once when the context looks idle.
  auto work = asio::make_work_guard(context);
  while (!finished) {
    try {
      // A handler that runs OpenSSL here (a connect's handshake driven on
      // this context) takes a token for each step; the slice's wait holds
      // none (util/tls_gate.hpp).
      context.run_for(kSlice);
    } catch (...) {
      stop(escaped_exception(std::current_exception()));
      continue;
    }
    if (finished || stopped) continue;
    if (auto why = check(interrupted)) stop(std::move(*why));
  }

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
// The thread of a forked child that forked it has its parent's context,
// whose descriptors the two processes (and every sibling forked from the
// same thread) share: a completion's wake-up would reach whichever of them
// waits first. It makes one of its own, and leaks the inherited one, whose
// destruction would unregister descriptors from the shared epoll instance.
class CallContext {
 public:
  CallContext() {
    Cell& cell = t_cell;
    if (cell.busy) {
      context_ = &own_.emplace(1);
      return;
    }
    if (cell.context && util::fork::inherited(cell.born)) (void)cell.context.release();
    if (cell.context) {
      cell.context->restart();
    } else {
      cell.context = std::make_unique<asio::io_context>(1);
      cell.born = util::fork::generation();
    }
    cell.busy = true;
    context_ = cell.context.get();
    borrowed_ = true;
  }
  ~CallContext() {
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

 private:
  struct Cell {
    std::unique_ptr<asio::io_context> context;
    util::fork::Generation born = 0;  // of `context`
    bool busy = false;
  };
  static thread_local Cell t_cell;

  std::optional<asio::io_context> own_;
  asio::io_context* context_ = nullptr;
  bool borrowed_ = false;
  bool drained_ = false;
};

thread_local CallContext::Cell CallContext::t_cell;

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
    auto stopped = drive(context, cancel, finished, interrupted);
    call.drained();
    return stopped;
  } catch (...) {
    return escaped_exception(std::current_exception());
  }
}

}  // namespace vantrel::runtime::detail
