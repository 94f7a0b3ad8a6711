#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/duration.hpp"

namespace vantrel::grpc::status {

// The library's form of a gRPC status, with the server's retry hint and the
// HTTP status it stated in the "http_status_code" metadata entry.
struct Status {
  std::string message;                       // as received, possibly empty
  std::optional<util::Duration> retry_after;  // kept as the server gave it
  std::optional<std::uint16_t> http_status;
  std::int32_t code = 0;

  // "grpc-status={}: {}", or "grpc-status={}" when the message is empty.
  std::string to_string() const;
};

}  // namespace vantrel::grpc::status
