#pragma once
// The symbol argument of the list methods: one text holding symbols
// separated by commas, as users type it ("AAPL, MSFT").
//
// Letter case is never folded: the service tells "spy" from "SPY", and a
// list that silently merged them would answer for a symbol nobody asked for.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace vantrel::korvi::endpoints {

// The pieces between commas, each trimmed of Unicode white space, empty ones
// dropped, in input order with repeats kept. None left: a configuration
// error on "symbol" quoting the whole input.
std::expected<std::vector<std::string>, error::Error> split_symbol_list(std::string_view text);

// For the lists whose answer does not say which symbol a value belongs to:
// the split above, then exactly one distinct symbol (repeats of it are
// fine). Two or more: a configuration error on "symbol" listing them in
// byte order.
std::expected<std::vector<std::string>, error::Error> split_single_symbol(std::string_view text);

}  // namespace vantrel::korvi::endpoints
