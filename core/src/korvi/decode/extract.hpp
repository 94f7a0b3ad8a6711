#pragma once
// Column-level operations on whole tables: finding a column for a caller
// that reads it as text, reading one column of any cell kind as optional
// texts (list endpoints), and telling a response's root symbol. None fails:
// a missing column is a normal answer, reported by a log event.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/response.hpp"

namespace vantrel::korvi::decode::extract {

// The root symbol of a response's rows.
struct ResponseSymbol {
  // No root column, or no row holds a text cell in it.
  struct NoSymbol {
    friend bool operator==(const NoSymbol&, const NoSymbol&) = default;
  };
  // One text every row carries (the empty text when the table has no rows).
  struct Shared {
    std::string symbol;
    friend bool operator==(const Shared&, const Shared&) = default;
  };
  // One text per row; a row without a text cell there gives the empty text.
  struct PerRow {
    std::vector<std::string> symbols;
    friend bool operator==(const PerRow&, const PerRow&) = default;
  };
  std::variant<NoSymbol, Shared, PerRow> value;

  friend bool operator==(const ResponseSymbol&, const ResponseSymbol&) = default;
};

// find_header over the table's headers; when not found and the table has
// rows, a WARN event names the column, the label and the headers.
std::optional<std::size_t> resolve_column(const proto::DataTable& table, std::string_view name,
                                          std::string_view column_kind);

// One entry per row (empty list when the column is not found): texts as they
// are, numbers in decimal, prices of a valid type as their shortest decimal;
// nothing for a missing, unset, timestamp or null cell or an invalid price.
std::vector<std::optional<std::string>> extract_text_column(const proto::DataTable& table, std::string_view name);

ResponseSymbol response_symbol(const proto::DataTable& table);

}  // namespace vantrel::korvi::decode::extract
