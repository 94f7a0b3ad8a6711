#pragma once
// Chunk delivery of a streamed request: the handler a caller gives, the
// typed half that parses each chunk for it, the hand-off of one chunk under
// the call's handler lock, and the walk of one attempt over its response.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "columns.hpp"
#include "error.hpp"
#include "korvi/chunk_source.hpp"
#include "proto/messages.hpp"
#include "proto/response.hpp"
#include "runtime/mutex.hpp"

namespace vantrel::korvi::request {

// What a blocking chunk handler answers: deliver the next chunk, or end the
// stream with success.
enum class ChunkControl : std::uint8_t { Continue, Stop };

// A blocking chunk handler: owns the chunk.
template <class T>
using ChunkHandler = std::move_only_function<ChunkControl(columns::Ticks<T>)>;
// An asynchronous one, awaited before the next chunk is read; true stops.
template <class T>
using AsyncChunkHandler = std::move_only_function<asio::awaitable<bool>(columns::Ticks<T>)>;

// The state one streamed call shares between its attempts (and its bands).
struct StreamCall {
  bool handler_stopped = false;
  // A C++ handler's exception, kept for the call's result.
  std::optional<error::Error> handler_failure;
  runtime::AsyncMutex async_lock;  // held across an awaited handler
  std::mutex blocking_lock;        // held around a blocking one
};

// The kept failure of a handler that threw.
error::Error handler_failure_error(std::exception_ptr e);

// The typed half of a streamed call: the record type's parser and the
// caller's handler, behind one interface so that the walk, the delivery and
// the loops are compiled once for every record type.
class ChunkDelivery {
 public:
  virtual ~ChunkDelivery() = default;
  // Parses one chunk's table (headers filled in) into the pending chunk.
  virtual std::expected<void, error::Error> parse(const proto::DataTable& table) = 0;
  virtual bool pending_has_rows() const noexcept = 0;
  virtual void drop_pending() noexcept = 0;
  virtual bool is_async() const noexcept = 0;
  // Hands the pending chunk to a blocking handler (which may throw).
  virtual bool call_blocking() = 0;
  // The asynchronous handler's operation on the pending chunk.
  virtual asio::awaitable<bool> call_async() = 0;
  // A delivery of its own for one band of a split call: its own pending
  // chunk, the same handler. The handler is only ever called under the
  // call's handler lock, so sharing it needs nothing more.
  virtual std::unique_ptr<ChunkDelivery> for_band() = 0;
};

// Hands the pending chunk to the handler: under the call's handler lock,
// nothing once the call is stopped, `chunks_delivered` set by a chunk with a
// row, the handler inside the delivery scope of `semaphore`, a thrown
// exception kept as the call's failure (answered as stop). True: stop.
bool deliver_chunk_ticks(StreamCall& call, bool& chunks_delivered, std::uintptr_t semaphore,
                         ChunkDelivery& delivery);
asio::awaitable<bool> deliver_chunk_ticks_async(StreamCall& call, bool& chunks_delivered, std::uintptr_t semaphore,
                                                ChunkDelivery& delivery);

// Any chunk source behind one type: the opened call of an attempt, or an
// in-memory response in tests.
class AnyChunkSource {
 public:
  template <stream::ChunkSource S>
  explicit AnyChunkSource(S source) : impl_(std::make_unique<Model<S>>(std::move(source))) {}
  asio::awaitable<std::optional<stream::ChunkItem>> next() { return impl_->next(); }
  std::size_t max_message_size() const noexcept { return impl_->max_message_size(); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual asio::awaitable<std::optional<stream::ChunkItem>> next() = 0;
    virtual std::size_t max_message_size() const noexcept = 0;
  };
  template <class S>
  struct Model final : Concept {
    explicit Model(S s) : source(std::move(s)) {}
    asio::awaitable<std::optional<stream::ChunkItem>> next() override { return source.next(); }
    std::size_t max_message_size() const noexcept override { return static_cast<std::size_t>(source.max_message_size()); }
    S source;
  };
  std::unique_ptr<Concept> impl_;
};

// The chunk walk of one attempt over an opened response: every chunk
// through the checked decode (a headerless chunk is given the first
// chunk's headers), the parser and the delivery, in stream order, the next
// chunk read only after the handler has answered. A parse failure ends the
// walk and is reported after the stream is dropped; stream and decode
// errors end it at once.
asio::awaitable<std::expected<void, error::Error>> for_each_chunk_control(AnyChunkSource source, StreamCall& call,
                                                                          bool& chunks_delivered,
                                                                          std::uintptr_t semaphore,
                                                                          ChunkDelivery& delivery);

}  // namespace vantrel::korvi::request
