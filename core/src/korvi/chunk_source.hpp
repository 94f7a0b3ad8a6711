#pragma once
// What the collectors read a response from: a call's response stream, or an
// in-memory one in tests and benchmarks.

#include <asio/awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <expected>
#include <cstdint>
#include <optional>
#include <span>

#include "grpc/channel_error.hpp"
#include "proto/response.hpp"

namespace vantrel::runtime {
class PieceBoard;
}  // namespace vantrel::runtime

namespace vantrel::korvi::stream {

// One item of a response stream: a chunk or the stream's one error.
using ChunkItem = std::expected<proto::ResponseData, grpc::channel::ChannelError>;

// One chunk as the drain hands it to a fold that reads payloads: its
// restored bytes (valid until the fold returns), and a table of the run's,
// reused from chunk to chunk, for a fold that wants them decoded
// (transport::decode_payload). A fold that cuts its work into pieces
// offers them on `board`, when there is one: the drain's coroutine takes
// pieces there before it waits for the fold.
struct ChunkPayload {
  std::span<const std::uint8_t> bytes;
  proto::DataTable& table;
  runtime::PieceBoard* board = nullptr;
};

// What collect_stream_table drains: grpc::stream::ServerStreaming of
// ResponseData, or MemorySource. next() yields chunks, then either nothing
// (the end) or one error; max_message_size() is the cap of every chunk.
template <class S>
concept ChunkSource = requires(S& source, const S& const_source) {
  { source.next() } -> std::same_as<asio::awaitable<std::optional<ChunkItem>>>;
  { const_source.max_message_size() } -> std::convertible_to<std::size_t>;
};

}  // namespace vantrel::korvi::stream
