#pragma once
// Cell readers: which cell kinds a field accepts and how each converts.
//
// Each reader is a type with an inline `read` that yields a value, Absent (a
// null cell: the caller stores its default) or Fail with a Fault. A Fault is
// a small value that borrows the table's text; it becomes an owned
// DecodeError (to_error) only when a decode fails, so the success path
// builds no text and allocates nothing. The row_* functions are the same
// readers with owned results, for callers outside the hot loops.
//
// Timestamps convert only inside 0 <= epoch_ms < 4'133'980'800'000 (1970 up
// to 2101, UTC), tested on epoch_ms read as unsigned, before any conversion.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "korvi/decode/decode_error.hpp"
#include "proto/response.hpp"
#include "zelko/time.hpp"
#include "zelko/types/price.hpp"

namespace vantrel::korvi::decode::cell {

using error::DecodeError;
using proto::CellKind;
using proto::RowView;

enum class Read : std::uint8_t { Value, Absent, Fail };

// Why a cell was refused; `text` borrows from the table being decoded.
struct Fault {
  enum class Kind : std::uint8_t {
    MissingCell,
    TypeMismatch,
    NumericOverflow,
    InvalidPriceType,
    TimestampOutOfRange,
    InvalidDateNumber,
    InvalidDateText,
    UnknownRightNumber,
    UnknownRightText,
  };
  Kind kind = Kind::MissingCell;
  CellKind observed = CellKind::Unset;
  std::size_t column = 0;
  std::int64_t number = 0;
  std::string_view expected;  // accepted-kinds text, fixed in the program
  std::string_view text;

