#pragma once
// with_deadline: races an awaitable against a steady_timer.
//
//   std::optional<T> r = co_await with_deadline(fetch(), 5s);
//   if (!r) { /* timed out */ }
//
// Guarantees:
// - Returns the operation's value when it finishes first, std::nullopt when
//   the deadline passes first. For awaitable<void> the result is a bool:
//   true when the operation finished in time.
// - The loser is cancelled (terminal cancellation through its slot) and is
//   awaited to its end before with_deadline returns: a timed-out operation has
//   already unwound, so every guard or permit it held has been released.
// - An exception thrown by the operation is rethrown at once (it does not
//   wait for the timer). Cancelling the awaiting coroutine cancels both and
//   surfaces as the operation's own asio::error::operation_aborted.
// - Both branches run on the awaiting coroutine's executor. On a
//   multi-threaded io_context that executor should be a strand (the timer and
//   the operation's cancellation slot are not thread-safe).

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace vantrel::runtime {

namespace detail {

// The outcome of an operation as a value, so that a failing operation still
// "wins" the race (the `||` operator waits for the first success).
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
};

template <typename T>
asio::awaitable<Outcome<T>> capture(asio::awaitable<T> op) {
  Outcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
    } else {
      out.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

}  // namespace detail

template <typename T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto first = co_await (detail::capture(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::nullopt;
  auto& outcome = std::get<0>(first);
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(outcome.value);
}

inline asio::awaitable<bool> with_deadline(asio::awaitable<void> op, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto first = co_await (detail::capture(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return false;
  if (auto& error = std::get<0>(first).error) std::rethrow_exception(error);
  co_return true;
}

}  // namespace vantrel::runtime
