#include "auth/dotenv.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace vantrel::auth::dotenv {


bool is_unicode_whitespace(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_whitespace(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const std::size_t n = util::decode_utf8(text, begin, cp);
    if (n == 0 || !is_unicode_whitespace(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last sequence (at most 3 continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    const std::size_t n = util::decode_utf8(text.substr(0, end), start, cp);
    if (n == 0 || start + n != end || !is_unicode_whitespace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<DotenvEntry> parse(std::string_view text) {
  std::vector<DotenvEntry> entries;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::string_view line;
    if (lf == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, lf - pos);
      pos = lf + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }

    line = trim_whitespace(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 7 && line.starts_with("export ")) line = trim_whitespace(line.substr(7));

    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_whitespace(line.substr(0, eq));
    if (key.empty()) continue;
    std::string_view value = trim_whitespace(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }

    auto existing = std::find_if(entries.begin(), entries.end(), [&](const DotenvEntry& e) { return e.key == key; });
    if (existing != entries.end()) {
      existing->value = value;
    } else {
      entries.push_back(DotenvEntry{std::string(key), value});
    }
  }
  return entries;
}

std::optional<std::string_view> lookup(const std::vector<DotenvEntry>& entries, std::string_view name) noexcept {
  for (const auto& e : entries) {
    if (e.key != name) continue;
    if (trim_whitespace(e.value).empty()) return std::nullopt;
    return e.value;
  }
  return std::nullopt;
}

}  // namespace vantrel::auth::dotenv
