#pragma once
// The streaming layer's failures as the core error.

#include <string>
#include <utility>

#include "error.hpp"

namespace vantrel::strave {

inline error::Error stream_error(error::StreamErrorKind kind, std::string message) {
  return error::Error(error::Error::Stream{kind, std::move(message)});
}

// Bytes from the server that break the protocol.
inline error::Error protocol_error(std::string message) {
  return stream_error(error::StreamErrorKind::ProtocolError, std::move(message));
}

}  // namespace vantrel::strave
