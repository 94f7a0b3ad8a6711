#include "korvi/chunk_delivery.hpp"

#include <string>
#include <vector>

#include "error_conversions.hpp"
#include "korvi/client.hpp"
#include "korvi/stream.hpp"
#include "runtime/blocking.hpp"
#include "util/fork.hpp"
#include "util/quote.hpp"

namespace vantrel::korvi::request {

using error::Error;

Error handler_failure_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return Error::config_internal("stream handler failed: " + util::escaped(ex.what()));
  } catch (...) {
    return Error::config_internal("stream handler panicked");
  }
}

bool deliver_chunk_ticks(StreamCall& call, bool& chunks_delivered, std::uintptr_t semaphore,
                         ChunkDelivery& delivery) {
  std::lock_guard lock(call.blocking_lock);
  if (call.handler_stopped) {
    delivery.drop_pending();
    return true;
  }
  if (delivery.pending_has_rows()) chunks_delivered = true;
  bool stop = true;
  try {
    client::BlockingDeliveryScope scope(semaphore);
    stop = delivery.call_blocking();
  } catch (...) {
    call.handler_failure = handler_failure_error(std::current_exception());
    stop = true;
  }
  if (stop) call.handler_stopped = true;
  return stop;
}

asio::awaitable<bool> deliver_chunk_ticks_async(StreamCall& call, bool& chunks_delivered, std::uintptr_t semaphore,
                                                ChunkDelivery& delivery) {
  auto locking = call.async_lock.lock();
  auto guard = co_await std::move(locking);
  if (call.handler_stopped) {
    delivery.drop_pending();
    co_return true;
  }
  if (delivery.pending_has_rows()) chunks_delivered = true;
  bool stop = true;
  try {
    auto op = delivery.call_async();
    auto scoped = client::in_delivery_scope(semaphore, std::move(op));
    stop = co_await std::move(scoped);
  } catch (...) {
    call.handler_failure = handler_failure_error(std::current_exception());
    stop = true;
  }
  if (stop) call.handler_stopped = true;
  co_return stop;
}

asio::awaitable<std::expected<void, Error>> for_each_chunk_control(AnyChunkSource source, StreamCall& call,
                                                                   bool& chunks_delivered, std::uintptr_t semaphore,
                                                                   ChunkDelivery& delivery) {
  using Result = std::expected<void, Error>;
  const util::fork::Generation born = util::fork::generation();
  std::optional<std::vector<std::string>> first_headers;
  std::size_t chunk_index = 0;
  std::optional<Error> deferred;
  {
    AnyChunkSource owned = std::move(source);
    const std::size_t cap = owned.max_message_size();
    for (;;) {
      auto polled = owned.next();
      std::optional<stream::ChunkItem> item = co_await std::move(polled);
      if (!item) break;
      if (!item->has_value()) co_return Result(std::unexpected(error::from(std::move(item->error()))));
      auto table = stream::decode_chunk_checked(std::move(**item), cap, first_headers, chunk_index);
      item.reset();
      if (!table) co_return Result(std::unexpected(std::move(table.error())));
      if (table->headers.empty() && first_headers) table->headers = *first_headers;
      if (auto parsed = delivery.parse(*table); !parsed) {
        deferred.emplace(std::move(parsed.error()));
        break;
      }
      bool stop = false;
      if (delivery.is_async()) {
        auto delivering = deliver_chunk_ticks_async(call, chunks_delivered, semaphore, delivery);
        stop = co_await std::move(delivering);
      } else {
        stop = deliver_chunk_ticks(call, chunks_delivered, semaphore, delivery);
        // A handler that forked returns here in the child too, where this
        // call is its parent's.
        if (util::fork::inherited(born)) {
          auto parked = runtime::abandon_in_child();
          co_await std::move(parked);
        }
      }
      if (stop) break;
      ++chunk_index;
    }
  }
  if (deferred) co_return Result(std::unexpected(std::move(*deferred)));
  co_return Result();
}

}  // namespace vantrel::korvi::request
