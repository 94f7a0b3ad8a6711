// The exception classes of the module and the mapping of core errors onto
// them. The classes live in process-wide cells, filled once (normally at
// import) and never released, so a mapped error only needs to remember which
// cell it names: building the exception object waits until it is raised,
// when the interpreter lock is held anyway.

#include "runtime/errors.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "error.hpp"
#include "module.hpp"
#include "runtime/interpreter.hpp"
#include "runtime/progress_bridge.hpp"
#include "util/fork.hpp"

namespace vantrel_py::errors {

namespace {

using vantrel::error::AuthErrorKind;
using vantrel::error::ConfigErrorKind;
using vantrel::error::Error;
using vantrel::error::GrpcStatusKind;
using vantrel::error::StreamErrorKind;

constexpr std::size_t kClassCount = 14;

struct ClassSpec {
  const char* qualified_name;
  const char* name;
  // The module base class; OrvalisError itself derives from Exception.
  std::optional<ExcClass> base;
  // The built-in class it also derives from, so that the handlers Python
  // code already has catch it: ValueError for argument errors, OSError for
  // a local file's.
  PyObject* (*also)();
};

PyObject* no_builtin() { return nullptr; }
PyObject* value_error_base() { return PyExc_ValueError; }
PyObject* os_error_base() { return PyExc_OSError; }

constexpr std::array<ClassSpec, kClassCount> kSpecs{{
    {"vantrel.OrvalisError", "OrvalisError", std::nullopt, no_builtin},
    {"vantrel.AuthenticationError", "AuthenticationError", ExcClass::OrvalisError, no_builtin},
    {"vantrel.InvalidCredentialsError", "InvalidCredentialsError", ExcClass::AuthenticationError, no_builtin},
    {"vantrel.SubscriptionError", "SubscriptionError", ExcClass::OrvalisError, no_builtin},
    {"vantrel.RateLimitError", "RateLimitError", ExcClass::OrvalisError, no_builtin},
    {"vantrel.InvalidParameterError", "InvalidParameterError", ExcClass::OrvalisError, value_error_base},
    {"vantrel.SchemaMismatchError", "SchemaMismatchError", ExcClass::OrvalisError, no_builtin},
    {"vantrel.NetworkError", "NetworkError", ExcClass::OrvalisError, no_builtin},
    {"vantrel.UnavailableError", "UnavailableError", ExcClass::OrvalisError, no_builtin},
    {"vantrel.DeadlineExceededError", "DeadlineExceededError", ExcClass::OrvalisError, no_builtin},
    {"vantrel.NotFoundError", "NotFoundError", ExcClass::OrvalisError, no_builtin},
    {"vantrel.StreamError", "StreamError", ExcClass::OrvalisError, no_builtin},
    {"vantrel.ConfigError", "ConfigError", ExcClass::OrvalisError, no_builtin},
    {"vantrel.LocalFileError", "LocalFileError", ExcClass::OrvalisError, os_error_base},
}};

// One class cell: empty until first use, then the class for the rest of the
// process (the reference is never dropped, so borrowed handles stay valid).
struct Cell {
  std::mutex init;
  std::atomic<PyObject*> type{nullptr};
};

std::array<Cell, kClassCount>& cells() {
  static std::array<Cell, kClassCount> all;
  // The classes stay; the first-use locks are made anew in a forked child,
  // where a thread of the parent may have held one.
  [[maybe_unused]] static const bool renewed = vantrel::util::fork::on_child(
      [](void*) noexcept {
        for (Cell& cell : all) ::new (&cell.init) std::mutex();
      },
      nullptr);
  return all;
}

constexpr std::size_t class_index(ExcClass cls) { return static_cast<std::size_t>(cls); }

// A str from UTF-8 that may carry stray bytes from a peer; never fails on them.
nb::object message_object(const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) throw nb::python_error();
  return nb::steal(text);
}

// Creates the class of a cell; GIL held, the cell's init lock held.
PyObject* create_class(const ClassSpec& entry) {
  nb::object bases;
  if (!entry.base) {
    bases = nb::borrow(PyExc_Exception);
  } else {
    nb::handle base = exception_type(*entry.base);
    PyObject* also = entry.also();
    bases = also != nullptr ? nb::object(nb::make_tuple(base, nb::handle(also))) : nb::borrow(base);
  }
  PyObject* type = PyErr_NewException(entry.qualified_name, bases.ptr(), nullptr);
  if (type == nullptr) throw nb::python_error();
  if (!PyType_Check(type)) {
    Py_DECREF(type);
    PyErr_Format(PyExc_TypeError, "%s: the class created is not a type", entry.qualified_name);
    throw nb::python_error();
  }
  return type;
}

// What an OSError says of a local file: its errno, the system's text and
// the path.
struct LocalFile {
  int err = 0;
  std::string reason;
  std::string path;
};

// Whether the exception of a core error is built at once, and what it is.
struct Mapping {
  ExcClass cls;
  std::optional<double> retry_after;  // RateLimitError only
};

// The errno's own text ends in " (os error N)", which OSError says first.
LocalFile local_file_of(const vantrel::error::IoError& io) {
  std::string_view reason = io.reason();
  const std::string suffix = " (os error " + std::to_string(io.os_error) + ")";
  if (io.os_error != 0 && reason.ends_with(suffix)) reason.remove_suffix(suffix.size());
  // A short write has no errno of its own: EIO is what a caller would meet.
  return {io.os_error != 0 ? io.os_error : EIO, std::string(reason), io.path};
}

Mapping map_grpc(const Error::Grpc& e) {
  switch (e.kind) {
    case GrpcStatusKind::DeadlineExceeded: return {ExcClass::DeadlineExceededError, {}};
    case GrpcStatusKind::NotFound: return {ExcClass::NotFoundError, {}};
    case GrpcStatusKind::PermissionDenied: return {ExcClass::SubscriptionError, {}};
    case GrpcStatusKind::ResourceExhausted: {
      std::optional<double> hint;
      if (e.retry_after) {
        hint = static_cast<double>(e.retry_after->seconds) + static_cast<double>(e.retry_after->nanos) / 1000000000.0;
      }
      return {ExcClass::RateLimitError, hint};
    }
    case GrpcStatusKind::Unavailable: return {ExcClass::UnavailableError, {}};
    case GrpcStatusKind::Unauthenticated: return {ExcClass::AuthenticationError, {}};
    default: return {ExcClass::OrvalisError, {}};
  }
}

ExcClass map_auth(AuthErrorKind kind) {
  switch (kind) {
    case AuthErrorKind::InvalidCredentials: return ExcClass::InvalidCredentialsError;
    case AuthErrorKind::NetworkError: return ExcClass::NetworkError;
    case AuthErrorKind::ServerError: return ExcClass::AuthenticationError;
    case AuthErrorKind::Timeout: return ExcClass::DeadlineExceededError;
  }
  return ExcClass::AuthenticationError;
}

ExcClass map_stream(StreamErrorKind kind) {
  switch (kind) {
    case StreamErrorKind::ConnectionRefused: return ExcClass::NetworkError;
    case StreamErrorKind::Timeout: return ExcClass::DeadlineExceededError;
    case StreamErrorKind::ProtocolError: return ExcClass::StreamError;
    case StreamErrorKind::Disconnected: return ExcClass::NetworkError;
    case StreamErrorKind::TooManyRequests: return ExcClass::RateLimitError;
    case StreamErrorKind::ReentrantDrain: return ExcClass::StreamError;
  }
  return ExcClass::StreamError;
}

// Values the user passed that the core refused are argument errors (and so
// ValueErrors); the other configuration failures are not the caller's input.
ExcClass map_config(const ConfigErrorKind& kind) {
  switch (kind.value.index()) {
    case 0:  // OutOfRange
    case 1:  // MissingField
    case 2:  // InvalidValue
      return ExcClass::InvalidParameterError;
    default: return ExcClass::ConfigError;
  }
}

Mapping map_error(const Error& error) {
  struct V {
    Mapping operator()(const Error::Transport&) const { return {ExcClass::NetworkError, {}}; }
    Mapping operator()(const Error::Grpc& e) const { return map_grpc(e); }
    Mapping operator()(const Error::Decompress&) const { return {ExcClass::SchemaMismatchError, {}}; }
    Mapping operator()(const Error::Decode&) const { return {ExcClass::SchemaMismatchError, {}}; }
    Mapping operator()(const Error::Auth& e) const { return {map_auth(e.kind), {}}; }
    Mapping operator()(const Error::Stream& e) const { return {map_stream(e.kind), {}}; }
    Mapping operator()(const Error::Config& e) const { return {map_config(e.kind), {}}; }
    Mapping operator()(const Error::Http&) const { return {ExcClass::NetworkError, {}}; }
    Mapping operator()(const Error::Io& e) const {
      if (e.error.on_local_file()) return {ExcClass::LocalFileError, {}};
      return {ExcClass::NetworkError, {}};
    }
    Mapping operator()(const Error::Tls&) const { return {ExcClass::NetworkError, {}}; }
    Mapping operator()(const Error::Timeout&) const { return {ExcClass::DeadlineExceededError, {}}; }
    Mapping operator()(const Error::FlatFilesUnavailable&) const { return {ExcClass::StreamError, {}}; }
    Mapping operator()(const Error::PartialReconnect&) const { return {ExcClass::StreamError, {}}; }
    Mapping operator()(const Error::PartialShardFetch&) const { return {ExcClass::StreamError, {}}; }
    Mapping operator()(const Error::HandlerReentrancy&) const { return {ExcClass::OrvalisError, {}}; }
  };
  return std::visit(V{}, error.variant());
}

// A RateLimitError carrying the server's hint as an instance attribute.
PyErr rate_limit_err(std::string message, std::optional<double> retry_after) {
  nb::gil_scoped_acquire gil;
  try {
    nb::object value = exception_type(ExcClass::RateLimitError)(message_object(message));
    nb::object hint = retry_after ? nb::object(nb::float_(*retry_after)) : nb::none();
    // The hint is extra information: failing to attach it must not turn a
    // rate-limit error into some other error.
    if (PyObject_SetAttrString(value.ptr(), "retry_after", hint.ptr()) != 0) PyErr_Clear();
    return PyErr::from_object(std::move(value));
  } catch (nb::python_error& e) {
    // Building the object failed (out of memory): raise that failure instead.
    return PyErr::from_object(nb::borrow(e.value()));
  }
}

// A LocalFileError built as an OSError is: errno, strerror and filename
// set, its text "[Errno N] text: 'path'".
PyErr local_file_err(const LocalFile& file) {
  nb::gil_scoped_acquire gil;
  try {
    PyObject* path = PyUnicode_DecodeFSDefaultAndSize(file.path.data(), static_cast<Py_ssize_t>(file.path.size()));
    if (path == nullptr) throw nb::python_error();
    nb::object filename = nb::steal(path);
    return PyErr::from_object(
        exception_type(ExcClass::LocalFileError)(nb::int_(file.err), message_object(file.reason), filename));
  } catch (nb::python_error& e) {
    return PyErr::from_object(nb::borrow(e.value()));
  }
}

}  // namespace

