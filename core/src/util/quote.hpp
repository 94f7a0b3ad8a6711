#pragma once

#include <string>
#include <string_view>

namespace vantrel::util {

// Where a quoted text is shown. A message (an error's text, a log field)
// escapes what could forge a line or fail to decode; a repr, read as the
// exact value it stands for, also escapes the characters that print nothing:
// the soft hyphen, zero-width and direction marks, the line and paragraph
// separators, invisible operators and the byte-order mark.
enum class QuoteFor { message, repr };

// Writes text as a quoted literal: enclosed in double quotes, with a backslash
// before an embedded double quote or backslash, \n \r \t \0 for those
// characters, \u{hex} for other control characters (C0, DEL, C1), and \x{hex}
// for each byte that is not valid UTF-8; every other character, non-ASCII
// ones included, as itself. Used wherever peer or user text is shown inside
// a message, so that it cannot forge line breaks or quotes.
std::string quoted(std::string_view text, QuoteFor use = QuoteFor::message);
void append_quoted(std::string& out, std::string_view text, QuoteFor use = QuoteFor::message);
// The same escapes without the enclosing quotes: for a log field, whose
// value a peer may have written.
std::string escaped(std::string_view text);

}  // namespace vantrel::util
