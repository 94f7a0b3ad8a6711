#pragma once

#include <string>
#include <variant>

#include "error.hpp"

namespace vantrel::korvi::endpoint_args {

// The error of endpoint-argument checks.
struct EndpointError {
  struct InvalidParams {
    std::string message;  // what is wrong with a request argument
  };
  struct Core {
    error::Error error;  // a complete error an argument check produced
  };
  struct InvalidName {
    std::string message;  // what is wrong with the endpoint name
  };
  std::variant<InvalidParams, Core, InvalidName> value;
};

}  // namespace vantrel::korvi::endpoint_args
