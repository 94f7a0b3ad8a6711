#pragma once
// The one error type of the core library. Every fallible core operation
// returns it; component errors (channel, decode, endpoint-argument and
// streaming errors) convert into it once (error_conversions.hpp). Its display
// text becomes the Python exception message, so the texts are exact.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "flatfiles/types.hpp"
#include "korvi/shard/bands.hpp"
#include "strave/protocol/contract.hpp"
#include "strave/protocol/subscription.hpp"
#include "util/duration.hpp"

namespace vantrel::error {

enum class TransportErrorKind : std::uint8_t {
  Tcp = 0,
  Tls = 1,
  InvalidServerName = 2,
  H2Handshake = 3,
  H2Stream = 4,
  H2StreamRefused = 5,
  ConnectionClosed = 6,
  InvalidPath = 7,
};

// Member number = gRPC status code.
enum class GrpcStatusKind : std::int32_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

enum class AuthErrorKind : std::uint8_t { InvalidCredentials = 0, NetworkError = 1, ServerError = 2, Timeout = 3 };

enum class StreamErrorKind : std::uint8_t {
  ConnectionRefused = 0,
  Timeout = 1,
  ProtocolError = 2,
  Disconnected = 3,
  TooManyRequests = 4,
  ReentrantDrain = 5,
};

// Display of the transport kind is its snake_case text; of the others, the
// member name.
std::string_view to_string(TransportErrorKind kind) noexcept;
std::string_view debug_name(TransportErrorKind kind) noexcept;
std::string_view to_string(GrpcStatusKind kind) noexcept;
std::string_view to_string(AuthErrorKind kind) noexcept;
std::string_view to_string(StreamErrorKind kind) noexcept;

// The kind of a gRPC status code; codes outside 0..16 are Unknown.
GrpcStatusKind grpc_status_kind_from_code(std::int64_t code) noexcept;

struct ConfigErrorKind {
  struct OutOfRange {
    std::string field;
    std::int64_t value;
    std::int64_t min;
    std::int64_t max;
  };
  struct MissingField {
    std::string field;
  };
  struct InvalidValue {
    std::string field;
    std::string message;
  };
  struct Io {
    std::string text;
  };
  struct TomlParse {
    std::string text;
  };
  struct Internal {
    std::string text;
  };
  std::variant<OutOfRange, MissingField, InvalidValue, Io, TomlParse, Internal> value;

  // The display in its two halves: what it names first (the field, or the
  // kind's own name) and what it says of it. to_string() joins them with
  // ": ".
  struct Parts {
    std::string subject;
    std::string detail;
  };
  Parts parts() const;
  std::string to_string() const;
  std::string debug() const;
};

struct DecodeErrorKind {
  struct TruncatedRow {
    std::uint64_t row_idx;
    std::uint64_t expected_columns;
    std::uint64_t actual_columns;
  };
  struct ColumnTypeMismatch {
    std::uint64_t row_idx;
    std::string column_name;
    std::string expected;
    std::string actual;
  };
  struct Protobuf {
    std::string text;
  };
  struct Codec {
    std::string text;
  };
  struct Arrow {
    std::string text;
  };
  std::variant<TruncatedRow, ColumnTypeMismatch, Protobuf, Codec, Arrow> value;

  std::string to_string() const;
  std::string debug() const;
};

struct DecompressErrorKind {
  struct Zstd {
    std::string text;  // the zstd library's error text
  };
  struct UnknownAlgorithm {
    std::int32_t algo;
  };
  struct MessageTooLarge {
    std::uint64_t size;
    std::uint64_t max;
  };
  std::variant<Zstd, UnknownAlgorithm, MessageTooLarge> value;

  std::string to_string() const;
  std::string debug() const;
};

// Generic kinds of an operating-system I/O error.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  OutOfMemory,
  Other,
};
std::string_view to_string(IoErrorKind kind) noexcept;

// An operating-system I/O error: a generic kind and its text. One met on a
// file or directory of this machine also carries that path: such an error
// is the machine's own (a full disk, a name the file system refuses), never
// the network's, so nothing retries it and Python raises it as an OSError.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  // The errno it came from (from_errno), else 0.
  int os_error = 0;
  // The file or directory it was met on (for_path), else empty.
  std::string path;

  IoError() = default;
  IoError(IoErrorKind k, std::string text) : kind(k), message(std::move(text)) {}

  static IoError other(std::string message) { return IoError{IoErrorKind::Other, std::move(message)}; }
  // From an errno value; the text is the system's description of it.
  static IoError from_errno(int err);
  // The same error as met on the file or directory at `path`: the quoted
  // path before the text, so that the message says which one failed.
  IoError for_path(std::string_view path) &&;
  // The same error said of `path` instead of the path it was met on (a
  // temporary file of ours stands for the file the caller named).
  IoError said_of(std::string_view path) &&;
  // Whether it was met on a file or directory of this machine.
  bool on_local_file() const noexcept { return !path.empty(); }
  // The text without the path before it.
  std::string_view reason() const;

  const std::string& to_string() const noexcept { return message; }
  std::string debug() const;
};

