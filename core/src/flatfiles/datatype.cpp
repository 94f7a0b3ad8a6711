#include "flatfiles/datatype.hpp"

#include <fmt/format.h>

namespace vantrel::flatfiles::datatype {

std::string DataType::name() const {
  const std::string_view known = known_name();
  if (!known.empty()) return std::string(known);
  // Unknown codes print as signed: a code with the top bit set reads as
  // the negative number its writer most likely meant.
  return fmt::format("unknown_{}", static_cast<std::int32_t>(code_));
}

}  // namespace vantrel::flatfiles::datatype
