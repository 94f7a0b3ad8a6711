#pragma once
// One response chunk to its payload under a size cap, and to its DataTable.
//
// zstd state is per thread (a decompression context, no dictionary, and a
// scratch buffer), created on the thread's first zstd chunk and used by one
// decompression at a time. Every size is checked against the cap before any
// allocation; a negative announced size reads as the largest size and fails.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "error.hpp"
#include "proto/response.hpp"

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

// The current capacity of this thread's scratch buffer (0 before its first
// zstd chunk). For tests of the memory bound.
std::size_t scratch_capacity_for_this_thread() noexcept;

}  // namespace vantrel::korvi::decode::transport
