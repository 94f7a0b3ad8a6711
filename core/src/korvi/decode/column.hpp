#pragma once
// Column extractors: one reader applied down one column of a block of rows,
// writing one field of each record. Instantiated per record type, field and
// reader, so a cell costs one kind test, one conversion and one store.

#include <cstddef>
#include <expected>
#include <string_view>

#include "korvi/decode/cell.hpp"
#include "zelko/types/tick.hpp"

namespace vantrel::korvi::decode::column {

using cell::Fault;
using cell::Read;
using error::DecodeError;

namespace detail {

// A reader's TypeMismatch gains the column's name and the row's index in the
// whole table; every other fault is passed on as it is.
inline DecodeError column_error(const Fault& f, std::string_view header, std::size_t row) {
  if (f.kind == Fault::Kind::TypeMismatch) {
    return DecodeError{DecodeError::ColumnTypeMismatch{header, f.column, row, f.expected,
                                                       proto::cell_kind_name(f.observed)}};
  }
  return f.to_error();
}

}  // namespace detail

// Rows [first_row, first_row + count) of `table` into records[0, count).
// A failure names its row as `row_number` + its position in the range: the
// row's index in the whole response when `table` holds only part of it.
template <class Reader, class Record, class Member>
std::expected<void, DecodeError> extract_column(const proto::DataTable& table, Record* records,
                                                std::size_t first_row, std::size_t count, std::size_t row_number,
                                                std::size_t column, Member Record::*member,
                                                std::string_view header, Member default_value) {
  Fault f;
  for (std::size_t i = 0; i < count; ++i) {
    const proto::RowView row = table.row(first_row + i);
    Member v{};
    switch (Reader::read(row, column, v, f)) {
      case Read::Value: records[i].*member = v; break;
      case Read::Absent: records[i].*member = default_value; break;
      case Read::Fail: return std::unexpected(detail::column_error(f, header, row_number + i));
    }
  }
  return {};
}

// The same for a nullable i32 field: a value is stored present, a null cell
// stores the default with the presence flag clear.
template <class Reader, class Record>
std::expected<void, DecodeError> extract_nullable_column(const proto::DataTable& table, Record* records,
                                                         std::size_t first_row, std::size_t count,
                                                         std::size_t row_number, std::size_t column,
                                                         zelko::types::tick::OptionalI32 Record::*member,
                                                         std::string_view header, std::int32_t default_value) {
  Fault f;
  for (std::size_t i = 0; i < count; ++i) {
    const proto::RowView row = table.row(first_row + i);
    std::int32_t v = 0;
    switch (Reader::read(row, column, v, f)) {
      case Read::Value: records[i].*member = {v, true}; break;
      case Read::Absent: records[i].*member = {default_value, false}; break;
      case Read::Fail: return std::unexpected(detail::column_error(f, header, row_number + i));
    }
  }
  return {};
}

}  // namespace vantrel::korvi::decode::column
