#pragma once
// The module's exception hierarchy and the one mapping of core errors onto it.
// Every binding that calls into the core hands a failed result to to_py_err;
// nothing else turns a core error into a Python exception.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace vantrel::error {
class Error;
}

namespace vantrel_py::errors {

namespace nb = nanobind;

// The module's own exception classes, one process-wide cell each.
enum class ExcClass : std::uint8_t {
  OrvalisError,
  AuthenticationError,
  InvalidCredentialsError,
  SubscriptionError,
  RateLimitError,
  InvalidParameterError,
  SchemaMismatchError,
  NetworkError,
  UnavailableError,
  DeadlineExceededError,
  NotFoundError,
  StreamError,
  ConfigError,
  // A failure of a file or directory of this machine: also an OSError.
  LocalFileError,
};

// A Python exception not yet raised. A lazy one records only its class and
// message, so it can be made and moved around without the interpreter lock;
// a built one (RateLimitError with its retry_after, InvalidParameterError)
// owns the exception object and takes the lock itself when dropped unraised.
class PyErr {
 public:
  // Lazy: the object is created when the exception is raised.
  PyErr(ExcClass cls, std::string message) noexcept;
  // Takes over an already built exception object; needs the GIL.
  static PyErr from_object(nb::object value) noexcept;

  PyErr(PyErr&& other) noexcept;
  PyErr& operator=(PyErr&& other) noexcept;
  PyErr(const PyErr&) = delete;
  PyErr& operator=(const PyErr&) = delete;
  ~PyErr();

  // Sets it as the interpreter's current exception; needs the GIL.
  void restore() &&;
  // restore(), then throw nb::python_error() — for use inside nanobind bindings.
  [[noreturn]] void raise() &&;
  // The exception object (builds it if lazy); needs the GIL. Throws
  // nb::python_error if the object can't be built.
  nb::object value() &&;

  // The message text of a lazy exception (empty for a built one).
  const std::string& message() const noexcept { return message_; }

 private:
  PyErr() noexcept = default;

  ExcClass cls_ = ExcClass::OrvalisError;
  std::string message_;
  PyObject* built_ = nullptr;  // owned reference, or null when lazy
};

// The exception for a core error; consumes it. Callable with or without the GIL.
PyErr to_py_err(vantrel::error::Error error);

// The value of a result, or its error raised as the Python exception.
template <class T>
T or_raise(std::expected<T, vantrel::error::Error> result) {
  if (!result) to_py_err(std::move(result.error())).raise();
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}
// A ConfigError with this message; lazy, needs no GIL.
PyErr config_err(std::string message);
// An InvalidParameterError with this message (a plain ValueError if that class
// can't be created); takes the GIL itself.
PyErr invalid_parameter_err(std::string message);
// The InvalidParameterError class, created on first use; needs the GIL and
// throws nb::python_error on failure.
nb::object invalid_parameter_type();

// The process-wide class objects, created on first use; need the GIL and throw
// nb::python_error on failure. The returned handles stay valid for the process.
nb::handle exception_type(ExcClass cls);
nb::handle orvalis_error_type();  // OrvalisError

void register_exceptions(nb::module_ m);

}  // namespace vantrel_py::errors
