#pragma once
// The market-data client core: request permits and the delivery-handler
// re-entrancy rule.
//
// Every market-data request holds one permit of its client's request
// semaphore for its whole attempt loop. A streamed request keeps its permit
// while its delivery handler runs; a request that handler issues on the same
// client while every permit is taken would wait for ever, so it fails at once
// instead. Delivery scopes mark the tasks in which a handler runs.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task_local.hpp"

namespace vantrel::korvi::client {

// The identities of the request semaphores whose delivery handler is running
// in the calling task, innermost last; absent outside every delivery scope.
// Only in_delivery_scope adds to it.
inline runtime::TaskLocal<std::vector<std::uintptr_t>> DELIVERY_HANDLER_SEMAPHORES;

// A semaphore's identity: its address, the same for every handle to it.
inline std::uintptr_t semaphore_identity(const runtime::AsyncSemaphore& semaphore) noexcept {
  return reinterpret_cast<std::uintptr_t>(&semaphore);
}

// True when the calling task runs inside a delivery scope of `request_semaphore`.
asio::awaitable<bool> in_delivery_handler(const runtime::AsyncSemaphore& request_semaphore);

// Runs `op` with the calling task's delivery scopes extended by `identity`;
// the previous scopes are in force again when `op` ends or is dropped.
template <typename R>
asio::awaitable<R> in_delivery_scope(std::uintptr_t identity, asio::awaitable<R> op) {
  auto read = DELIVERY_HANDLER_SEMAPHORES.get();
  std::optional<std::vector<std::uintptr_t>> current = co_await std::move(read);
  std::vector<std::uintptr_t> scopes = current ? std::move(*current) : std::vector<std::uintptr_t>{};
  scopes.push_back(identity);
  auto scoped = DELIVERY_HANDLER_SEMAPHORES.scope(std::move(scopes), std::move(op));
  if constexpr (std::is_void_v<R>) {
    co_await std::move(scoped);
  } else {
    co_return co_await std::move(scoped);
  }
}

// One permit of `request_semaphore`. Inside a delivery handler of the same
// semaphore a permit is taken only when one is free, else HandlerReentrancy
// at once (holding nothing); elsewhere it waits, first come first served.
// Cancelling the wait withdraws it (asio::system_error operation_aborted).
asio::awaitable<std::expected<runtime::SemaphorePermit, error::Error>> acquire_request_permit(
    runtime::AsyncSemaphore& request_semaphore);

}  // namespace vantrel::korvi::client
