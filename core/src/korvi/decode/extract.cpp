#include "korvi/decode/extract.hpp"

#include <charconv>
#include <system_error>

#include "korvi/decode/headers.hpp"
#include "observability/log.hpp"
#include "zelko/types/price.hpp"
#include "util/decimal.hpp"

namespace vantrel::korvi::decode::extract {

namespace {

constexpr std::string_view kExtractTarget = "vantrel::korvi::decode::extract";
using proto::CellKind;
namespace log = observability::log;

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out.push_back('"');
    for (char ch : names[i]) {
      if (ch == '"' || ch == '\\') out.push_back('\\');
      out.push_back(ch);
    }
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::optional<std::size_t> resolve_column(const proto::DataTable& table, std::string_view name,
                                          std::string_view column_kind) {
  const auto views = headers::header_views(table.headers);
  if (auto i = headers::find_header(views, name)) return i;
  if (table.row_count() > 0) {
    VANTREL_WARN(kExtractTarget, "requested column missing from DataTable (no alias match); returning empty result",
                 log::field("requested", name), log::field("column_kind", column_kind),
                 log::field("available", quoted_list(table.headers)), log::field("rows", table.row_count()));
  }
  return std::nullopt;
}

std::vector<std::optional<std::string>> extract_text_column(const proto::DataTable& table, std::string_view name) {
  std::vector<std::optional<std::string>> out;
  const auto col = resolve_column(table, name, "Text");
  if (!col) return out;
  const std::size_t c = *col;
  out.reserve(table.row_count());
  for (std::size_t r = 0; r < table.row_count(); ++r) {
    const proto::RowView row = table.row(r);
    if (!row.has(c)) {
      out.emplace_back();
      continue;
    }
    switch (row.kind(c)) {
      case CellKind::Text: out.emplace_back(std::string(row.text(c))); break;
      case CellKind::Number:
        VANTREL_TRACE(kExtractTarget, "coercing Number cell to string in text column", log::field("requested", name),
                      log::field("column_kind", "Text"), log::field("observed", "Number"));
        out.emplace_back(std::to_string(row.number(c)));
        break;
      case CellKind::Price: {
        const proto::PriceCell p = row.price(c);
        auto price = zelko::types::price::Price::from_parts(p.value, p.type);
        if (!price) {
          VANTREL_WARN(kExtractTarget, "dropping Price cell with out-of-range price_type from text column",
                       log::field("requested", name), log::field("column_kind", "Text"),
                       log::field("price_value", p.value), log::field("price_type", p.type),
                       log::field("error", price.error().to_string()));
          out.emplace_back();
          break;
        }
        VANTREL_TRACE(kExtractTarget, "coercing Price cell to string in text column", log::field("requested", name),
                      log::field("column_kind", "Text"), log::field("observed", "Price"));
        out.emplace_back(util::shortest_decimal(price->to_f64()));
        break;
      }
      default: out.emplace_back(); break;
    }
  }
  return out;
}

ResponseSymbol response_symbol(const proto::DataTable& table) {
  const auto views = headers::header_views(table.headers);
  const auto col = headers::find_header(views, "root");
  if (!col) return {ResponseSymbol::NoSymbol{}};
  const std::size_t c = *col;
  const std::size_t rows = table.row_count();
  if (rows == 0) return {ResponseSymbol::Shared{}};
  auto text_at = [&](std::size_t r) -> std::optional<std::string_view> {
    const proto::RowView row = table.row(r);
    if (row.has(c) && row.kind(c) == CellKind::Text) return row.text(c);
    return std::nullopt;
  };
  const auto first = text_at(0);
  if (first) {
    std::size_t r = 1;
    while (r < rows && text_at(r) == first) ++r;
    if (r == rows) return {ResponseSymbol::Shared{std::string(*first)}};
  } else {
    bool any = false;
    for (std::size_t r = 1; r < rows && !any; ++r) any = text_at(r).has_value();
    if (!any) return {ResponseSymbol::NoSymbol{}};
  }
  ResponseSymbol::PerRow per_row;
  per_row.symbols.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) per_row.symbols.emplace_back(std::string(text_at(r).value_or("")));
  return {std::move(per_row)};
}

}  // namespace vantrel::korvi::decode::extract
