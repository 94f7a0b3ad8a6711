#pragma once
// A downloaded day as Arrow record batches of a bounded size, so that a
// writer that takes batches (Parquet's) holds one batch of the day at a time
// and never the whole of it.
//
// Guarantees:
// - The batches together are rows_to_arrow's batch of the whole day: the
//   same rows in the same order, each batch of the same schema (the value
//   kinds follow the file's header alone), built by rows_to_arrow itself.
// - The first next() always yields a batch; a day without rows yields
//   rows_to_arrow's batch of no rows and no fields, then the end.
// - A batch holds at most the asked rows; the file itself is mapped, not
//   read into memory, and one block's raw rows are held at a time.
// - The first error ends the walk: every later next() fails the same way.
// Blocking and not thread-safe: one caller at a time. Movable, not copyable.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "error.hpp"
#include "flatfiles/arrow.hpp"
#include "flatfiles/types.hpp"

namespace vantrel::flatfiles::batches {

class DayBatches {
 public:
  // Opens the file at `path` (laid out as `sec` files are) and reads its
  // header; the file must stay in place until the last next().
  static std::expected<DayBatches, error::Error> open(const std::filesystem::path& path, types::SecType sec);

  DayBatches(DayBatches&&) noexcept;
  DayBatches& operator=(DayBatches&&) noexcept;
  ~DayBatches();

  // The next rows, at most `max_rows` (at least 1), or none at the end.
  std::expected<std::optional<arrow::RecordBatch>, error::Error> next(std::size_t max_rows);

 private:
  struct State;
  explicit DayBatches(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace vantrel::flatfiles::batches
