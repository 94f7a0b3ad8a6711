#include "columns.hpp"

#include <algorithm>

#include "korvi/decode/headers.hpp"

namespace vantrel::columns {

namespace {

constexpr std::string_view kDate = "date";
constexpr std::string_view kContractTail[] = {"expiration", "strike", "right"};

bool has_exact(std::span<const std::string_view> headers, std::string_view name) {
  return std::find(headers.begin(), headers.end(), name) != headers.end();
}

std::optional<std::size_t> find_exact(std::span<const std::string_view> headers, std::string_view name) {
  auto it = std::find(headers.begin(), headers.end(), name);
  if (it == headers.end()) return std::nullopt;
  return static_cast<std::size_t>(it - headers.begin());
}

}  // namespace

bool ColumnPresence::contains(std::string_view name) const noexcept {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

ColumnPresence ColumnPresence::with_symbols(std::vector<std::string> new_symbols) && {
  symbols = std::move(new_symbols);
  return std::move(*this);
}

ColumnPresence present_columns_from(std::span<const std::string_view> headers,
                                    std::span<const zelko::types::tick::HeaderMapEntry> map, bool contract_tail) {
  std::vector<bool> claimed(headers.size(), false);
  std::vector<bool> found(map.size(), false);

  // Exact names first, so that an alias never takes a header that belongs
  // to another column by name.
  for (std::size_t e = 0; e < map.size(); ++e) {
    if (map[e].column == kDate) continue;
    if (auto h = find_exact(headers, map[e].wire); h && !claimed[*h]) {
      claimed[*h] = true;
      found[e] = true;
    }
  }
  for (std::size_t e = 0; e < map.size(); ++e) {
    if (map[e].column == kDate || found[e]) continue;
    if (has_exact(headers, map[e].wire)) continue;  // its header went to another entry
    if (auto h = korvi::decode::headers::find_header(headers, map[e].wire); h && !claimed[*h]) {
      claimed[*h] = true;
      found[e] = true;
    }
  }
  // A date may share its header with a time column.
  for (std::size_t e = 0; e < map.size(); ++e) {
    if (map[e].column != kDate) continue;
    if (auto h = korvi::decode::headers::find_header(headers, map[e].wire)) {
      claimed[*h] = true;
      found[e] = true;
    }
  }

  ColumnPresence p;
  for (std::size_t e = 0; e < map.size(); ++e) {
    if (found[e]) p.columns.emplace_back(map[e].column);
  }
  if (contract_tail && !headers.empty()) {
    for (auto name : kContractTail) {
      if (has_exact(headers, name)) p.columns.emplace_back(name);
    }
  }
  return p;
}

ColumnPresence present_calendar_day_columns(std::span<const std::string_view> headers) {
  ColumnPresence p;
  auto either = [&](std::string_view first, std::string_view second) {
    return has_exact(headers, first) || has_exact(headers, second);
  };
  if (has_exact(headers, "date")) p.columns.emplace_back("date");
  if (either("open", "open_time")) p.columns.emplace_back("open_time");
  if (either("close", "close_time")) p.columns.emplace_back("close_time");
  if (either("type", "status")) p.columns.emplace_back("status");
  return p;
}

}  // namespace vantrel::columns