  DecodeError to_error() const;
};

inline constexpr std::uint64_t TIMESTAMP_WINDOW_END_MS = 4'133'980'800'000ull;

namespace detail {

inline Read missing(std::size_t column, Fault& f) noexcept {
  f.kind = Fault::Kind::MissingCell;
  f.column = column;
  return Read::Fail;
}
inline Read mismatch(std::size_t column, std::string_view expected, CellKind observed, Fault& f) noexcept {
  f.kind = Fault::Kind::TypeMismatch;
  f.column = column;
  f.expected = expected;
  f.observed = observed;
  return Read::Fail;
}
inline Read fault_number(Fault::Kind kind, std::int64_t n, Fault& f) noexcept {
  f.kind = kind;
  f.number = n;
  return Read::Fail;
}

inline bool in_window(std::int64_t epoch_ms, Fault& f) noexcept {
  if (static_cast<std::uint64_t>(epoch_ms) < TIMESTAMP_WINDOW_END_MS) return true;
  fault_number(Fault::Kind::TimestampOutOfRange, epoch_ms, f);
  return false;
}

inline bool is_date_number(std::int64_t n) noexcept {
  return n >= 1 && n <= INT32_MAX && zelko::time::is_valid_yyyymmdd(static_cast<std::int32_t>(n));
}

inline Read date_number(std::int64_t n, std::int32_t& out, Fault& f) noexcept {
  if (!is_date_number(n)) return fault_number(Fault::Kind::InvalidDateNumber, n, f);
  out = static_cast<std::int32_t>(n);
  return Read::Value;
}

inline Read fit_i32(std::int64_t n, std::int32_t& out, Fault& f) noexcept {
  if (n < INT32_MIN || n > INT32_MAX) return fault_number(Fault::Kind::NumericOverflow, n, f);
  out = static_cast<std::int32_t>(n);
  return Read::Value;
}

inline Read time_of_day(std::int64_t epoch_ms, std::int32_t& out, Fault& f) noexcept {
  if (!in_window(epoch_ms, f)) return Read::Fail;
  out = zelko::time::timestamp_to_ms_of_day(static_cast<std::uint64_t>(epoch_ms));
  return Read::Value;
}

inline Read date_of(std::int64_t epoch_ms, std::int32_t& out, Fault& f) noexcept {
  if (!in_window(epoch_ms, f)) return Read::Fail;
  out = zelko::time::timestamp_to_date(static_cast<std::uint64_t>(epoch_ms));
  return Read::Value;
}

inline bool price_type_ok(std::int32_t type) noexcept { return type >= 0 && type <= 19; }

inline constexpr std::int64_t POW10_I64[20] = {
    1LL,           10LL,           100LL,           1000LL,           10000LL,
    100000LL,      1000000LL,      10000000LL,      100000000LL,      1000000000LL,
    10000000000LL, 100000000000LL, 1000000000000LL, 10000000000000LL, 100000000000000LL,
    1000000000000000LL, 10000000000000000LL, 100000000000000000LL, 1000000000000000000LL, 0LL /* unused */};

}  // namespace detail

// f64 of a price: type 0 gives 0.0, 1..9 divide by 10^(10 - type), 10..19
// multiply by 10^(type - 10), one correctly rounded operation each.
inline Read price_f64(proto::PriceCell p, double& out, Fault& f) noexcept {
  if (!detail::price_type_ok(p.type)) return detail::fault_number(Fault::Kind::InvalidPriceType, p.type, f);
  out = zelko::types::price::Price{p.value, static_cast<std::uint8_t>(p.type)}.to_f64();
  return Read::Value;
}

// The date number of a text: a whole signed 32-bit integer must be a valid
// YYYYMMDD; otherwise exactly three "-"-separated decimal pieces (optional
// "+") form a valid year (1900..2100), month and day. No trimming.
std::optional<std::int32_t> iso_date_number(std::string_view text) noexcept;

namespace detail {

// A whole signed 32-bit decimal: optional sign, at least one digit, nothing else.
bool parse_i32(std::string_view s, std::int32_t& out) noexcept;

inline Read date_text(std::string_view t, std::int32_t& out, Fault& f) noexcept {
  if (auto d = iso_date_number(t)) {
    out = *d;
    return Read::Value;
  }
  f.kind = Fault::Kind::InvalidDateText;
  f.text = t;
  return Read::Fail;
}

}  // namespace detail

struct RowPriceF64 {
  using value_type = double;
  static constexpr std::string_view accepted = "Price|Number";
  static Read read(const RowView& row, std::size_t c, double& out, Fault& f) noexcept {
    if (!row.has(c)) return detail::missing(c, f);
    switch (row.kind(c)) {
      case CellKind::Price: return price_f64(row.price(c), out, f);
      case CellKind::Number: out = static_cast<double>(row.number(c)); return Read::Value;
      case CellKind::Null: return Read::Absent;
      default: return detail::mismatch(c, accepted, row.kind(c), f);
    }
  }
};

struct RowNumber {
  using value_type = std::int32_t;
  static constexpr std::string_view accepted = "Number|Timestamp";
  static Read read(const RowView& row, std::size_t c, std::int32_t& out, Fault& f) noexcept {
    if (!row.has(c)) return detail::missing(c, f);
    switch (row.kind(c)) {
      case CellKind::Number: return detail::fit_i32(row.number(c), out, f);
      case CellKind::Timestamp: return detail::time_of_day(row.timestamp(c), out, f);
      case CellKind::Null: return Read::Absent;
      default: return detail::mismatch(c, accepted, row.kind(c), f);
    }
  }
};

struct RowNumberI64 {
  using value_type = std::int64_t;
  static constexpr std::string_view accepted = "Number|Price";
  static Read read(const RowView& row, std::size_t c, std::int64_t& out, Fault& f) noexcept {
    if (!row.has(c)) return detail::missing(c, f);
    switch (row.kind(c)) {
      case CellKind::Number: out = row.number(c); return Read::Value;
      case CellKind::Price: {
        const proto::PriceCell p = row.price(c);
        if (p.value == 0) {
          out = 0;
          return Read::Value;
        }
        if (!detail::price_type_ok(p.type)) return detail::fault_number(Fault::Kind::InvalidPriceType, p.type, f);
        out = p.type < 10 ? static_cast<std::int64_t>(p.value) / detail::POW10_I64[10 - p.type]
                          : static_cast<std::int64_t>(p.value) * detail::POW10_I64[p.type - 10];
        return Read::Value;
      }
      case CellKind::Null: return Read::Absent;
      default: return detail::mismatch(c, accepted, row.kind(c), f);
    }
  }
};

struct RowDate {
  using value_type = std::int32_t;
  static constexpr std::string_view accepted = "Number|Timestamp|Text";
  static Read read(const RowView& row, std::size_t c, std::int32_t& out, Fault& f) noexcept {
    if (!row.has(c)) return detail::missing(c, f);
    switch (row.kind(c)) {
      case CellKind::Number: return detail::date_number(row.number(c), out, f);
      case CellKind::Timestamp: return detail::date_of(row.timestamp(c), out, f);
      case CellKind::Text: return detail::date_text(row.text(c), out, f);
      case CellKind::Null: return Read::Absent;
      default: return detail::mismatch(c, accepted, row.kind(c), f);
    }
  }
};

struct RowContractExpiration {
  using value_type = std::int32_t;
  static constexpr std::string_view accepted = "Number|Text";
  static Read read(const RowView& row, std::size_t c, std::int32_t& out, Fault& f) noexcept {
    if (!row.has(c)) return detail::missing(c, f);
    switch (row.kind(c)) {
      case CellKind::Number: return detail::date_number(row.number(c), out, f);
      case CellKind::Text: return detail::date_text(row.text(c), out, f);
      case CellKind::Null: return Read::Absent;
      default: return detail::mismatch(c, accepted, row.kind(c), f);
    }
  }
};

struct RowContractRight {
  using value_type = char32_t;
  static constexpr std::string_view accepted = "Number|Text";
  static Read read(const RowView& row, std::size_t c, char32_t& out, Fault& f) noexcept {
    if (!row.has(c)) return detail::missing(c, f);
    switch (row.kind(c)) {
      case CellKind::Number: {
        const std::int64_t n = row.number(c);
        if (n == 67) return (out = U'C', Read::Value);
        if (n == 80) return (out = U'P', Read::Value);
        return detail::fault_number(Fault::Kind::UnknownRightNumber, n, f);
      }
      case CellKind::Text: {
        const std::string_view t = row.text(c);
        if (t == "C" || t == "CALL") return (out = U'C', Read::Value);
        if (t == "P" || t == "PUT") return (out = U'P', Read::Value);
        f.kind = Fault::Kind::UnknownRightText;
        f.text = t;
        return Read::Fail;
      }
      case CellKind::Null: return Read::Absent;
      default: return detail::mismatch(c, accepted, row.kind(c), f);
    }
  }
};

// End-of-day readers: a price cell gives its raw value (no scaling, no type
// check), as end-of-day reports send integers in price cells.
struct RowEodNumber {
  using value_type = std::int32_t;
  static constexpr std::string_view accepted = "Number|Price|Timestamp";
  static Read read(const RowView& row, std::size_t c, std::int32_t& out, Fault& f) noexcept {
    if (!row.has(c)) return detail::missing(c, f);
    switch (row.kind(c)) {
      case CellKind::Number: return detail::fit_i32(row.number(c), out, f);
      case CellKind::Price: out = row.price(c).value; return Read::Value;
      case CellKind::Timestamp: return detail::time_of_day(row.timestamp(c), out, f);
      case CellKind::Null: return Read::Absent;
      default: return detail::mismatch(c, accepted, row.kind(c), f);
    }
  }
};

struct RowEodNumberI64 {
  using value_type = std::int64_t;
  static constexpr std::string_view accepted = "Number|Price|Timestamp";
  static Read read(const RowView& row, std::size_t c, std::int64_t& out, Fault& f) noexcept {
    if (!row.has(c)) return detail::missing(c, f);
    switch (row.kind(c)) {
      case CellKind::Number: out = row.number(c); return Read::Value;
      case CellKind::Price: out = row.price(c).value; return Read::Value;
      case CellKind::Timestamp: {
        std::int32_t v;
        const Read r = detail::time_of_day(row.timestamp(c), v, f);
        out = v;
        return r;
      }
      case CellKind::Null: return Read::Absent;
      default: return detail::mismatch(c, accepted, row.kind(c), f);
    }
  }
};

struct RowEodDate {
  using value_type = std::int32_t;
  static constexpr std::string_view accepted = "Number|Price|Timestamp";
  static Read read(const RowView& row, std::size_t c, std::int32_t& out, Fault& f) noexcept {
    if (!row.has(c)) return detail::missing(c, f);
    switch (row.kind(c)) {
      case CellKind::Number: return detail::date_number(row.number(c), out, f);
      case CellKind::Price: return detail::date_number(row.price(c).value, out, f);
      case CellKind::Timestamp: return detail::date_of(row.timestamp(c), out, f);
      case CellKind::Null: return Read::Absent;
      default: return detail::mismatch(c, accepted, row.kind(c), f);
    }
  }
};

// The readers with owned results: a value, nothing for a null cell, or the
// DecodeError (a refused kind is TypeMismatch, without the row).
template <class Reader>
std::expected<std::optional<typename Reader::value_type>, DecodeError> read_cell(const RowView& row,
                                                                                 std::size_t column) {
  typename Reader::value_type v{};
  Fault f;
  switch (Reader::read(row, column, v, f)) {
    case Read::Value: return v;
    case Read::Absent: return std::nullopt;
    case Read::Fail: break;
  }
  return std::unexpected(f.to_error());
}

std::expected<std::optional<double>, DecodeError> row_price_f64(const RowView& row, std::size_t column);
std::expected<std::optional<std::int32_t>, DecodeError> row_number(const RowView& row, std::size_t column);
std::expected<std::optional<std::int64_t>, DecodeError> row_number_i64(const RowView& row, std::size_t column);
std::expected<std::optional<std::int32_t>, DecodeError> row_date(const RowView& row, std::size_t column);
std::expected<std::optional<std::int32_t>, DecodeError> row_contract_expiration(const RowView& row,
                                                                                std::size_t column);
std::expected<std::optional<char32_t>, DecodeError> row_contract_right(const RowView& row, std::size_t column);
std::expected<std::optional<std::int32_t>, DecodeError> row_eod_number(const RowView& row, std::size_t column);
std::expected<std::optional<std::int64_t>, DecodeError> row_eod_number_i64(const RowView& row, std::size_t column);
std::expected<std::optional<std::int32_t>, DecodeError> row_eod_date(const RowView& row, std::size_t column);

}  // namespace vantrel::korvi::decode::cell
