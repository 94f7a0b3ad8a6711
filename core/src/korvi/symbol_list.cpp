#include "korvi/symbol_list.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "auth/dotenv.hpp"
#include "util/quote.hpp"

namespace vantrel::korvi::endpoints {

std::expected<std::vector<std::string>, error::Error> split_symbol_list(std::string_view text) {
  std::vector<std::string> symbols;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t comma = text.find(',', begin);
    const std::string_view piece =
        auth::dotenv::trim_whitespace(text.substr(begin, comma == std::string_view::npos ? text.npos : comma - begin));
    if (!piece.empty()) symbols.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  if (symbols.empty()) {
    // Quoted and escaped: the text is the user's, and may hold anything.
    return std::unexpected(
        error::Error::config_invalid("symbol", fmt::format("'symbol' ({}) names no symbol", util::quoted(text))));
  }
  return symbols;
}

std::expected<std::vector<std::string>, error::Error> split_single_symbol(std::string_view text) {
  auto symbols = split_symbol_list(text);
  if (!symbols) return symbols;
  std::sort(symbols->begin(), symbols->end());
  symbols->erase(std::unique(symbols->begin(), symbols->end()), symbols->end());
  if (symbols->size() > 1) {
    std::string joined;
    for (const auto& s : *symbols) {
      if (!joined.empty()) joined += ',';
      joined += s;
    }
    return std::unexpected(error::Error::config_invalid(
        "symbol", fmt::format("'symbol' names {} symbols ({}); this list cannot say which symbol each value belongs "
                              "to, so request one symbol at a time",
                              symbols->size(), joined)));
  }
  return symbols;
}

}  // namespace vantrel::korvi::endpoints
