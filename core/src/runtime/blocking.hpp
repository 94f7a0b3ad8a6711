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

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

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

namespace detail {

error::Error refused_on_runtime_thread();
error::Error escaped_exception(std::exception_ptr e);
error::Error ended_without_result();

// Runs `context` until `finished`, honouring `interrupted` as documented above.
// Returns the error that stopped the operation, if any.
std::optional<error::Error> drive(asio::io_context& context, asio::cancellation_signal& cancel, const bool& finished,
                                  const Interrupt& interrupted);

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

  // Declaration order matters: the context is declared last so that it is
  // destroyed first, before the signal whose slot and the result it writes.
  std::optional<std::expected<T, error::Error>> result;
  asio::cancellation_signal cancel;
  bool finished = false;
  asio::io_context context(1);
  std::optional<error::Error> stopped;
  try {
    asio::co_spawn(context, detail::run_into<T>(std::move(op), result),
                   asio::bind_cancellation_slot(cancel.slot(), [&finished, &context](std::exception_ptr) {
                     finished = true;
                     context.stop();
                   }));
    stopped = detail::drive(context, cancel, finished, interrupted);
  } catch (...) {
    stopped = detail::escaped_exception(std::current_exception());
  }
  if (stopped) return std::unexpected(std::move(*stopped));
  if (!result) return std::unexpected(detail::ended_without_result());
  return std::move(*result);
}

}  // namespace vantrel::runtime
