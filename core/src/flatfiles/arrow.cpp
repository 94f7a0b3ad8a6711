#include "flatfiles/arrow.hpp"

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::flatfiles::arrow {

namespace {

namespace va = ::vantrel::arrow;
using decoded_row::FlatFileRow;
using decoded_row::FlatFileValue;

error::Error arrow_error(std::string_view reason) {
  std::string text = "rows_to_arrow: ";
  text += reason;
  return error::Error(error::Error::Decode{error::DecodeErrorKind{error::DecodeErrorKind::Arrow{text}}, text, nullptr});
}

std::string_view value_kind_name(const FlatFileValue& v) noexcept { return v.is_price() ? "Float64" : "Int32"; }

// One value column: its name and, by the first row's kind, a slot in the
// Int32 or the Float64 builders.
struct DataBuilder {
  std::string_view name;
  bool price;
  std::size_t slot;
};

std::expected<RecordBatch, error::Error> build(std::span<const FlatFileRow> rows,
                                               const decoded_row::ColumnNames& names) {
  const std::size_t n = rows.size();
  const std::size_t c = names.size();

  // The text builders are sized exactly, so the 32-bit offset limit is
  // checked before anything is appended.
  std::uint64_t symbol_bytes = 0;
  std::uint64_t right_bytes = 0;
  for (const FlatFileRow& row : rows) {
    symbol_bytes += row.symbol.size();
    if (row.right) ++right_bytes;
  }
  if (auto e = va::utf8_capacity_error("symbol", symbol_bytes)) return std::unexpected(arrow_error(*e));
  if (auto e = va::utf8_capacity_error("right", right_bytes)) return std::unexpected(arrow_error(*e));

  // The first row decides the kinds; its value count is checked below like
  // every other row's.
  const FlatFileRow& first = rows.front();
  std::vector<DataBuilder> data;
  data.reserve(c);
  std::vector<va::Int32Builder> ints;
  std::vector<va::Float64Builder> floats;
  for (std::size_t k = 0; k < c && k < first.values.size(); ++k) {
    if (first.values[k].is_price()) {
      data.push_back(DataBuilder{names[k], true, floats.size()});
      floats.emplace_back(n);
    } else {
      data.push_back(DataBuilder{names[k], false, ints.size()});
      ints.emplace_back(n);
    }
  }

  va::Utf8Builder symbol(n, static_cast<std::size_t>(symbol_bytes));
  va::Int32Builder expiration(n);
  va::Float64Builder strike(n);
  va::Utf8Builder right(n, static_cast<std::size_t>(right_bytes));

  for (std::size_t j = 0; j < n; ++j) {
    const FlatFileRow& row = rows[j];
    symbol.append(row.symbol);
    if (row.expiration)
      expiration.append(*row.expiration);
    else
      expiration.append_null();
    if (row.strike)
      strike.append(*row.strike);
    else
      strike.append_null();
    if (row.right)
      right.append(std::string_view(&*row.right, 1));
    else
      right.append_null();

    if (row.values.size() != c) return std::unexpected(error::Error::decode_truncated_row(j, c, row.values.size()));
    for (std::size_t k = 0; k < c; ++k) {
      const FlatFileValue& v = row.values[k];
      const DataBuilder& b = data[k];
      if (v.is_price() != b.price)
        return std::unexpected(error::Error::decode_column_type_mismatch(
            j, std::string(b.name), b.price ? "Float64" : "Int32", std::string(value_kind_name(v))));
      if (b.price)
        floats[b.slot].append(v.as_price());
      else
        ints[b.slot].append(v.as_int());
    }
  }

  std::vector<va::Field> fields;
  std::vector<va::Array> arrays;
  fields.reserve(4 + c);
  arrays.reserve(4 + c);
  fields.push_back({"symbol", va::Type::Utf8, false});
  arrays.push_back(std::move(symbol).finish());
  fields.push_back({"expiration", va::Type::Int32, true});
  arrays.push_back(std::move(expiration).finish());
  fields.push_back({"strike", va::Type::Float64, true});
  arrays.push_back(std::move(strike).finish());
  fields.push_back({"right", va::Type::Utf8, true});
  arrays.push_back(std::move(right).finish());
  for (const DataBuilder& b : data) {
    if (b.price) {
      fields.push_back({std::string(b.name), va::Type::Float64, false});
      arrays.push_back(std::move(floats[b.slot]).finish());
    } else {
      fields.push_back({std::string(b.name), va::Type::Int32, false});
      arrays.push_back(std::move(ints[b.slot]).finish());
    }
  }
  auto batch = va::make_record_batch(std::move(fields), std::move(arrays));
  if (!batch) return std::unexpected(arrow_error(batch.error()));
  return std::move(*batch);
}

}  // namespace

std::expected<RecordBatch, error::Error> rows_to_arrow(std::span<const decoded_row::FlatFileRow> rows,
                                                       const decoded_row::ColumnNames& column_names) {
  if (rows.empty()) {
    auto batch = va::make_record_batch({}, {}, std::int64_t{0});
    if (!batch) return std::unexpected(arrow_error(batch.error()));
    return std::move(*batch);
  }
  // The builders allocate and their finish may refuse; neither may escape
  // into the caller (a Python binding).
  try {
    return build(rows, column_names);
  } catch (const std::exception& e) {
    return std::unexpected(arrow_error(e.what()));
  } catch (...) {
    return std::unexpected(arrow_error("unknown failure"));
  }
}

std::expected<RecordBatch, error::Error> rows_to_arrow(const decoded_row::DecodedFlatFile& file) {
  return rows_to_arrow(file.rows, *file.column_names);
}

}  // namespace vantrel::flatfiles::arrow
