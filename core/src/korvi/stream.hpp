#pragma once
// Response chunks to tables, and the first-chunk header rule that ties the
// chunks of one response together.
//
// First-chunk headers are the header list of the earliest chunk that carries
// a non-empty one. A later chunk agrees with them when its list is empty or
// equal to them name for name, byte for byte and in order; any other list
// has drifted, which fails the response with DecodeError::ChunkHeaderDrift.
//
// Guarantees:
// - Every error is the core error: decode failures as the transport decoder
//   gives them, drift as the converted DecodeError, a failed poll as the
//   converted ChannelError. No partial table is ever returned.
// - Nothing here logs, records metrics, retries or takes a lock.

#include <asio/awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "error_conversions.hpp"
#include "grpc/channel_error.hpp"
#include "korvi/decode/transport.hpp"
#include "proto/response.hpp"

namespace vantrel::korvi::stream {

// One item of a response stream: a chunk or the stream's one error.
using ChunkItem = std::expected<proto::ResponseData, grpc::channel::ChannelError>;

// What collect_stream_table drains: grpc::stream::ServerStreaming of
// ResponseData, or MemorySource. next() yields chunks, then either nothing
// (the end) or one error; max_message_size() is the cap of every chunk.
template <class S>
concept ChunkSource = requires(S& source, const S& const_source) {
  { source.next() } -> std::same_as<asio::awaitable<std::optional<ChunkItem>>>;
  { const_source.max_message_size() } -> std::convertible_to<std::size_t>;
};

// One chunk decoded under the cap; the chunk's payload is released before
// this returns.
std::expected<proto::DataTable, error::Error> decode_chunk(proto::ResponseData chunk, std::size_t max_message_size);

// decode_chunk, then the header rule against the caller's first-chunk
// headers, which the caller resets (to nullopt) at the start of each attempt.
// The first non-empty header list is stored there; an empty stored list
// counts as unset. On any error the state is left as it was. The returned
// table keeps its own header list, possibly empty: a caller that reads a
// headerless chunk supplies the first-chunk headers itself.
std::expected<proto::DataTable, error::Error> decode_chunk_checked(
    proto::ResponseData chunk, std::size_t max_message_size, std::optional<std::vector<std::string>>& first_headers,
    std::size_t chunk_index);

// Whether a later chunk's header list agrees with the first-chunk headers.
bool headers_consistent(std::span<const std::string> first, std::span<const std::string> chunk) noexcept;

// The converted ChunkHeaderDrift for the chunk at `chunk_index` (0-based,
// headerless chunks counted).
error::Error header_drift_error(std::size_t chunk_index, std::span<const std::string> first,
                                std::span<const std::string> chunk);

namespace detail {

// Folds one decoded chunk into the merged table. The first chunk that brings
// rows gives its storage to the merged table; later rows are appended.
std::expected<void, error::Error> fold_chunk(proto::DataTable& merged, proto::DataTable&& chunk,
                                             std::size_t chunk_index);

}  // namespace detail

// Drains `source` into one table: the first-chunk headers (none when no chunk
// carried any) and every chunk's rows in arrival order. Chunks are read one
// at a time, each decoded and folded before the next is polled, so at most
// one compressed payload is held beside the merged rows. The run ends at the
// end of the stream or at the first stream error, decode error or drift.
// Cancelling the awaiting coroutine drops the source and the rows collected.
template <ChunkSource Source>
asio::awaitable<std::expected<proto::DataTable, error::Error>> collect_stream_table(Source source) {
  using Result = std::expected<proto::DataTable, error::Error>;
  const std::size_t cap = static_cast<std::size_t>(source.max_message_size());
  proto::DataTable merged;
  std::size_t accepted = 0;
  for (;;) {
    // g++ 12 may destroy a temporary awaitable twice: await it by name.
    auto polled = source.next();
    std::optional<ChunkItem> item = co_await std::move(polled);
    if (!item) break;
    if (!item->has_value()) co_return Result(std::unexpected(error::from(std::move(item->error()))));
    auto table = decode_chunk(std::move(**item), cap);
    item.reset();
    if (!table) co_return Result(std::unexpected(std::move(table.error())));
    auto folded = detail::fold_chunk(merged, std::move(*table), accepted);
    if (!folded) co_return Result(std::unexpected(std::move(folded.error())));
    ++accepted;
  }
  co_return Result(std::move(merged));
}

// An in-memory response stream, for tests and benchmarks: yields its items in
// order and completes at once. Like a real stream it ends after its first
// error, whatever follows it.
class MemorySource {
 public:
  explicit MemorySource(std::vector<ChunkItem> items,
                        std::size_t max_message_size = decode::transport::DEFAULT_MAX_MESSAGE_SIZE);
  // A stream of chunks only.
  static MemorySource of_chunks(std::vector<proto::ResponseData> chunks,
                                std::size_t max_message_size = decode::transport::DEFAULT_MAX_MESSAGE_SIZE);

  MemorySource(MemorySource&&) noexcept = default;
  MemorySource& operator=(MemorySource&&) noexcept = default;

  asio::awaitable<std::optional<ChunkItem>> next();
  std::size_t max_message_size() const noexcept { return max_message_size_; }
  // Items not yet yielded (0 once the stream has ended).
  std::size_t remaining() const noexcept { return items_.size() - position_; }

 private:
  std::vector<ChunkItem> items_;
  std::size_t position_ = 0;
  std::size_t max_message_size_;
};

}  // namespace vantrel::korvi::stream
