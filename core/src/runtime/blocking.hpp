#pragma once
// run_blocking: drives one asynchronous operation to its end on the calling
// thread, for synchronous APIs.
//
// Guarantees:
// - The operation runs on a context owned by the call and run by the calling
//   thread: the coroutine and every completion posted to its executor (chunk
//   handlers, say) run on the caller's thread.
// - The context runs in slices of kSlice; between slices `interrupted` is
//   called on the calling thread (the Python layer checks signals there).
// - When `interrupted` returns an error, the operation receives terminal
//   cancellation and the context keeps running until the operation has
//   finished, so nothing completes into freed memory; the call then returns
//   that error (even if the operation ended with a value meanwhile).
// - A call made from a runtime thread is refused at once with an error: it
//   would block a thread the operation may need.
// - An exception escaping the operation (or any handler run on the context)
//   becomes an internal Config error; it never leaves run_blocking.
// - In a process forked from inside the call (a handler run on its context
//   forked, and returned in the child), the call is the parent's: it returns
//   the fork error once that slice ends, its operation never resumed,
//   cancelled or destroyed there, and its context never run again.

#include <asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include "error.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::runtime {

// Called between slices; an error stops the operation and becomes the result.
using Interrupt = std::function<std::optional<error::Error>()>;

inline constexpr std::chrono::milliseconds kSlice{20};

// For an operation of a blocking call that finds itself in a process forked
// from inside it: suspends the calling coroutine for good and stops the
// context it runs on, so that the call returns the fork error at once,
// having run nothing more of the parent's operation. Sound where the
// coroutine runs on that context itself: a strand's batch of handlers would
// go on with the handlers queued behind it.
asio::awaitable<void> abandon_in_child();

// Whether `executor` is the context that a blocking call of the calling
// thread drives: its one thread runs one handler at a time, so coroutines
// racing there need no strand.
bool on_blocking_call_context(const asio::any_io_executor& executor) noexcept;

namespace detail {

error::Error refused_on_runtime_thread();
error::Error escaped_exception(std::exception_ptr e);
error::Error ended_without_result();

// Runs `op` to its end on a context of its own, run by the calling thread,
// honouring `interrupted` as documented above. Returns the error that
// stopped the operation, if any. Compiled once: the typed part of a blocking
// call is only `run_into`.
std::optional<error::Error> run_to_end(asio::awaitable<void> op, const Interrupt& interrupted);

template <typename T>
asio::awaitable<void> run_into(asio::awaitable<std::expected<T, error::Error>> op,
                               std::optional<std::expected<T, error::Error>>& out) {
  try {
    out.emplace(co_await std::move(op));
  } catch (...) {
    out.emplace(std::unexpect, escaped_exception(std::current_exception()));
  }
}

}  // namespace detail

template <typename T>
std::expected<T, error::Error> run_blocking(asio::awaitable<std::expected<T, error::Error>> op,
                                            Interrupt interrupted = {}) {
  if (Runtime::on_runtime_thread()) return std::unexpected(detail::refused_on_runtime_thread());

  // The result outlives the context run_to_end owns, which destroys the
  // operation's frames before it returns.
  std::optional<std::expected<T, error::Error>> result;
  std::optional<error::Error> stopped;
  try {
    stopped = detail::run_to_end(detail::run_into<T>(std::move(op), result), interrupted);
  } catch (...) {  // the coroutine frame's allocation
    stopped = detail::escaped_exception(std::current_exception());
  }
  if (stopped) return std::unexpected(std::move(*stopped));
  if (!result) return std::unexpected(detail::ended_without_result());
  return std::move(*result);
}

}  // namespace vantrel::runtime
