#pragma once
// Decoded flat-file rows as the rows road hands them out (Python row lists,
// Arrow batches).
//
// A file's emitted column names are the same for every row, so they are
// stored once, in the DecodedFlatFile, not in each row: value k of every
// row belongs to column_names[k]. Two columns with the same code give two
// entries with the same name; a value is never looked up by name.
//
// For consumers (row lists, rows_to_arrow):
// - rows.size() may be 0 while column_names is not empty (a file with
//   columns but no rows);
// - every row of one DecodedFlatFile has exactly column_names->size()
//   values, and the value kind at a position is the same in every row
//   (Price exactly when the file has a price-type column and the column is
//   price-like), because both follow from the file's header alone;
// - expiration, strike and right are all present (OPTION files) or all
//   absent (STOCK and INDEX files).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "flatfiles/datatype.hpp"

namespace vantrel::flatfiles::decoded_row {

// The value of one column of one row.
struct FlatFileValue {
  // The column's raw value.
  struct Int {
    std::int32_t value = 0;
    friend bool operator==(const Int&, const Int&) = default;
  };
  // The column's raw value scaled by the row's price type.
  struct Price {
    double value = 0.0;
    friend bool operator==(const Price&, const Price&) = default;
  };

  std::variant<Int, Price> value;

  constexpr bool is_int() const noexcept { return std::holds_alternative<Int>(value); }
  constexpr bool is_price() const noexcept { return std::holds_alternative<Price>(value); }
  // Precondition: is_int() / is_price().
  constexpr std::int32_t as_int() const noexcept { return std::get_if<Int>(&value)->value; }
  constexpr double as_price() const noexcept { return std::get_if<Price>(&value)->value; }

  friend bool operator==(const FlatFileValue&, const FlatFileValue&) = default;
};

// One decoded row: the entry's contract (or symbol) and its emitted values.
struct FlatFileRow {
  std::string symbol;                      // the entry's root, in every row of its block
  std::optional<std::int32_t> expiration;  // YYYYMMDD; OPTION files only
  std::optional<double> strike;            // dollars (thousandths / 1000.0); OPTION files only
  std::optional<char> right;               // 'C' or 'P'; OPTION files only
  // One value per emitted column (data_indices), in column order; the names
  // are the file's column_names.
  std::vector<FlatFileValue> values;

  // Builds a row from one decoded row of raw values (one per header column,
  // the price-type column included; a missing position reads 0).
  // `price_type` is the row's value at price_type_col, or nullopt when the
  // header has no such column. A price type outside 0..19 on a row with a
  // price-like emitted column fails with
  // "flatfile price_type {} outside valid range [0, 19]" (decode codec).
  static std::expected<FlatFileRow, error::Error> from_decoded(
      std::string_view root, std::optional<std::int32_t> expiration, std::optional<std::int32_t> strike,
      std::optional<char> right, std::span<const datatype::DataType> columns, std::span<const std::int32_t> row,
      std::span<const std::size_t> data_indices, std::optional<std::int32_t> price_type);

  friend bool operator==(const FlatFileRow&, const FlatFileRow&) = default;
};

using ColumnNames = std::vector<std::string>;

// A whole decoded file, rows in INDEX order and block order within an entry.
struct DecodedFlatFile {
  // Names of the emitted columns (DataType::name of each data_indices
  // position), shared so that a row view may outlive the list it came from.
  // Never null.
  std::shared_ptr<const ColumnNames> column_names = std::make_shared<const ColumnNames>();
  std::vector<FlatFileRow> rows;
};

}  // namespace vantrel::flatfiles::decoded_row
