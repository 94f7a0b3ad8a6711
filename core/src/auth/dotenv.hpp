#pragma once
// The .env file grammar, shared by the configuration overrides and the
// credentials loader: KEY=VALUE lines, an optional "export " prefix, "#"
// comment lines, one pair of matching quotes removed from a value.
//
// The entries refer into the file text (which may hold a password or an API
// key and is kept in a util::WipedBuffer by the readers): they must not
// outlive it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::auth::dotenv {

struct DotenvEntry {
  std::string key;         // trimmed, never empty
  std::string_view value;  // trimmed, one pair of matching quotes removed; may be empty
};

// One entry per distinct key, in the order of each key's first occurrence; a
// later assignment replaces the value in place. Cannot fail.
std::vector<DotenvEntry> parse(std::string_view text);

// The value of the first entry whose key equals `name` byte for byte, when it
// holds at least one non-whitespace character; returned as stored.
std::optional<std::string_view> lookup(const std::vector<DotenvEntry>& entries, std::string_view name) noexcept;

// True for every code point with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp) noexcept;

// `text` without leading and trailing White_Space characters (UTF-8; an
// invalid byte counts as non-whitespace).
std::string_view trim_whitespace(std::string_view text) noexcept;

}  // namespace vantrel::auth::dotenv
