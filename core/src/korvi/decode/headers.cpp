#include "korvi/decode/headers.hpp"

#include <string>

#include "observability/log.hpp"

namespace vantrel::korvi::decode::headers {

namespace {
constexpr std::string_view kHeadersTarget = "vantrel::korvi::decode::headers";

std::optional<std::size_t> find_exact_header(std::span<const std::string_view> headers, std::string_view name) {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i] == name) return i;
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::size_t> find_header(std::span<const std::string_view> headers, std::string_view name) {
  if (auto i = find_exact_header(headers, name)) return i;
  for (const auto& alias : HEADER_ALIASES) {
    if (alias.wanted != name) continue;
    if (auto i = find_exact_header(headers, alias.alias)) return i;
  }
  VANTREL_TRACE(kHeadersTarget, "column header not present in DataTable (optional or subset response)",
                observability::log::field("header", name));
  return std::nullopt;
}

std::vector<std::string_view> header_views(std::span<const std::string> headers) {
  return std::vector<std::string_view>(headers.begin(), headers.end());
}

}  // namespace vantrel::korvi::decode::headers
