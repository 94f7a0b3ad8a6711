#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vantrel::korvi::decode::error {

// The error of the response decoders. The std::string_view fields always
// refer to texts fixed in the program (column and cell-kind names), never to
// response bytes, so the value can outlive the table it was raised on.
struct DecodeError {
  struct TypeMismatch {
    std::size_t column;
    std::string_view expected;
    std::string_view observed;
  };
  struct ColumnTypeMismatch {
    std::string_view header;
    std::size_t column;
    std::size_t row;
    std::string_view expected;
    std::string_view observed;
  };
  struct MissingCell {
    std::size_t column;
  };
  struct MissingRequiredHeader {
    std::string_view header;
    std::size_t rows;
    std::string available;  // header names joined with "," (no blank)
  };
  struct ChunkHeaderDrift {
    std::size_t chunk_index;
    std::string first;
    std::string chunk;
  };
  struct InvalidDate {
    std::string raw;
  };
  struct InvalidTime {
    std::string raw;
  };
  struct UnknownEnumVariant {
    std::string_view field;
    std::string raw;
  };
  struct InvalidPriceType {
    std::int32_t raw;
  };
  struct NumericOverflow {
    std::string raw;
  };
  struct TimestampOutOfRange {
    std::uint64_t raw;  // epoch ms read as unsigned
  };
  std::variant<TypeMismatch, ColumnTypeMismatch, MissingCell, MissingRequiredHeader, ChunkHeaderDrift, InvalidDate,
               InvalidTime, UnknownEnumVariant, InvalidPriceType, NumericOverflow, TimestampOutOfRange>
      value;

  std::string to_string() const;
  std::string debug() const;
};

}  // namespace vantrel::korvi::decode::error
