#include "error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "util/quote.hpp"

namespace vantrel::error {

std::string_view to_string(TransportErrorKind kind) noexcept {
  switch (kind) {
    case TransportErrorKind::Tcp: return "tcp";
    case TransportErrorKind::Tls: return "tls";
    case TransportErrorKind::InvalidServerName: return "invalid_server_name";
    case TransportErrorKind::H2Handshake: return "h2_handshake";
    case TransportErrorKind::H2Stream: return "h2_stream";
    case TransportErrorKind::H2StreamRefused: return "h2_stream_refused";
    case TransportErrorKind::ConnectionClosed: return "connection_closed";
    case TransportErrorKind::InvalidPath: return "invalid_path";
  }
  return "tcp";
}

std::string_view debug_name(TransportErrorKind kind) noexcept {
  switch (kind) {
    case TransportErrorKind::Tcp: return "Tcp";
    case TransportErrorKind::Tls: return "Tls";
    case TransportErrorKind::InvalidServerName: return "InvalidServerName";
    case TransportErrorKind::H2Handshake: return "H2Handshake";
    case TransportErrorKind::H2Stream: return "H2Stream";
    case TransportErrorKind::H2StreamRefused: return "H2StreamRefused";
    case TransportErrorKind::ConnectionClosed: return "ConnectionClosed";
    case TransportErrorKind::InvalidPath: return "InvalidPath";
  }
  return "Tcp";
}

std::string_view to_string(GrpcStatusKind kind) noexcept {
  static constexpr std::string_view names[] = {
      "Ok",       "Cancelled",         "Unknown",           "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",      "OutOfRange",
      "Unimplemented", "Internal",         "Unavailable",       "DataLoss",        "Unauthenticated"};
  auto i = static_cast<std::int32_t>(kind);
  return (i >= 0 && i < 17) ? names[i] : "Unknown";
}

GrpcStatusKind grpc_status_kind_from_code(std::int64_t code) noexcept {
  if (code < 0 || code > 16) return GrpcStatusKind::Unknown;
  return static_cast<GrpcStatusKind>(code);
}

std::string_view to_string(AuthErrorKind kind) noexcept {
  switch (kind) {
    case AuthErrorKind::InvalidCredentials: return "InvalidCredentials";
    case AuthErrorKind::NetworkError: return "NetworkError";
    case AuthErrorKind::ServerError: return "ServerError";
    case AuthErrorKind::Timeout: return "Timeout";
  }
  return "InvalidCredentials";
}

std::string_view to_string(StreamErrorKind kind) noexcept {
  switch (kind) {
    case StreamErrorKind::ConnectionRefused: return "ConnectionRefused";
    case StreamErrorKind::Timeout: return "Timeout";
    case StreamErrorKind::ProtocolError: return "ProtocolError";
    case StreamErrorKind::Disconnected: return "Disconnected";
    case StreamErrorKind::TooManyRequests: return "TooManyRequests";
    case StreamErrorKind::ReentrantDrain: return "ReentrantDrain";
  }
  return "ConnectionRefused";
}

std::string_view to_string(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}

IoError IoError::from_errno(int err) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (err) {
    case ENOENT: kind = IoErrorKind::NotFound; break;
    case EACCES:
    case EPERM: kind = IoErrorKind::PermissionDenied; break;
    case ECONNREFUSED: kind = IoErrorKind::ConnectionRefused; break;
    case ECONNRESET: kind = IoErrorKind::ConnectionReset; break;
    case ECONNABORTED: kind = IoErrorKind::ConnectionAborted; break;
    case ENOTCONN: kind = IoErrorKind::NotConnected; break;
    case EADDRINUSE: kind = IoErrorKind::AddrInUse; break;
    case EADDRNOTAVAIL: kind = IoErrorKind::AddrNotAvailable; break;
    case EPIPE: kind = IoErrorKind::BrokenPipe; break;
    case EEXIST: kind = IoErrorKind::AlreadyExists; break;
    case EAGAIN: kind = IoErrorKind::WouldBlock; break;
    case EINVAL: kind = IoErrorKind::InvalidInput; break;
    case ETIMEDOUT: kind = IoErrorKind::TimedOut; break;
    case EINTR: kind = IoErrorKind::Interrupted; break;
    case ENOMEM: kind = IoErrorKind::OutOfMemory; break;
    default: break;
  }
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  IoError out{kind, fmt::format("{} (os error {})", text, err)};
  out.os_error = err;
  return out;
}