// --- PyErr -------------------------------------------------------------------

PyErr::PyErr(ExcClass cls, std::string message) noexcept : cls_(cls), message_(std::move(message)) {}

PyErr PyErr::from_object(nb::object value) noexcept {
  PyErr err;
  err.built_ = value.release().ptr();
  return err;
}

PyErr::PyErr(PyErr&& other) noexcept
    : cls_(other.cls_), message_(std::move(other.message_)), built_(std::exchange(other.built_, nullptr)) {}

PyErr& PyErr::operator=(PyErr&& other) noexcept {
  if (this != &other) {
    PyErr old(std::move(*this));
    cls_ = other.cls_;
    message_ = std::move(other.message_);
    built_ = std::exchange(other.built_, nullptr);
  }
  return *this;
}

PyErr::~PyErr() {
  // A built exception may be dropped unraised on a thread without the lock.
  if (built_ != nullptr && Py_IsInitialized()) {
    nb::gil_scoped_acquire gil;
    Py_DECREF(built_);
  }
}

nb::object PyErr::value() && {
  if (built_ != nullptr) return nb::steal(std::exchange(built_, nullptr));
  return exception_type(cls_)(message_object(message_));
}

void PyErr::restore() && {
  try {
    nb::object exc = std::move(*this).value();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  } catch (nb::python_error& e) {
    // The exception object could not be made: raise why instead.
    e.restore();
  }
}

