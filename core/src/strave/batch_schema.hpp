#pragma once
// The streamed record batch: one row per data event under one fixed
// 32-column schema (the event kind, its contract, time and date, then every
// kind's fields, null where a kind has none). Control events make no rows.
//
// A builder is sized for a whole batch once and swapped for a fresh one at
// each finish; rows are appended straight from the shared event into the
// batch's column buffers.

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "arrow/batch.hpp"
#include "strave/events.hpp"

namespace vantrel::strave::batch_schema {

// The 32 fields, shared by every batch of every session.
const std::vector<arrow::Field>& stream_batch_schema();

class StreamBatchBuilder {
 public:
  static StreamBatchBuilder with_capacity_and_schema(std::size_t capacity);

  StreamBatchBuilder(StreamBatchBuilder&&) noexcept;
  StreamBatchBuilder& operator=(StreamBatchBuilder&&) noexcept;
  ~StreamBatchBuilder();

  // One row: the header (the kind, the contract, ms_of_day, date and
  // received_at_ns), then every event column (a value or a null).
  // Appending past the capacity is refused (false), nothing appended.
  bool append_data(const events::StreamData& data);

  // No batch while no row was appended. Otherwise the rows become a batch
  // and the builder starts over, empty, with the same capacity; a refusal of
  // the Arrow assembly is its text (the rows are lost).
  std::expected<std::optional<arrow::RecordBatch>, std::string> finish();

  std::size_t rows() const noexcept { return rows_; }
  std::size_t capacity() const noexcept { return capacity_; }

  struct Columns;

 private:
  explicit StreamBatchBuilder(std::size_t capacity);
  // A column of `rows` nulls of column `column`'s type. Immutable, so every
  // batch of that length shares one per type: the columns of the kinds a
  // stream does not carry cost nothing per batch.
  const arrow::Array& all_null(std::size_t column, std::size_t rows);

  std::size_t capacity_;
  std::size_t rows_ = 0;
  std::unique_ptr<Columns> columns_;
  std::array<std::optional<arrow::Array>, 5> null_columns_;  // by arrow::Type
};

}  // namespace vantrel::strave::batch_schema
