#include "korvi/decode/dual_type_columns.hpp"

#include <string>

#include "korvi/decode/cell.hpp"
#include "korvi/decode/headers.hpp"
#include "korvi/decode/parse.hpp"

namespace vantrel::korvi::decode::dual_type_columns {

namespace {

using proto::CellKind;
using proto::RowView;
using zelko::types::tick::CalendarDay;
using zelko::types::tick::CalendarStatus;
using zelko::types::tick::OptionContract;

std::unexpected<DecodeError> mismatch(std::size_t column, std::string_view expected, CellKind observed) {
  return std::unexpected(DecodeError{DecodeError::TypeMismatch{column, expected, proto::cell_kind_name(observed)}});
}
std::unexpected<DecodeError> missing_cell(std::size_t column) {
  return std::unexpected(DecodeError{DecodeError::MissingCell{column}});
}
std::unexpected<DecodeError> invalid_date(std::int64_t n) {
  return std::unexpected(DecodeError{DecodeError::InvalidDate{std::to_string(n)}});
}

std::expected<std::int32_t, DecodeError> date_number(std::int64_t n) {
  if (!cell::detail::is_date_number(n)) return invalid_date(n);
  return static_cast<std::int32_t>(n);
}


std::optional<std::int32_t> clock_text_millis(std::string_view t) noexcept {
  const std::size_t a = t.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = t.find(':', a + 1);
  if (b == std::string_view::npos || t.find(':', b + 1) != std::string_view::npos) return std::nullopt;
  std::int32_t h, m, s;
  if (!cell::detail::parse_i32(t.substr(0, a), h) || !cell::detail::parse_i32(t.substr(a + 1, b - a - 1), m) ||
      !cell::detail::parse_i32(t.substr(b + 1), s)) {
    return std::nullopt;
  }
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  return (h * 3600 + m * 60 + s) * 1000;
}

}  // namespace

std::expected<std::int32_t, DecodeError> parse_iso_date(std::string_view text) {
  if (auto d = cell::iso_date_number(text)) return *d;
  return std::unexpected(DecodeError{DecodeError::InvalidDate{std::string(text)}});
}

std::expected<CalendarStatus, DecodeError> calendar_type_text(std::string_view text) {
  if (text == "open") return CalendarStatus::Open;
  if (text == "early_close") return CalendarStatus::EarlyClose;
  if (text == "full_close") return CalendarStatus::FullClose;
  if (text == "weekend") return CalendarStatus::Weekend;
  return std::unexpected(DecodeError{DecodeError::UnknownEnumVariant{"calendar.type", std::string(text)}});
}

std::expected<std::int32_t, DecodeError> decode_calendar_time(const RowView& row, std::optional<std::size_t> column) {
  if (!column) return 0;
  const std::size_t c = *column;
  if (!row.has(c)) return missing_cell(c);
  switch (row.kind(c)) {
    case CellKind::Number: {
      const std::int64_t n = row.number(c);
      if (n < INT32_MIN || n > INT32_MAX) {
        return std::unexpected(DecodeError{DecodeError::NumericOverflow{std::to_string(n)}});
      }
      if (n < 0 || n > 86'400'000) return std::unexpected(DecodeError{DecodeError::InvalidTime{std::to_string(n)}});
      return static_cast<std::int32_t>(n);
    }
    case CellKind::Text: {
      const std::string_view t = row.text(c);
      if (auto ms = clock_text_millis(t)) return *ms;
      return std::unexpected(DecodeError{DecodeError::InvalidTime{std::string(t)}});
    }
    case CellKind::Null: return 0;
    default: return mismatch(c, "Text|Number", row.kind(c));
  }
}

std::expected<std::vector<CalendarDay>, DecodeError> parse_calendar_days_v3(const proto::DataTable& table) {
  const auto views = headers::header_views(table.headers);
  const auto date_col = parse::find_exact(views, "date");
  const auto type_col = parse::find_exact(views, "type");
  const auto open_col = parse::find_exact(views, "open");
  const auto close_col = parse::find_exact(views, "close");
  const std::size_t rows = table.row_count();
  if (!type_col) {
    if (rows == 0) return std::vector<CalendarDay>{};
    return std::unexpected(DecodeError{DecodeError::MissingRequiredHeader{"type", rows, parse::join_headers(views)}});
  }
  std::vector<CalendarDay> out;
  out.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const RowView row = table.row(r);
    CalendarDay day{};
    if (date_col) {
      const std::size_t c = *date_col;
      if (!row.has(c)) return missing_cell(c);
      switch (row.kind(c)) {
        case CellKind::Number: {
          auto d = date_number(row.number(c));
          if (!d) return std::unexpected(std::move(d.error()));
          day.date = *d;
          break;
        }
        case CellKind::Text: {
          auto d = parse_iso_date(row.text(c));
          if (!d) return std::unexpected(std::move(d.error()));
          day.date = *d;
          break;
        }
        case CellKind::Timestamp: {
          const std::int64_t ms = row.timestamp(c);
          if (static_cast<std::uint64_t>(ms) >= cell::TIMESTAMP_WINDOW_END_MS) {
            return std::unexpected(DecodeError{DecodeError::TimestampOutOfRange{static_cast<std::uint64_t>(ms)}});
          }
          day.date = zelko::time::timestamp_to_date(static_cast<std::uint64_t>(ms));
          break;
        }
        case CellKind::Null: break;
        default: return mismatch(c, "Number|Timestamp|Text", row.kind(c));
      }
    }
    {
      const std::size_t c = *type_col;
      if (!row.has(c)) return missing_cell(c);
      if (row.kind(c) != CellKind::Text) return mismatch(c, "Text", row.kind(c));
      auto s = calendar_type_text(row.text(c));
      if (!s) return std::unexpected(std::move(s.error()));
      day.status = *s;
    }
    auto open = decode_calendar_time(row, open_col);
    if (!open) return std::unexpected(std::move(open.error()));
    day.open_time = *open;
    auto close = decode_calendar_time(row, close_col);
    if (!close) return std::unexpected(std::move(close.error()));
    day.close_time = *close;
    out.push_back(day);
  }
  return out;
}

