#pragma once
// A double as people read it in messages and text columns.

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace vantrel::util {

// The shortest digits that read back as the same double, in positional form
// (no exponent) and without a ".0" on whole numbers: 550, 550.5, 0.0004.
// NaN is "NaN", infinities "inf" and "-inf".
inline std::string shortest_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  char buf[400];  // enough for the longest positional form of a double
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc{}) return std::string();
  return std::string(buf, r.ptr);
}

}  // namespace vantrel::util
