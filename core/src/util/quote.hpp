#pragma once

#include <string>
#include <string_view>

namespace vantrel::util {

// Writes text as a quoted literal: enclosed in double quotes, with a backslash
// before an embedded double quote or backslash, \n \r \t \0 for those
// characters, \u{hex} for other control characters, and \x{hex} for bytes
// that are not valid UTF-8. Used wherever peer or user text is shown inside a
// message, so that it cannot forge line breaks or quotes.
std::string quoted(std::string_view text);
void append_quoted(std::string& out, std::string_view text);
// The same escapes without the enclosing quotes: for a log field, whose
// value a peer may have written.
std::string escaped(std::string_view text);

}  // namespace vantrel::util