std::expected<std::vector<OptionContract>, DecodeError> parse_option_contracts_v3(const proto::DataTable& table) {
  const auto views = headers::header_views(table.headers);
  const auto root_col = headers::find_header(views, "root");
  const auto exp_col = headers::find_header(views, "expiration");
  const auto strike_col = headers::find_header(views, "strike");
  const auto right_col = headers::find_header(views, "right");
  const std::size_t rows = table.row_count();
  if (!root_col) {
    if (rows == 0) return std::vector<OptionContract>{};
    return std::unexpected(DecodeError{DecodeError::MissingRequiredHeader{"root", rows, parse::join_headers(views)}});
  }
  std::vector<OptionContract> out;
  out.reserve(rows);
  cell::Fault fault;
  for (std::size_t r = 0; r < rows; ++r) {
    const RowView row = table.row(r);
    OptionContract oc{};
    {
      const std::size_t c = *root_col;
      if (!row.has(c)) return missing_cell(c);
      if (row.kind(c) == CellKind::Text) {
        oc.symbol = std::string(row.text(c));
      } else if (row.kind(c) != CellKind::Null) {
        return mismatch(c, "Text", row.kind(c));
      }
    }
    // The readers below report a refused kind as TypeMismatch, unchanged.
    if (exp_col) {
      if (cell::RowContractExpiration::read(row, *exp_col, oc.expiration, fault) == cell::Read::Fail) {
        return std::unexpected(fault.to_error());
      }
    }
    if (strike_col) {
      if (cell::RowPriceF64::read(row, *strike_col, oc.strike, fault) == cell::Read::Fail) {
        return std::unexpected(fault.to_error());
      }
    }
    if (right_col) {
      if (cell::RowContractRight::read(row, *right_col, oc.right, fault) == cell::Read::Fail) {
        return std::unexpected(fault.to_error());
      }
    }
    out.push_back(std::move(oc));
  }
  return out;
}

}  // namespace vantrel::korvi::decode::dual_type_columns
