#include "util/quote.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "util/utf8.hpp"

namespace vantrel::util {

namespace {

bool is_control(char32_t cp) noexcept { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

// Format characters and separators that show nothing where they stand.
bool prints_nothing(char32_t cp) noexcept {
  return cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, QuoteFor use) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_control(cp) || (use == QuoteFor::repr && prints_nothing(cp))) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
}

std::string quoted(std::string_view text, QuoteFor use) {
  std::string out;
  append_quoted(out, text, use);
  return out;
}

std::string escaped(std::string_view text) {
  std::string q = quoted(text);
  return q.substr(1, q.size() - 2);
}

}  // namespace vantrel::util