void PyErr::raise() && {
  std::move(*this).restore();
  throw nb::python_error();
}

// --- class cells ---------------------------------------------------------------

nb::handle exception_type(ExcClass cls) {
  Cell& cell = cells()[class_index(cls)];
  if (PyObject* type = cell.type.load(std::memory_order_acquire)) return type;
  const ClassSpec& entry = kSpecs[class_index(cls)];
  // The base first, before this cell's lock, so no thread holds two cell
  // locks at once.
  if (entry.base) (void)exception_type(*entry.base);
  // Another thread may be creating this class: it holds the cell's lock and
  // may let go of the interpreter lock while it runs Python. The wait lets go
  // of the interpreter lock between tries and never holds the cell's lock
  // without it, so a thread parked at exit holds no cell.
  while (!cell.init.try_lock()) {
    ReleasedLock release;
    std::this_thread::yield();
  }
  std::lock_guard<std::mutex> guard(cell.init, std::adopt_lock);
  if (PyObject* type = cell.type.load(std::memory_order_acquire)) return type;
  PyObject* type = create_class(entry);
  cell.type.store(type, std::memory_order_release);
  return type;
}

nb::handle orvalis_error_type() { return exception_type(ExcClass::OrvalisError); }

nb::object invalid_parameter_type() { return nb::borrow(exception_type(ExcClass::InvalidParameterError)); }