IoError IoError::for_path(std::string_view where) && {
  message = util::quoted(where) + ": " + message;
  path = std::string(where);
  return std::move(*this);
}

IoError IoError::said_of(std::string_view where) && {
  message = std::string(reason());
  path.clear();
  return std::move(*this).for_path(where);
}

std::string_view IoError::reason() const {
  std::string_view text = message;
  if (path.empty()) return text;
  // for_path put the quoted path and ": " before the text.
  const std::string prefix = util::quoted(path) + ": ";
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string IoError::debug() const {
  return fmt::format("IoError {{ kind: {}, message: {} }}", error::to_string(kind), util::quoted(message));
}

ConfigErrorKind::Parts ConfigErrorKind::parts() const {
  struct V {
    Parts operator()(const OutOfRange& k) const {
      return {k.field, fmt::format("value {} outside range [{}, {}]", k.value, k.min, k.max)};
    }
    Parts operator()(const MissingField& k) const { return {"missing required field", k.field}; }
    Parts operator()(const InvalidValue& k) const { return {k.field, k.message}; }
    Parts operator()(const Io& k) const { return {"config file I/O", k.text}; }
    Parts operator()(const TomlParse& k) const { return {"TOML parse", k.text}; }
    Parts operator()(const Internal& k) const { return {"internal", k.text}; }
  };
  return std::visit(V{}, value);
}

std::string ConfigErrorKind::to_string() const {
  Parts p = parts();
  return fmt::format("{}: {}", p.subject, p.detail);
}

std::string ConfigErrorKind::debug() const {
  struct V {
    std::string operator()(const OutOfRange& k) const {
      return fmt::format("OutOfRange {{ field: {}, value: {}, min: {}, max: {} }}", util::quoted(k.field), k.value, k.min,
                         k.max);
    }
    std::string operator()(const MissingField& k) const { return fmt::format("MissingField({})", util::quoted(k.field)); }
    std::string operator()(const InvalidValue& k) const {
      return fmt::format("InvalidValue {{ field: {}, message: {} }}", util::quoted(k.field), util::quoted(k.message));
    }
    std::string operator()(const Io& k) const { return fmt::format("Io({})", util::quoted(k.text)); }
    std::string operator()(const TomlParse& k) const { return fmt::format("TomlParse({})", util::quoted(k.text)); }
    std::string operator()(const Internal& k) const { return fmt::format("Internal({})", util::quoted(k.text)); }
  };
  return std::visit(V{}, value);
}

std::string DecodeErrorKind::to_string() const {
  struct V {
    std::string operator()(const TruncatedRow& k) const {
      return fmt::format("truncated row at index {}: expected {}, got {}", k.row_idx, k.expected_columns,
                         k.actual_columns);
    }
    std::string operator()(const ColumnTypeMismatch& k) const {
      return fmt::format("type mismatch at row {} column {}: expected {}, got {}", k.row_idx, util::quoted(k.column_name),
                         util::quoted(k.expected), util::quoted(k.actual));
    }
    std::string operator()(const Protobuf& k) const { return fmt::format("protobuf decode: {}", k.text); }
    std::string operator()(const Codec& k) const { return fmt::format("codec: {}", k.text); }
    std::string operator()(const Arrow& k) const { return fmt::format("arrow: {}", k.text); }
  };
  return std::visit(V{}, value);
}

std::string DecodeErrorKind::debug() const {
  struct V {
    std::string operator()(const TruncatedRow& k) const {
      return fmt::format("TruncatedRow {{ row_idx: {}, expected_columns: {}, actual_columns: {} }}", k.row_idx,
                         k.expected_columns, k.actual_columns);
    }
    std::string operator()(const ColumnTypeMismatch& k) const {
      return fmt::format("ColumnTypeMismatch {{ row_idx: {}, column_name: {}, expected: {}, actual: {} }}", k.row_idx,
                         util::quoted(k.column_name), util::quoted(k.expected), util::quoted(k.actual));
    }
    std::string operator()(const Protobuf& k) const { return fmt::format("Protobuf({})", util::quoted(k.text)); }
    std::string operator()(const Codec& k) const { return fmt::format("Codec({})", util::quoted(k.text)); }
    std::string operator()(const Arrow& k) const { return fmt::format("Arrow({})", util::quoted(k.text)); }
  };
  return std::visit(V{}, value);
}

std::string DecompressErrorKind::to_string() const {
  struct V {
    std::string operator()(const Zstd& k) const { return fmt::format("zstd: {}", k.text); }
    std::string operator()(const UnknownAlgorithm& k) const { return fmt::format("unknown algorithm: {}", k.algo); }
    std::string operator()(const MessageTooLarge& k) const {
      return fmt::format("decompressed payload size {} exceeds max_message_size {}", k.size, k.max);
    }
  };
  return std::visit(V{}, value);
}

std::string DecompressErrorKind::debug() const {
  struct V {
    std::string operator()(const Zstd& k) const { return fmt::format("Zstd({})", util::quoted(k.text)); }
    std::string operator()(const UnknownAlgorithm& k) const {
      return fmt::format("UnknownAlgorithm {{ algo: {} }}", k.algo);
    }
    std::string operator()(const MessageTooLarge& k) const {
      return fmt::format("MessageTooLarge {{ size: {}, max: {} }}", k.size, k.max);
    }
  };
  return std::visit(V{}, value);
}

// Out of line: the variant's copies and moves are large, and every source
// that passes an error along would otherwise compile its own.
Error::Error(const Error&) = default;
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(const Error&) = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

Error Error::config_out_of_range(std::string_view field, std::int64_t value, std::int64_t min, std::int64_t max) {
  ConfigErrorKind kind{ConfigErrorKind::OutOfRange{std::string(field), value, min, max}};
  std::string message = kind.to_string();
  return Config{std::move(kind), std::move(message), nullptr};
}

Error Error::config_missing(std::string_view field) {
  ConfigErrorKind kind{ConfigErrorKind::MissingField{std::string(field)}};
  std::string message = kind.to_string();
  return Config{std::move(kind), std::move(message), nullptr};
}

Error Error::config_invalid(std::string_view field, std::string message) {
  std::string text = fmt::format("{}: {}", field, message);
  return Config{ConfigErrorKind{ConfigErrorKind::InvalidValue{std::string(field), std::move(message)}},
                std::move(text), nullptr};
}

Error Error::config_internal(std::string message) {
  std::string text = message;
  return Config{ConfigErrorKind{ConfigErrorKind::Internal{std::move(message)}}, std::move(text), nullptr};
}

std::string created_before_fork_text(std::string_view what) {
  return fmt::format(
      "{} was created before os.fork(); create a client in the child process, or use the 'spawn' or "
      "'forkserver' start method",
      what);
}

Error Error::created_before_fork(std::string_view what) { return config_internal(created_before_fork_text(what)); }

Error Error::decode_codec(std::string message) {
  std::string text = message;
  return Decode{DecodeErrorKind{DecodeErrorKind::Codec{std::move(message)}}, std::move(text), nullptr};
}

Error Error::decode_column_type_mismatch(std::uint64_t row_idx, std::string column_name, std::string expected,
                                         std::string actual) {
  DecodeErrorKind kind{
      DecodeErrorKind::ColumnTypeMismatch{row_idx, std::move(column_name), std::move(expected), std::move(actual)}};
  std::string message = kind.to_string();
  return Decode{std::move(kind), std::move(message), nullptr};
}

Error Error::decode_truncated_row(std::uint64_t row_idx, std::uint64_t expected_columns, std::uint64_t actual_columns) {
  DecodeErrorKind kind{DecodeErrorKind::TruncatedRow{row_idx, expected_columns, actual_columns}};
  std::string message = kind.to_string();
  return Decode{std::move(kind), std::move(message), nullptr};
}

Error Error::decompress_message_too_large(std::uint64_t size, std::uint64_t max) {
  DecompressErrorKind kind{DecompressErrorKind::MessageTooLarge{size, max}};
  std::string message = kind.to_string();
  return Decompress{std::move(kind), std::move(message)};
}

Error Error::decompress_unknown_algorithm(std::int32_t algo) {
  DecompressErrorKind kind{DecompressErrorKind::UnknownAlgorithm{algo}};
  std::string message = kind.to_string();
  return Decompress{std::move(kind), std::move(message)};
}

namespace {

constexpr std::string_view kHandlerReentrancy =
    "request issued inside a streaming delivery handler while the client's request pool is fully committed by the "
    "active pull; waiting would deadlock the stream. Spawn the request onto its own task, use a second client, or "
    "set shard_concurrency below the pool size";

constexpr std::size_t kMaxListedBands = 16;

std::string band_list(const std::vector<korvi::shard::ShardBand>& bands) {
  std::string out;
  const std::size_t shown = std::min(bands.size(), kMaxListedBands);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    const auto& b = bands[i];
    fmt::format_to(std::back_inserter(out), "{}..{}", b.start_text(), b.end_text());
    if (const auto& r = b.right()) fmt::format_to(std::back_inserter(out), " ({})", *r);
  }
  if (bands.size() > kMaxListedBands) {
    fmt::format_to(std::back_inserter(out), ", and {} more", bands.size() - kMaxListedBands);
  }
  return out;
}

std::string debug_duration(const util::Duration& d) {
  if (d.nanos == 0) return fmt::format("{}s", d.seconds);
  std::string frac = fmt::format("{:09}", d.nanos);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", d.seconds, frac);
}

template <class T, class F>
std::string debug_optional(const std::optional<T>& v, F&& show) {
  return v ? fmt::format("Some({})", show(*v)) : std::string("None");
}

std::string debug_source(const std::shared_ptr<const Cause>& source) {
  return source ? fmt::format("Some({})", util::quoted(source->to_string())) : std::string("None");
}

}  // namespace

