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
// - The operation's completion decides a tie: the deadline's branch reports
//   one turn after its timer fires, so an operation whose completion was
//   already queued by then (in the same poll as the expiry, say) finishes
//   first and gives its value or its exception. One that ends only once the
//   deadline has cancelled it is a timeout, whatever it returns then.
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
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/as_tuple.hpp"
#include "runtime/task_local.hpp"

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

// `out` lives in the caller's frame, which outlives both branches.
template <typename T>
asio::awaitable<void> capture_into(asio::awaitable<T> op, Outcome<T>& out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
    } else {
      out.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
}

// The deadline's branch: it reports a turn after the timer fires, and sets
// `fired` then. A cancelled wait ends the branch without an exception (the
// operation wins nearly every race, and a throw per race would cost more
// than the rest of it): the caller reads `fired` to tell a cancelled branch
// from an expired one.
inline asio::awaitable<void> expire(asio::steady_timer& timer, bool& fired) {
  auto waiting = timer.async_wait(as_tuple);
  auto [ec] = co_await std::move(waiting);
  if (ec) co_return;
  auto yielding = asio::post(as_tuple);
  co_await std::move(yielding);
  fired = true;
}

}  // namespace detail

// std::optional<T>, or bool for an awaitable<void>.
template <typename T>
using DeadlineResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

template <typename T>
asio::awaitable<DeadlineResult<T>> with_deadline(asio::awaitable<T> op, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  detail::Outcome<T> outcome;
  // The operation is still the caller's own: it keeps the caller's
  // task-local values in its branch task.
  auto carry = carry_task_locals(detail::capture_into(std::move(op), outcome));
  auto branch = co_await std::move(carry);
  bool fired = false;
  auto first = co_await (std::move(branch) || detail::expire(timer, fired));
  // The deadline's branch ends first without having fired only when the
  // awaiting coroutine was cancelled: the operation, cancelled with it, has
  // ended too by now, and its outcome is the result.
  if (first.index() == 1 && fired) {
    if constexpr (std::is_void_v<T>) {
      co_return false;
    } else {
      co_return std::nullopt;
    }
  }
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (std::is_void_v<T>) {
    co_return true;
  } else {
    co_return std::move(outcome.value);
  }
}

}  // namespace vantrel::runtime
