#pragma once

#include <cstdint>
#include <string>

namespace vantrel::strave {

// The error of the streaming layer: a failure class and its message text.
struct StreamError {
  enum class Kind : std::uint8_t {
    ConnectionRefused = 0,
    Timeout = 1,
    ProtocolError = 2,
    Disconnected = 3,
    TooManyRequests = 4,
    Authentication = 5,    // an authentication failure
    Config = 6,            // an invalid streaming setting or argument
    DispatcherFailed = 7,  // the message is the dispatcher's failure text
    ReentrantDrain = 8,
    Io = 9,
  };
  Kind kind;
  std::string message;
};

}  // namespace vantrel::strave
