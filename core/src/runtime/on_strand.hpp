#pragma once
// run_on_strand: awaits a coroutine spawned on a strand of its own, with the
// caller's cancellation delivered on that strand.
//
// Asio's co_spawn hooks the caller's cancellation slot straight into the
// spawned coroutine's cancellation state, so a cancellation emitted on the
// caller's thread (run_blocking's thread on an interrupt, say) writes that
// state while the coroutine reads it on its strand. Here the caller's slot
// only dispatches the emission onto the strand, where a signal of our own
// reaches the coroutine.
//
// The caller still waits for the spawned coroutine to end, so whatever it
// cleans up on cancellation is done when the await returns. Any executor
// that runs one handler at a time does for `strand` (a blocking call's
// context, say).

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace vantrel::runtime {

template <class T, class Strand>
asio::awaitable<T> run_on_strand(Strand strand, asio::awaitable<T> body) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([strand, signal](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  struct Unhook {
    asio::cancellation_slot slot;
    ~Unhook() {
      if (slot.is_connected()) slot.clear();
    }
  } unhook{caller};
  co_return co_await asio::co_spawn(strand, std::move(body),
                                    asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

}  // namespace vantrel::runtime
