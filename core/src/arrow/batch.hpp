#pragma once
// Record batches: named, typed columns of one length, with one struct level
// per batch, as the C data interface export (c_export.hpp) hands them out.
// A batch is an immutable value; its columns share their buffers with every
// copy and every export.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "arrow/array.hpp"

namespace vantrel::arrow {

class RecordBatch {
 public:
  const std::vector<Field>& fields() const noexcept { return fields_; }
  const std::vector<Array>& columns() const noexcept { return columns_; }
  std::int64_t num_rows() const noexcept { return num_rows_; }

 private:
  friend std::expected<RecordBatch, std::string> make_record_batch(std::vector<Field>, std::vector<Array>,
                                                                   std::optional<std::int64_t>);
  std::vector<Field> fields_;
  std::vector<Array> columns_;
  std::int64_t num_rows_ = 0;
};

// Assembles a batch. With num_rows, every column must have that length (a
// batch with no column then still has num_rows rows); without, the rows are
// the first column's length (0 with none) and all must agree. Refusals carry
// the display text of the failure, e.g. "Invalid argument error: all columns
// in a record batch must have the specified row count"; a field whose type
// differs from its column's is refused too.
std::expected<RecordBatch, std::string> make_record_batch(std::vector<Field> fields, std::vector<Array> columns,
                                                          std::optional<std::int64_t> num_rows = std::nullopt);

}  // namespace vantrel::arrow
