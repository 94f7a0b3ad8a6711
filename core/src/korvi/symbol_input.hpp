#pragma once
// The symbols of a snapshot request: an ordered list of owned texts, sent as
// one repeated field of one request. Each symbol is kept byte for byte:
// nothing is trimmed, split, deduplicated or checked, so the service sees
// exactly what the caller wrote, empty texts and repeats included.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::korvi::endpoints {

class SymbolInput {
 public:
  SymbolInput(std::span<const std::string_view> symbols)  // NOLINT: a conversion by design
      : symbols_(symbols.begin(), symbols.end()) {}
  SymbolInput(const std::vector<std::string_view>& symbols)  // NOLINT
      : SymbolInput(std::span<const std::string_view>(symbols)) {}
  SymbolInput(std::initializer_list<std::string_view> symbols)  // NOLINT
      : SymbolInput(std::span<const std::string_view>(symbols.begin(), symbols.size())) {}
  SymbolInput(std::vector<std::string> symbols) noexcept : symbols_(std::move(symbols)) {}  // NOLINT

  const std::vector<std::string>& symbols() const noexcept { return symbols_; }
  std::vector<std::string> take() && noexcept { return std::move(symbols_); }

 private:
  std::vector<std::string> symbols_;
};

}  // namespace vantrel::korvi::endpoints