// --- constructors ----------------------------------------------------------------

PyErr invalid_parameter_err(std::string message) {
  nb::gil_scoped_acquire gil;
  try {
    nb::object type = invalid_parameter_type();
    return PyErr::from_object(type(message_object(message)));
  } catch (nb::python_error&) {
    // Without the class, argument errors stay catchable as ValueError.
  }
  try {
    return PyErr::from_object(nb::handle(PyExc_ValueError)(message_object(message)));
  } catch (nb::python_error& e) {
    return PyErr::from_object(nb::borrow(e.value()));
  }
}

PyErr config_err(std::string message) { return PyErr(ExcClass::ConfigError, std::move(message)); }

PyErr to_py_err(vantrel::error::Error error) {
  std::string message;
  Mapping mapping;
  std::optional<LocalFile> file;
  {
    const Error consumed = std::move(error);
    // The one refusal of a request that would wait for a permit its own
    // context holds, said for where it was made.
    message = consumed.is<Error::HandlerReentrancy>() && in_progress_report() ? std::string(kProgressReentrancy)
                                                                               : consumed.to_string();
    mapping = map_error(consumed);
    if (mapping.cls == ExcClass::LocalFileError) file = local_file_of(consumed.get_if<Error::Io>()->error);
  }
  switch (mapping.cls) {
    case ExcClass::RateLimitError: return rate_limit_err(std::move(message), mapping.retry_after);
    case ExcClass::InvalidParameterError: return invalid_parameter_err(std::move(message));
    case ExcClass::LocalFileError: return local_file_err(*file);
    default: return PyErr(mapping.cls, std::move(message));
  }
}

void register_exceptions(nb::module_ m) {
  const auto add_class = [&](ExcClass cls) { add(m, kSpecs[class_index(cls)].name, exception_type(cls)); };
  add_class(ExcClass::OrvalisError);
  add_class(ExcClass::AuthenticationError);
  add_class(ExcClass::InvalidCredentialsError);
  add_class(ExcClass::SubscriptionError);
  exception_type(ExcClass::RateLimitError).attr("retry_after") = nb::none();
  add_class(ExcClass::RateLimitError);
  add_class(ExcClass::InvalidParameterError);
  add_class(ExcClass::SchemaMismatchError);
  add_class(ExcClass::NetworkError);
  add_class(ExcClass::UnavailableError);
  add_class(ExcClass::DeadlineExceededError);
  add_class(ExcClass::NotFoundError);
  add_class(ExcClass::StreamError);
  add_class(ExcClass::ConfigError);
  add(m, "NoDataFoundError", exception_type(ExcClass::NotFoundError));
  add(m, "TimeoutError", exception_type(ExcClass::DeadlineExceededError));
  add_class(ExcClass::LocalFileError);
}

}  // namespace vantrel_py::errors
