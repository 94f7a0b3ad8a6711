#include "korvi/decode/cell.hpp"

#include <string>

namespace vantrel::korvi::decode::cell {

DecodeError Fault::to_error() const {
  using E = DecodeError;
  switch (kind) {
    case Kind::MissingCell: return E{E::MissingCell{column}};
    case Kind::TypeMismatch: return E{E::TypeMismatch{column, expected, proto::cell_kind_name(observed)}};
    case Kind::NumericOverflow: return E{E::NumericOverflow{std::to_string(number)}};
    case Kind::InvalidPriceType: return E{E::InvalidPriceType{static_cast<std::int32_t>(number)}};
    case Kind::TimestampOutOfRange: return E{E::TimestampOutOfRange{static_cast<std::uint64_t>(number)}};
    case Kind::InvalidDateNumber: return E{E::InvalidDate{std::to_string(number)}};
    case Kind::InvalidDateText: return E{E::InvalidDate{std::string(text)}};
    case Kind::UnknownRightNumber: return E{E::UnknownEnumVariant{"right", std::to_string(number)}};
    case Kind::UnknownRightText: return E{E::UnknownEnumVariant{"right", std::string(text)}};
  }
  return E{E::MissingCell{column}};
}

namespace detail {

bool parse_i32(std::string_view s, std::int32_t& out) noexcept {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    if (v > 2'147'483'648LL) return false;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

}  // namespace detail

namespace {


// A date piece: optional "+", at least one digit, any number of them; values
// beyond every valid range saturate, which keeps them invalid.
bool parse_piece(std::string_view s, std::uint32_t& out) noexcept {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '+') ++i;
  if (i == s.size()) return false;
  std::uint32_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v > 100'000'000u ? v : v * 10 + static_cast<std::uint32_t>(s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<std::int32_t> iso_date_number(std::string_view text) noexcept {
  std::int32_t n;
  if (detail::parse_i32(text, n)) {
    if (detail::is_date_number(n)) return n;
    return std::nullopt;
  }
  const std::size_t a = text.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = text.find('-', a + 1);
  if (b == std::string_view::npos || text.find('-', b + 1) != std::string_view::npos) return std::nullopt;
  std::uint32_t y, m, d;
  if (!parse_piece(text.substr(0, a), y) || !parse_piece(text.substr(a + 1, b - a - 1), m) ||
      !parse_piece(text.substr(b + 1), d)) {
    return std::nullopt;
  }
  if (!zelko::time::is_valid_gregorian_date(y, m, d)) return std::nullopt;
  return static_cast<std::int32_t>(y * 10000 + m * 100 + d);
}

std::expected<std::optional<double>, DecodeError> row_price_f64(const RowView& row, std::size_t column) {
  return read_cell<RowPriceF64>(row, column);
}
std::expected<std::optional<std::int32_t>, DecodeError> row_number(const RowView& row, std::size_t column) {
  return read_cell<RowNumber>(row, column);
}
std::expected<std::optional<std::int64_t>, DecodeError> row_number_i64(const RowView& row, std::size_t column) {
  return read_cell<RowNumberI64>(row, column);
}
std::expected<std::optional<std::int32_t>, DecodeError> row_date(const RowView& row, std::size_t column) {
  return read_cell<RowDate>(row, column);
}
std::expected<std::optional<std::int32_t>, DecodeError> row_contract_expiration(const RowView& row,
                                                                                std::size_t column) {
  return read_cell<RowContractExpiration>(row, column);
}
std::expected<std::optional<char32_t>, DecodeError> row_contract_right(const RowView& row, std::size_t column) {
  return read_cell<RowContractRight>(row, column);
}
std::expected<std::optional<std::int32_t>, DecodeError> row_eod_number(const RowView& row, std::size_t column) {
  return read_cell<RowEodNumber>(row, column);
}
std::expected<std::optional<std::int64_t>, DecodeError> row_eod_number_i64(const RowView& row, std::size_t column) {
  return read_cell<RowEodNumberI64>(row, column);
}
std::expected<std::optional<std::int32_t>, DecodeError> row_eod_date(const RowView& row, std::size_t column) {
  return read_cell<RowEodDate>(row, column);
}

}  // namespace vantrel::korvi::decode::cell
