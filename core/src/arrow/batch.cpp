#include "arrow/batch.hpp"

#include <fmt/format.h>

#include <utility>

namespace vantrel::arrow {

namespace {

const char* type_name(Type type) noexcept {
  switch (type) {
    case Type::Int32:
      return "int32";
    case Type::Int64:
      return "int64";
    case Type::Float64:
      return "double";
    case Type::Utf8:
      return "string";
    case Type::UInt64:
      return "uint64";
  }
  return "unknown";
}

}  // namespace

// --- RecordBatch -------------------------------------------------------------

std::expected<RecordBatch, std::string> make_record_batch(std::vector<Field> fields, std::vector<Array> columns,
                                                          std::optional<std::int64_t> num_rows) {
  if (fields.size() != columns.size())
    return std::unexpected(fmt::format(
        "Invalid argument error: a record batch of {} fields cannot hold {} columns", fields.size(), columns.size()));
  if (num_rows && *num_rows < 0)
    return std::unexpected(
        fmt::format("Invalid argument error: a record batch cannot have a negative row count ({})", *num_rows));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i].storage())
      return std::unexpected(
          fmt::format("Invalid argument error: column {} (\"{}\") holds no array", i, fields[i].name));
  }
  const std::int64_t rows = num_rows ? *num_rows : (columns.empty() ? 0 : columns.front().length());
  for (const Array& column : columns) {
    if (column.length() != rows) {
      return std::unexpected(std::string(
          num_rows ? "Invalid argument error: all columns in a record batch must have the specified row count"
                   : "Invalid argument error: all columns in a record batch must have the same length"));
    }
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Field& field = fields[i];
    const Array& column = columns[i];
    if (column.type() != field.type)
      return std::unexpected(
          fmt::format("Invalid argument error: column {} (\"{}\") holds {} values but its field declares {}", i,
                      field.name, type_name(column.type()), type_name(field.type)));
    if (!field.nullable && column.null_count() != 0)
      return std::unexpected(
          fmt::format("Invalid argument error: column {} (\"{}\") holds {} nulls but its field is not nullable", i,
                      field.name, column.null_count()));
  }
  RecordBatch batch;
  batch.fields_ = std::move(fields);
  batch.columns_ = std::move(columns);
  batch.num_rows_ = rows;
  return batch;
}

}  // namespace vantrel::arrow
