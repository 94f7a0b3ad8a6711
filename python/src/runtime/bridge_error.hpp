#pragma once
// BridgeError: a Python error that can be kept and moved without the
// interpreter lock: either the module's mapping (errors::PyErr) or a builtin
// RuntimeError known only by its text.

#include <nanobind/nanobind.h>

#include <string>
#include <utility>
#include <variant>

#include "runtime/errors.hpp"

namespace vantrel_py {

namespace nb = nanobind;

class BridgeError {
 public:
  BridgeError(errors::PyErr err) noexcept : v_(std::move(err)) {}
  static BridgeError runtime_error(std::string message) noexcept {
    BridgeError e;
    e.v_ = RuntimeText{std::move(message)};
    return e;
  }
  // The exception currently set in the interpreter (cleared); needs the lock.
  static BridgeError fetch() noexcept;

  // Needs the lock.
  nb::object value() &&;
  [[noreturn]] void raise() &&;

 private:
  struct RuntimeText {
    std::string message;
  };
  BridgeError() noexcept = default;
  std::variant<std::monostate, errors::PyErr, RuntimeText> v_;
};

}  // namespace vantrel_py