std::string Error::to_string() const {
  struct V {
    std::string operator()(const Transport& e) const {
      return fmt::format("transport error ({}): {}", error::to_string(e.kind), e.message);
    }
    std::string operator()(const Grpc& e) const {
      return fmt::format("gRPC status {}: {}", error::to_string(e.kind), e.message);
    }
    std::string operator()(const Decompress& e) const {
      return fmt::format("decompression failed ({}): {}", e.kind.to_string(), e.message);
    }
    std::string operator()(const Decode& e) const {
      return fmt::format("decode failed ({}): {}", e.kind.to_string(), e.message);
    }
    std::string operator()(const Auth& e) const {
      return fmt::format("Authentication error ({}): {}", error::to_string(e.kind), e.message);
    }
    std::string operator()(const Stream& e) const {
      return fmt::format("stream error ({}): {}", error::to_string(e.kind), e.message);
    }
    std::string operator()(const Config& e) const {
      // The named constructors' message is the kind's whole display, and a
      // conversion's often its detail: shown beside the kind, either would
      // state the reason twice. Then the kind's subject alone goes in the
      // parentheses and its detail once after them.
      ConfigErrorKind::Parts p = e.kind.parts();
      if (e.message == p.detail || e.message == fmt::format("{}: {}", p.subject, p.detail)) {
        return fmt::format("configuration error ({}): {}", p.subject, p.detail);
      }
      return fmt::format("configuration error ({}): {}", e.kind.to_string(), e.message);
    }
    std::string operator()(const Http& e) const { return fmt::format("HTTP error: {}", e.error.to_string()); }
    std::string operator()(const Io& e) const { return fmt::format("IO error: {}", e.error.to_string()); }
    std::string operator()(const Tls& e) const { return fmt::format("TLS error: {}", e.error.to_string()); }
    std::string operator()(const Timeout& e) const {
      return fmt::format("Request deadline exceeded after {} ms", e.duration_ms);
    }
    std::string operator()(const FlatFilesUnavailable& e) const {
      return fmt::format("FLATFILES unavailable: {}", e.reason.to_string());
    }
    std::string operator()(const PartialReconnect& e) const {
      return fmt::format("partial reconnect: {} subscription(s) failed to restore", e.failed.size());
    }
    std::string operator()(const PartialShardFetch& e) const {
      return fmt::format("partial shard fetch: {} band window(s) failed; re-pull: {}", e.failed.size(),
                         band_list(e.failed));
    }
    std::string operator()(const HandlerReentrancy&) const { return std::string(kHandlerReentrancy); }
  };
  return std::visit(V{}, value_);
}

