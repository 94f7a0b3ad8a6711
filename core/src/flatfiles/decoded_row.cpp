#include "flatfiles/decoded_row.hpp"

#include "flatfiles/format.hpp"

namespace vantrel::flatfiles::decoded_row {

std::expected<FlatFileRow, error::Error> FlatFileRow::from_decoded(
    std::string_view root, std::optional<std::int32_t> expiration, std::optional<std::int32_t> strike,
    std::optional<char> right, std::span<const datatype::DataType> columns, std::span<const std::int32_t> row,
    std::span<const std::size_t> data_indices, std::optional<std::int32_t> price_type) {
  FlatFileRow out;
  out.values.reserve(data_indices.size());
  for (const std::size_t k : data_indices) {
    const std::int32_t v = k < row.size() ? row[k] : 0;
    const datatype::DataType kind = k < columns.size() ? columns[k] : datatype::DataType{};
    if (price_type && kind.is_price_like()) {
      auto scaled = format::decode_price(v, *price_type);
      if (!scaled) return std::unexpected(std::move(scaled.error()));
      out.values.push_back(FlatFileValue{FlatFileValue::Price{*scaled}});
    } else {
      out.values.push_back(FlatFileValue{FlatFileValue::Int{v}});
    }
  }
  out.symbol.assign(root);
  out.expiration = expiration;
  if (strike) out.strike = static_cast<double>(*strike) / 1000.0;
  out.right = right;
  return out;
}

}  // namespace vantrel::flatfiles::decoded_row
