#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vantrel::flatfiles::types {

// Why a flat-file pull was refused or cut short.
struct FlatFilesUnavailableReason {
  struct AuthRejected {
    std::uint16_t reason_code;  // the server's remove-reason number
  };
  struct RequestRejected {
    std::string server_message;
  };
  struct StreamTruncated {
    std::uint64_t bytes_received;
  };
  std::variant<AuthRejected, RequestRejected, StreamTruncated> value;

  std::string to_string() const;
  std::string debug() const;
};

}  // namespace vantrel::flatfiles::types
