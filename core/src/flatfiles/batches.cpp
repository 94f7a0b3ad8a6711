#include "flatfiles/batches.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "flatfiles/decode.hpp"
#include "flatfiles/decoded_row.hpp"
#include "flatfiles/index.hpp"

namespace vantrel::flatfiles::batches {

using error::Error;

// Everything a walk keeps between batches. `entries` points into the day's
// bytes, which stay put for as long as the state lives.
struct DayBatches::State {
  decode::detail::OpenedDay day;
  index::IndexIter entries;
  std::vector<std::size_t> emitted;
  decoded_row::ColumnNames names;
  // The block being handed out: its entry, raw rows and the next row.
  std::optional<index::IndexEntry> entry;
  decode::RowBuffer rows;
  std::size_t next_row = 0;
  bool yielded = false;
  bool ended = false;
  std::optional<Error> failed;

  State(decode::detail::OpenedDay d, types::SecType sec)
      : day(std::move(d)),
        entries(day.sections.index, sec),
        emitted(index::data_indices(day.header)),
        names(decode::detail::column_names(day.header, emitted)) {}

  // Moves to the next block; false at the end of the INDEX.
  std::expected<bool, Error> next_block() {
    auto next = entries.next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!next->has_value()) return false;
    entry = std::move(**next);
    auto block = index::locate_block(*entry, day.sections.data);
    if (!block) return std::unexpected(std::move(block.error()));
    if (auto r = decode::decode_block(*block, day.header.columns.size(), rows); !r) {
      return std::unexpected(std::move(r.error()));
    }
    next_row = 0;
    return true;
  }

  std::expected<std::optional<arrow::RecordBatch>, Error> next(std::size_t max_rows) {
    using Result = std::expected<std::optional<arrow::RecordBatch>, Error>;
    std::vector<decoded_row::FlatFileRow> chunk;
    chunk.reserve(std::min<std::size_t>(max_rows, 1 << 16));
    while (chunk.size() < max_rows) {
      if (entry && next_row < rows.size()) {
        auto row = decode::detail::row_of(*entry, day.header, rows.row(next_row++), emitted);
        if (!row) return Result(std::unexpect, std::move(row.error()));
        chunk.push_back(std::move(*row));
        continue;
      }
      if (ended) break;
      auto moved = next_block();
      if (!moved) return Result(std::unexpect, std::move(moved.error()));
      if (!*moved) ended = true;
    }
    if (chunk.empty() && yielded) return Result(std::nullopt);
    yielded = true;
    auto batch = arrow::rows_to_arrow(chunk, names);
    if (!batch) return Result(std::unexpect, std::move(batch.error()));
    return Result(std::move(*batch));
  }
};

DayBatches::DayBatches(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
DayBatches::DayBatches(DayBatches&&) noexcept = default;
DayBatches& DayBatches::operator=(DayBatches&&) noexcept = default;
DayBatches::~DayBatches() = default;

std::expected<DayBatches, Error> DayBatches::open(const std::filesystem::path& path, types::SecType sec) {
  auto day = decode::detail::OpenedDay::open(path);
  if (!day) return std::unexpected(std::move(day.error()));
  return DayBatches(std::make_unique<State>(std::move(*day), sec));
}

std::expected<std::optional<arrow::RecordBatch>, Error> DayBatches::next(std::size_t max_rows) {
  if (state_->failed) return std::unexpected(*state_->failed);
  auto batch = state_->next(std::max<std::size_t>(max_rows, 1));
  if (!batch) state_->failed = batch.error();
  return batch;
}

}  // namespace vantrel::flatfiles::batches
