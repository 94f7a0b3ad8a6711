#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "error.hpp"
#include "grpc/status.hpp"

namespace vantrel::grpc::channel {

// The one error value of the gRPC transport. Which variant a failure lands in
// decides whether the request layer retries it, so the variants follow the
// cause, not the symptom.
struct ChannelError {
  struct Tcp {
    std::string host;
    std::uint16_t port;
    error::IoError source;
  };
  struct Tls {
    std::string host;
    error::IoError source;
  };
  struct InvalidServerName {
    std::string host;
  };
  struct H2Handshake {
    std::string message;
  };
  struct H2Stream {
    std::string message;
  };
  struct H2StreamRefused {
    std::string message;
  };
  struct InvalidPath {
    std::string path;
    std::string message;
  };
  struct Rpc {
    status::Status status;
  };
  struct Deadline {
    std::uint64_t elapsed_ms;  // the call's deadline
  };
  struct ConnectionClosed {
    std::string message;
  };
  std::variant<Tcp, Tls, InvalidServerName, H2Handshake, H2Stream, H2StreamRefused, InvalidPath, Rpc, Deadline,
               ConnectionClosed>
      value;

  std::string to_string() const;
};

}  // namespace vantrel::grpc::channel
