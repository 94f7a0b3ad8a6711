#include "korvi/client.hpp"

#include <algorithm>

namespace vantrel::korvi::client {

asio::awaitable<bool> in_delivery_handler(const runtime::AsyncSemaphore& request_semaphore) {
  auto read = DELIVERY_HANDLER_SEMAPHORES.get();
  const auto scopes = co_await std::move(read);
  if (!scopes) co_return false;
  co_return std::find(scopes->begin(), scopes->end(), semaphore_identity(request_semaphore)) != scopes->end();
}

asio::awaitable<std::expected<runtime::SemaphorePermit, error::Error>> acquire_request_permit(
    runtime::AsyncSemaphore& request_semaphore) {
  using Result = std::expected<runtime::SemaphorePermit, error::Error>;
  auto inside = in_delivery_handler(request_semaphore);
  if (co_await std::move(inside)) {
    if (auto permit = request_semaphore.try_acquire()) co_return Result(std::move(*permit));
    co_return Result(std::unexpect, error::Error(error::Error::HandlerReentrancy{}));
  }
  auto wait = request_semaphore.acquire();
  co_return Result(co_await std::move(wait));
}

}  // namespace vantrel::korvi::client