std::string Error::debug() const {
  struct V {
    std::string operator()(const Transport& e) const {
      return fmt::format("Transport {{ kind: {}, message: {} }}", debug_name(e.kind), util::quoted(e.message));
    }
    std::string operator()(const Grpc& e) const {
      return fmt::format("Grpc {{ kind: {}, message: {}, retry_after: {}, http_status_code: {} }}",
                         error::to_string(e.kind), util::quoted(e.message), debug_optional(e.retry_after, debug_duration),
                         debug_optional(e.http_status_code, [](auto v) { return fmt::format("{}", v); }));
    }
    std::string operator()(const Decompress& e) const {
      return fmt::format("Decompress {{ kind: {}, message: {} }}", e.kind.debug(), util::quoted(e.message));
    }
    std::string operator()(const Decode& e) const {
      return fmt::format("Decode {{ kind: {}, message: {}, source: {} }}", e.kind.debug(), util::quoted(e.message),
                         debug_source(e.source));
    }
    std::string operator()(const Auth& e) const {
      return fmt::format("Auth {{ kind: {}, message: {} }}", error::to_string(e.kind), util::quoted(e.message));
    }
    std::string operator()(const Stream& e) const {
      return fmt::format("Stream {{ kind: {}, message: {} }}", error::to_string(e.kind), util::quoted(e.message));
    }
    std::string operator()(const Config& e) const {
      return fmt::format("Config {{ kind: {}, message: {}, source: {} }}", e.kind.debug(), util::quoted(e.message),
                         debug_source(e.source));
    }
    std::string operator()(const Http& e) const {
      return fmt::format("Http(HttpError {{ code: {}, message: {} }})", e.error.code, util::quoted(e.error.message));
    }
    std::string operator()(const Io& e) const { return fmt::format("Io({})", e.error.debug()); }
    std::string operator()(const Tls& e) const {
      return fmt::format("Tls(TlsError {{ message: {} }})", util::quoted(e.error.message));
    }
    std::string operator()(const Timeout& e) const {
      return fmt::format("Timeout {{ duration_ms: {} }}", e.duration_ms);
    }
    std::string operator()(const FlatFilesUnavailable& e) const {
      return fmt::format("FlatFilesUnavailable({})", e.reason.debug());
    }
    std::string operator()(const PartialReconnect& e) const {
      std::string items;
      for (const auto& [kind, contract] : e.failed) {
        if (!items.empty()) items += ", ";
        items += strave::protocol::subscription::debug(kind, contract);
      }
      return fmt::format("PartialReconnect {{ failed: [{}] }}", items);
    }
    std::string operator()(const PartialShardFetch& e) const {
      std::string items;
      for (const auto& b : e.failed) {
        if (!items.empty()) items += ", ";
        items += b.debug();
      }
      return fmt::format("PartialShardFetch {{ failed: [{}] }}", items);
    }
    std::string operator()(const HandlerReentrancy&) const { return "HandlerReentrancy"; }
  };
  return std::visit(V{}, value_);
}

}  // namespace vantrel::error
