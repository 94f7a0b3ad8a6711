#pragma once
// Parsers whose columns arrive as text or as numbers: calendar days and
// option contracts, and the date-text reader they share with the tick
// readers. Their type mismatches are reported as TypeMismatch (column index,
// accepted kinds, kind found), without a header name or row.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "korvi/decode/decode_error.hpp"
#include "proto/response.hpp"
#include "zelko/types/tick.hpp"

namespace vantrel::korvi::decode::dual_type_columns {

using error::DecodeError;

// A date as YYYYMMDD from a whole signed 32-bit integer text, or from three
// "-"-separated decimal pieces; InvalidDate carries the whole text.
std::expected<std::int32_t, DecodeError> parse_iso_date(std::string_view text);

// "open" 0, "early_close" 1, "full_close" 2, "weekend" 3; exact match.
std::expected<zelko::types::tick::CalendarStatus, DecodeError> calendar_type_text(std::string_view text);

// Milliseconds since midnight of an "open"/"close" cell: 0 when the column is
// absent or the cell is null; a number of 0..86'400'000 or "HH:MM:SS" text.
std::expected<std::int32_t, DecodeError> decode_calendar_time(const proto::RowView& row,
                                                              std::optional<std::size_t> column);

std::expected<std::vector<zelko::types::tick::CalendarDay>, DecodeError> parse_calendar_days_v3(
    const proto::DataTable& table);

std::expected<std::vector<zelko::types::tick::OptionContract>, DecodeError> parse_option_contracts_v3(
    const proto::DataTable& table);

}  // namespace vantrel::korvi::decode::dual_type_columns
