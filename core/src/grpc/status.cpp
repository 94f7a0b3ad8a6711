#include "grpc/status.hpp"

#include <fmt/format.h>

namespace vantrel::grpc::status {

std::string Status::to_string() const {
  // The code prints as an unsigned number whatever its sign.
  const auto code_text = static_cast<std::uint32_t>(code);
  if (message.empty()) return fmt::format("grpc-status={}", code_text);
  return fmt::format("grpc-status={}: {}", code_text, message);
}

}  // namespace vantrel::grpc::status
