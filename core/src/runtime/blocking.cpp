#include "runtime/blocking.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <fmt/format.h>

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

}  // namespace

std::optional<error::Error> run_to_end(asio::awaitable<void> op, const Interrupt& interrupted) {
  // Declaration order matters: the context is declared last so that it is
  // destroyed first, before the signal whose slot it holds.
  asio::cancellation_signal cancel;
  bool finished = false;
  asio::io_context context(1);
  try {
    asio::co_spawn(context, std::move(op),
                   asio::bind_cancellation_slot(cancel.slot(), [&finished, &context](std::exception_ptr) {
                     finished = true;
                     context.stop();
                   }));
    return drive(context, cancel, finished, interrupted);
  } catch (...) {
    return escaped_exception(std::current_exception());
  }
}

}  // namespace vantrel::runtime::detail
