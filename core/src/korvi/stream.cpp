#include "korvi/stream.hpp"

#include <algorithm>
#include <new>
#include <string_view>

#include "korvi/decode/decode_error.hpp"
#include "korvi/decode/parse.hpp"

namespace vantrel::korvi::stream {

namespace {

std::string joined(std::span<const std::string> names) {
  std::vector<std::string_view> views(names.begin(), names.end());
  return decode::parse::join_headers(views);
}

}  // namespace

std::expected<proto::DataTable, error::Error> decode_chunk(proto::ResponseData chunk, std::size_t max_message_size) {
  // The chunk is a by-value parameter so that its payload goes when this
  // returns, before the caller polls the next one.
  return decode::transport::decode_data_table_with_max(std::move(chunk), max_message_size);
}

bool headers_consistent(std::span<const std::string> first, std::span<const std::string> chunk) noexcept {
  return chunk.empty() || std::ranges::equal(first, chunk);
}

error::Error header_drift_error(std::size_t chunk_index, std::span<const std::string> first,
                                std::span<const std::string> chunk) {
  using decode::error::DecodeError;
  return error::from(DecodeError{DecodeError::ChunkHeaderDrift{chunk_index, joined(first), joined(chunk)}});
}

std::expected<bool, error::Error> check_chunk_headers(std::span<const std::string> first,
                                                      std::span<const std::string> chunk, std::size_t chunk_index) {
  if (first.empty()) return true;
  if (headers_consistent(first, chunk)) return false;
  return std::unexpected(header_drift_error(chunk_index, first, chunk));
}

std::expected<proto::DataTable, error::Error> decode_chunk_checked(
    proto::ResponseData chunk, std::size_t max_message_size, std::optional<std::vector<std::string>>& first_headers,
    std::size_t chunk_index) {
  auto table = decode_chunk(std::move(chunk), max_message_size);
  if (!table) return table;
  // An empty stored list is treated as unset, as the merged collection
  // does, so a caller that clears the list instead of resetting it still
  // adopts the next non-empty one.
  const std::span<const std::string> first =
      first_headers ? std::span<const std::string>(*first_headers) : std::span<const std::string>();
  auto adopt = check_chunk_headers(first, table->headers, chunk_index);
  if (!adopt) return std::unexpected(std::move(adopt.error()));
  if (*adopt && !table->headers.empty()) first_headers = table->headers;
  return table;
}

namespace detail {

std::expected<void, error::Error> fold_chunk(proto::DataTable& merged, proto::DataTable&& chunk,
                                             std::size_t chunk_index) {
  auto rule = check_chunk_headers(merged.headers, chunk.headers, chunk_index);
  if (!rule) return std::unexpected(std::move(rule.error()));
  const bool adopt_headers = *rule;
  // A response has no limit on its total size, so running out of memory
  // while merging is an outside condition, not a programming error: it
  // fails this response instead of escaping as an exception.
  try {
    if (merged.row_count() == 0) {
      // Taking the chunk's storage whole sizes the merged rows from what the
      // server actually sent, and costs no copy.
      std::vector<std::string> headers = adopt_headers ? std::move(chunk.headers) : std::move(merged.headers);
      merged = std::move(chunk);
      merged.headers = std::move(headers);
    } else {
      if (adopt_headers) merged.headers = std::move(chunk.headers);
      merged.append_rows(chunk);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(error::Error::config_internal("merging response chunks ran out of memory"));
  }
  return {};
}

}  // namespace detail

MemorySource::MemorySource(std::vector<ChunkItem> items, std::size_t max_message_size)
    : items_(std::move(items)), max_message_size_(max_message_size) {}

MemorySource MemorySource::of_chunks(std::vector<proto::ResponseData> chunks, std::size_t max_message_size) {
  std::vector<ChunkItem> items;
  items.reserve(chunks.size());
  for (auto& c : chunks) items.emplace_back(std::move(c));
  return MemorySource(std::move(items), max_message_size);
}

asio::awaitable<std::optional<ChunkItem>> MemorySource::next() {
  if (position_ == items_.size()) co_return std::nullopt;
  ChunkItem item = std::move(items_[position_++]);
  if (!item) position_ = items_.size();
  co_return std::optional<ChunkItem>(std::move(item));
}

}  // namespace vantrel::korvi::stream
