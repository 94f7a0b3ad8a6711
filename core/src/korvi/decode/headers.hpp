#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvi/decode/header_aliases_generated.hpp"

namespace vantrel::korvi::decode::headers {

// The index of the column that serves `name` in a table's header list: the
// first header equal to it byte for byte, else the first header equal to an
// alias of it (HEADER_ALIASES, in table order). A direct match always wins
// over an alias, even one that comes earlier. Not found is a normal answer
// (optional or subset responses), reported by a TRACE event only.
std::optional<std::size_t> find_header(std::span<const std::string_view> headers, std::string_view name);

// Borrowed views of owned header names, for the lookups above; build it once
// per table and look every column up in it.
std::vector<std::string_view> header_views(std::span<const std::string> headers);

}  // namespace vantrel::korvi::decode::headers