// The HTTPS client's error (libcurl): its result code and text.
struct HttpError {
  std::int32_t code = 0;
  std::string message;

  const std::string& to_string() const noexcept { return message; }
};

// The TLS client's error (OpenSSL): its text.
struct TlsError {
  std::string message;

  const std::string& to_string() const noexcept { return message; }
};

// The underlying error of a Decode or Config error, kept for callers that
// inspect the cause. Immutable and shareable between threads.
class Cause {
 public:
  virtual ~Cause() = default;
  virtual std::string to_string() const = 0;
  virtual const std::type_info& type() const noexcept = 0;

  // The cause as its concrete type, or nullptr.
  template <class T>
  const T* as() const noexcept;
};

namespace detail {
template <class T>
class CauseOf final : public Cause {
 public:
  explicit CauseOf(T v) : value(std::move(v)) {}
  std::string to_string() const override { return std::string(value.to_string()); }
  const std::type_info& type() const noexcept override { return typeid(T); }
  T value;
};
}  // namespace detail

template <class T>
const T* Cause::as() const noexcept {
  if (type() != typeid(T)) return nullptr;
  return &static_cast<const detail::CauseOf<T>*>(this)->value;
}

template <class T>
std::shared_ptr<const Cause> make_cause(T value) {
  return std::make_shared<const detail::CauseOf<T>>(std::move(value));
}

// The text of a call on `what` that a forked child inherited from its
// parent (see Error::created_before_fork), for the layers with errors of
// their own.
std::string created_before_fork_text(std::string_view what);

class Error {
 public:
  struct Transport {
    TransportErrorKind kind;
    std::string message;
  };
  struct Grpc {
    GrpcStatusKind kind;
    std::string message;
    std::optional<util::Duration> retry_after;  // the server's retry hint
    std::optional<std::uint16_t> http_status_code;
  };
  struct Decompress {
    DecompressErrorKind kind;
    std::string message;
  };
  struct Decode {
    DecodeErrorKind kind;
    std::string message;
    std::shared_ptr<const Cause> source;
  };
  struct Auth {
    AuthErrorKind kind;
    std::string message;
  };
  struct Stream {
    StreamErrorKind kind;
    std::string message;
  };
  struct Config {
    ConfigErrorKind kind;
    std::string message;
    std::shared_ptr<const Cause> source;
  };
  struct Http {
    HttpError error;
  };
  struct Io {
    IoError error;
  };
  struct Tls {
    TlsError error;
  };
  struct Timeout {
    std::uint64_t duration_ms;
  };
  struct FlatFilesUnavailable {
    flatfiles::types::FlatFilesUnavailableReason reason;
  };
  struct PartialReconnect {
    std::vector<std::pair<strave::protocol::subscription::SubscriptionKind, strave::protocol::contract::Contract>>
        failed;
  };
  struct PartialShardFetch {
    std::vector<korvi::shard::ShardBand> failed;
  };
  struct HandlerReentrancy {};

  // Variant order is part of the contract (the Python mapping reads it).
  using Variant = std::variant<Transport, Grpc, Decompress, Decode, Auth, Stream, Config, Http, Io, Tls, Timeout,
                               FlatFilesUnavailable, PartialReconnect, PartialShardFetch, HandlerReentrancy>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  Error(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from each variant

  // Defined in error.cpp.
  Error(const Error&);
  Error(Error&&) noexcept;
  Error& operator=(const Error&);
  Error& operator=(Error&&) noexcept;
  ~Error();

  const Variant& variant() const noexcept { return value_; }
  Variant& variant() noexcept { return value_; }
  std::size_t index() const noexcept { return value_.index(); }
  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }

  // Named constructors: the kind and the message always agree.
  static Error config_out_of_range(std::string_view field, std::int64_t value, std::int64_t min, std::int64_t max);
  static Error config_missing(std::string_view field);
  static Error config_invalid(std::string_view field, std::string message);
  static Error config_internal(std::string message);
  // A call on `what` (a client, a streaming session) that a forked child
  // inherited from its parent, whose connections and threads stay the
  // parent's: a Config error whose text says what to do instead.
  static Error created_before_fork(std::string_view what);
  static Error decode_codec(std::string message);
  static Error decode_column_type_mismatch(std::uint64_t row_idx, std::string column_name, std::string expected,
                                           std::string actual);
  static Error decode_truncated_row(std::uint64_t row_idx, std::uint64_t expected_columns,
                                    std::uint64_t actual_columns);
  static Error decompress_message_too_large(std::uint64_t size, std::uint64_t max);
  static Error decompress_unknown_algorithm(std::int32_t algo);

  // The one-line display text.
  std::string to_string() const;
  // The structural form, for internal diagnostics only.
  std::string debug() const;

 private:
  Variant value_;
};

}  // namespace vantrel::error

template <>
struct fmt::formatter<vantrel::error::Error> : fmt::formatter<std::string_view> {
  auto format(const vantrel::error::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
