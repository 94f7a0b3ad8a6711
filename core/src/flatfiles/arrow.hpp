#pragma once
// Decoded flat-file rows to one Arrow record batch, built with the library's
// own Arrow builder (arrow/batch.hpp) and exported through the C data
// interface by the caller.
//
// Schema: "symbol" (Utf8, non-null), "expiration" (Int32, nullable),
// "strike" (Float64, nullable), "right" (Utf8, nullable; one character),
// then one non-null column per emitted column of the file, named after it,
// Int32 for an integer value and Float64 for a price. The four contract
// columns are always there; STOCK and INDEX rows leave the last three null.
// The value kinds are taken from the first row; every row must have one
// value per column name, of the same kinds.

#include <expected>
#include <span>

#include "arrow/batch.hpp"
#include "error.hpp"
#include "flatfiles/decoded_row.hpp"

namespace vantrel::flatfiles::arrow {

// Keeps `arrow::RecordBatch` meaning the same inside vantrel::flatfiles.
using RecordBatch = ::vantrel::arrow::RecordBatch;

// No rows: a batch with no fields, no columns and 0 rows (never an error).
// Refusals, all decode errors:
// - a row whose value count differs from column_names.size():
//   Error::decode_truncated_row(row, expected, actual);
// - a value whose kind differs from the first row's at that position:
//   Error::decode_column_type_mismatch(row, column name, "Float64"/"Int32"
//   expected, the value's kind);
// - a text column past 32-bit offsets, or a refused assembly: kind Arrow,
//   "rows_to_arrow: {}" with the builder's reason.
// Pure and synchronous; the rows are only read.
std::expected<RecordBatch, error::Error> rows_to_arrow(std::span<const decoded_row::FlatFileRow> rows,
                                                       const decoded_row::ColumnNames& column_names);

// The same over a whole decoded file.
std::expected<RecordBatch, error::Error> rows_to_arrow(const decoded_row::DecodedFlatFile& file);

}  // namespace vantrel::flatfiles::arrow
