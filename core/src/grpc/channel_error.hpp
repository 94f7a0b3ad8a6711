#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "grpc/client_error.hpp"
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

// The classifiers turn what the HTTP/2 client reports into a ChannelError.
// They are pure, never fail and never throw (allocation failure aside).

// A status returned for a call or a response stream. A status with a cause
// was made locally by the client and its cause chain decides; one without is
// the server's own answer and becomes Rpc.
ChannelError classify_status(const ClientStatus& status, std::optional<std::uint64_t> deadline_ms);

// An HTTP/2 protocol error: GOAWAY, I/O and "inactive stream" close the
// connection; REFUSED_STREAM (a reset or a bare code) is a refused stream;
// anything else is a stream error.
ChannelError classify_h2_error(const H2Error& error);

// An exception caught while reading a response (the payload of a "panic").
// Its text is the payload when it is a text (a thrown const char* or
// std::string, or the what() of a std::exception), else
// "non-string panic payload".
ChannelError classify_poll_panic(std::exception_ptr payload);
// The same for a payload whose text is already known (or absent).
ChannelError classify_poll_panic_text(std::optional<std::string> text);

// A failed connect; the chain is walked from the error's first cause (the
// error itself is only the client's wrapper).
ChannelError classify_connect_error(std::string_view host, std::uint16_t port, const ClientError& error);

// A request the channel refused to take.
ChannelError classify_dispatch_error(const ClientError& error);

}  // namespace vantrel::grpc::channel
