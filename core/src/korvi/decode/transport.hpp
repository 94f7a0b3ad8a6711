#pragma once
// One response chunk to its payload under a size cap, and to its DataTable.
//
// zstd state is per thread (a decompression context, no dictionary, and a
// scratch buffer), created on the thread's first zstd chunk and used by one
// decompression at a time. Every size is checked against the cap before any
// allocation; a negative announced size reads as the largest size and fails.
// When memory runs out, the chunk that needed it fails with an internal error
// and the thread's state stays usable for the next chunk; nothing throws.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "proto/response.hpp"
#include "util/page_block.hpp"

namespace vantrel::util {
class PagePool;
}  // namespace vantrel::util

namespace vantrel::korvi::decode::transport {

// The cap of callers that hold no configuration.
inline constexpr std::size_t DEFAULT_MAX_MESSAGE_SIZE = 4'194'304;

// The scratch buffer's resting capacity; a thread that needed more for one
// chunk gives the excess back afterwards, so idle threads hold no more.
inline constexpr std::size_t SCRATCH_DEFAULT_CAPACITY = 1'048'576;

std::expected<std::vector<std::uint8_t>, ::vantrel::error::Error> decompress_response_with_max(proto::ResponseData&& response,
                                                                                     std::size_t max_message_size);

// Decompresses and decodes; a zstd payload is decoded straight from the
// thread's scratch buffer, without an owned copy.
std::expected<proto::DataTable, ::vantrel::error::Error> decode_data_table_with_max(proto::ResponseData&& response,
                                                                         std::size_t max_message_size);

std::expected<proto::DataTable, ::vantrel::error::Error> decode_data_table(proto::ResponseData&& response);

// A chunk's payload, for decoders other than decode_data_table: the chunk's
// own bytes, or its decompression in this thread's scratch buffer, which the
// lease holds until it is destroyed (then trimmed as after any chunk). One
// lease per thread at a time; the checks and errors are
// decode_data_table_with_max's, up to the payload's decoding.
class PayloadLease {
 public:
  static std::expected<PayloadLease, ::vantrel::error::Error> open(proto::ResponseData&& response,
                                                                   std::size_t max_message_size);
  PayloadLease(PayloadLease&& other) noexcept;
  PayloadLease& operator=(PayloadLease&&) = delete;
  PayloadLease(const PayloadLease&) = delete;
  PayloadLease& operator=(const PayloadLease&) = delete;
  ~PayloadLease();

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

 private:
  PayloadLease() = default;
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> bytes_;
  void* scratch_ = nullptr;  // the thread's zstd state while held
};

// Defers the trimming of this thread's scratch buffer while it lives, for a
// caller that decodes the chunks of one response back to back: chunks above
// the resting capacity then reuse one buffer instead of allocating (and
// faulting in) a fresh one each. The excess is given back when the last hold
// of the thread ends, so the thread holds no more than the resting capacity
// after the response. Ends on the thread that made it: never keep one across
// a suspension point.
class ResponseScratchHold {
 public:
  ResponseScratchHold();
  ~ResponseScratchHold();
  ResponseScratchHold(const ResponseScratchHold&) = delete;
  ResponseScratchHold& operator=(const ResponseScratchHold&) = delete;

 private:
  void* state_ = nullptr;
};

// The buffers the chunks of one response are decoded with, kept from chunk
// to chunk so that a response costs one payload buffer, not one per chunk:
// the decompressed bytes go to a buffer of its own (grown to the largest
// announced size met, never past the cap), with this thread's zstd context.
// A payload of up to PAYLOAD_HEAP_BYTES is restored into the heap; a larger
// one of up to PAYLOAD_POOL_BLOCK_BYTES into a block from a small pool shared
// by all decoders, which goes back to it with the decoder, so back-to-back
// responses reuse pages the system already cleared once; at most
// PAYLOAD_POOL_BLOCKS are kept. Held by one run and dropped with it; used by
// one decode at a time.
inline constexpr std::size_t PAYLOAD_POOL_BLOCK_BYTES = DEFAULT_MAX_MESSAGE_SIZE;
inline constexpr std::size_t PAYLOAD_POOL_BLOCKS = 2;

// The largest payload restored into the heap rather than a pooled block:
// below the C library's threshold for mapping an allocation of its own, so
// the heap reuses warm memory for it. A response of a few rows then takes
// no block, and more of them in flight than the pool holds never fault in
// and clear a fresh 2 MiB extent each.
inline constexpr std::size_t PAYLOAD_HEAP_BYTES = std::size_t{64} << 10;

// The pool of every chunk decoder's payload blocks. Never destroyed, so a
// decoder dropped during the program's exit still has it to give its block
// back to.
util::PagePool& payload_pool();

class ChunkDecoder {
 public:
  ChunkDecoder() = default;
  ChunkDecoder(ChunkDecoder&& other) noexcept
      : payload_(std::move(other.payload_)),
        small_(std::move(other.small_)),
        small_capacity_(std::exchange(other.small_capacity_, 0)),
        plain_(std::move(other.plain_)) {}
  ChunkDecoder& operator=(ChunkDecoder&& other) noexcept;
  ~ChunkDecoder();

  // decode_data_table_with_max, with its checks and errors, into `table`:
  // its headers and rows are dropped first and its storage reused. After a
  // failure the table holds an unspecified part of the chunk.
  std::expected<void, ::vantrel::error::Error> decode(proto::ResponseData&& response, std::size_t max_message_size,
                                                      proto::DataTable& table);

  // The same checks and errors, up to the chunk's restored payload: its own
  // bytes, or their decompression into this decoder's buffer. Valid until
  // the next call; decode_payload then gives its table.
  std::expected<std::span<const std::uint8_t>, ::vantrel::error::Error> payload(proto::ResponseData&& response,
                                                                                std::size_t max_message_size);

  // The largest payload restorable without a new buffer.
  std::size_t payload_capacity() const noexcept { return std::max(payload_.size(), small_capacity_); }

 private:
  void give_back() noexcept;

  util::PageBlock payload_;
  std::unique_ptr<std::uint8_t[]> small_;  // raw heap bytes for small payloads
  std::size_t small_capacity_ = 0;
  std::vector<std::uint8_t> plain_;  // the last uncompressed chunk's bytes
};

// A restored payload into `table`, as ChunkDecoder::decode does after the
// decompression: headers and rows dropped first, storage kept.
std::expected<void, ::vantrel::error::Error> decode_payload(std::span<const std::uint8_t> payload,
                                                          proto::DataTable& table);

// The core error of a failed table decode, as decode_data_table gives it.
::vantrel::error::Error protobuf_error(const proto::DecodeFailure& failure);

// The current capacity of this thread's scratch buffer (0 before its first
// zstd chunk). For tests of the memory bound.
std::size_t scratch_capacity_for_this_thread() noexcept;

namespace detail {
// Test-only: on the calling thread, the scratch-buffer allocation that
// follows `successes` more successful ones fails as when memory is exhausted.
// Not for production use.
void fail_scratch_allocation_after(unsigned successes) noexcept;
}  // namespace detail

}  // namespace vantrel::korvi::decode::transport
