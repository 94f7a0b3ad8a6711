#include "korvi/decode/decode_error.hpp"

#include <fmt/format.h>

#include "util/quote.hpp"

namespace vantrel::korvi::decode::error {

std::string DecodeError::to_string() const {
  struct V {
    std::string operator()(const TypeMismatch& e) const {
      return fmt::format("column {}: expected {}, got {}", e.column, e.expected, e.observed);
    }
    std::string operator()(const ColumnTypeMismatch& e) const {
      return fmt::format("column `{}` (index {}, row {}): expected {}, got {}", e.header, e.column, e.row, e.expected,
                         e.observed);
    }
    std::string operator()(const MissingCell& e) const { return fmt::format("column {}: missing cell", e.column); }
    std::string operator()(const MissingRequiredHeader& e) const {
      return fmt::format("required column `{}` missing from {}-row DataTable; available headers: {}", e.header, e.rows,
                         e.available);
    }
    std::string operator()(const ChunkHeaderDrift& e) const {
      return fmt::format("chunk {} headers drifted from first-chunk schema; first: [{}]; chunk: [{}]", e.chunk_index,
                         e.first, e.chunk);
    }
    std::string operator()(const InvalidDate& e) const {
      return fmt::format("invalid date text {} (expected YYYY-MM-DD or YYYYMMDD)", util::quoted(e.raw));
    }
    std::string operator()(const InvalidTime& e) const {
      return fmt::format("invalid time text {} (expected HH:MM:SS)", util::quoted(e.raw));
    }
    std::string operator()(const UnknownEnumVariant& e) const {
      return fmt::format("unknown enum variant {} on field `{}`", util::quoted(e.raw), e.field);
    }
    std::string operator()(const InvalidPriceType& e) const {
      return fmt::format("invalid price_type {} (expected 0..=19)", e.raw);
    }
    std::string operator()(const NumericOverflow& e) const {
      return fmt::format("integer overflow: int64 {} does not fit i32", e.raw);
    }
    std::string operator()(const TimestampOutOfRange& e) const {
      return fmt::format("timestamp epoch_ms {} is outside the supported 1900..=2100 conversion window", e.raw);
    }
  };
  return std::visit(V{}, value);
}

std::string DecodeError::debug() const {
  struct V {
    std::string operator()(const TypeMismatch& e) const {
      return fmt::format("TypeMismatch {{ column: {}, expected: {}, observed: {} }}", e.column, util::quoted(e.expected),
                         util::quoted(e.observed));
    }
    std::string operator()(const ColumnTypeMismatch& e) const {
      return fmt::format("ColumnTypeMismatch {{ header: {}, column: {}, row: {}, expected: {}, observed: {} }}",
                         util::quoted(e.header), e.column, e.row, util::quoted(e.expected), util::quoted(e.observed));
    }
    std::string operator()(const MissingCell& e) const { return fmt::format("MissingCell {{ column: {} }}", e.column); }
    std::string operator()(const MissingRequiredHeader& e) const {
      return fmt::format("MissingRequiredHeader {{ header: {}, rows: {}, available: {} }}", util::quoted(e.header), e.rows,
                         util::quoted(e.available));
    }
    std::string operator()(const ChunkHeaderDrift& e) const {
      return fmt::format("ChunkHeaderDrift {{ chunk_index: {}, first: {}, chunk: {} }}", e.chunk_index,
                         util::quoted(e.first), util::quoted(e.chunk));
    }
    std::string operator()(const InvalidDate& e) const { return fmt::format("InvalidDate {{ raw: {} }}", util::quoted(e.raw)); }
    std::string operator()(const InvalidTime& e) const { return fmt::format("InvalidTime {{ raw: {} }}", util::quoted(e.raw)); }
    std::string operator()(const UnknownEnumVariant& e) const {
      return fmt::format("UnknownEnumVariant {{ field: {}, raw: {} }}", util::quoted(e.field), util::quoted(e.raw));
    }
    std::string operator()(const InvalidPriceType& e) const {
      return fmt::format("InvalidPriceType {{ raw: {} }}", e.raw);
    }
    std::string operator()(const NumericOverflow& e) const {
      return fmt::format("NumericOverflow {{ raw: {} }}", util::quoted(e.raw));
    }
    std::string operator()(const TimestampOutOfRange& e) const {
      return fmt::format("TimestampOutOfRange {{ raw: {} }}", e.raw);
    }
  };
  return std::visit(V{}, value);
}

}  // namespace vantrel::korvi::decode::error
