// vantrel._testing.raise_core_error: builds any core error and raises it
// through the one mapping, so the test suite can reach every variant and kind
// without provoking each failure over a wire.

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "runtime/errors.hpp"
#include "runtime/interpreter.hpp"
#include "testing/testing.hpp"

namespace vantrel_py::testing {

namespace {

using vantrel::error::Error;

[[noreturn]] void bad_argument(std::string_view what, std::string_view value) {
  throw nb::value_error(("raise_core_error: unknown " + std::string(what) + " '" + std::string(value) + "'").c_str());
}

// The member of an enumeration numbered 0..count-1 whose name is `name`.
template <class Kind, class Name>
Kind kind_named(std::string_view what, const std::optional<std::string>& name, int count, Name name_of) {
  if (!name) bad_argument(what, "None");
  for (int i = 0; i < count; ++i) {
    const auto kind = static_cast<Kind>(i);
    if (name_of(kind) == *name) return kind;
  }
  bad_argument(what, *name);
}

std::uint64_t number_in(std::string_view what, const std::string& text) {
  try {
    std::size_t used = 0;
    const unsigned long long value = std::stoull(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  bad_argument(what, text);
}

std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const std::size_t end = text.find(',', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

Error build(const std::string& variant, const std::optional<std::string>& kind, const std::string& message,
            std::optional<double> retry_after) {
  namespace e = vantrel::error;
  const auto k = [&](std::string_view name) { return kind && *kind == name; };
  if (variant == "Transport") {
    return Error::Transport{
        kind_named<e::TransportErrorKind>("transport kind", kind, 8, [](auto x) { return e::debug_name(x); }),
        message};
  }
  if (variant == "Grpc") {
    std::optional<vantrel::util::Duration> hint;
    if (retry_after) {
      if (!(*retry_after >= 0.0) || !std::isfinite(*retry_after)) bad_argument("retry_after", "negative");
      const double whole = std::floor(*retry_after);
      hint = vantrel::util::Duration{static_cast<std::uint64_t>(whole),
                                     static_cast<std::uint32_t>(std::llround((*retry_after - whole) * 1e9))};
    }
    return Error::Grpc{kind_named<e::GrpcStatusKind>("gRPC status", kind, 17, [](auto x) { return e::to_string(x); }),
                       message, hint, std::nullopt};
  }
  if (variant == "Decompress") {
    if (k("Zstd")) return Error::Decompress{{e::DecompressErrorKind::Zstd{message}}, message};
    if (k("UnknownAlgorithm")) return Error::decompress_unknown_algorithm(7);
    if (k("MessageTooLarge")) return Error::decompress_message_too_large(4096, 1024);
    bad_argument("decompress kind", kind.value_or("None"));
  }
  if (variant == "Decode") {
    if (k("TruncatedRow")) return Error::decode_truncated_row(3, 5, 2);
    if (k("ColumnTypeMismatch")) return Error::decode_column_type_mismatch(1, "price", "Float64", "Text");
    if (k("Protobuf")) return Error::Decode{{e::DecodeErrorKind::Protobuf{message}}, message, nullptr};
    if (k("Codec")) return Error::decode_codec(message);
    if (k("Arrow")) return Error::Decode{{e::DecodeErrorKind::Arrow{message}}, message, nullptr};
    bad_argument("decode kind", kind.value_or("None"));
  }
  if (variant == "Auth") {
    return Error::Auth{kind_named<e::AuthErrorKind>("auth kind", kind, 4, [](auto x) { return e::to_string(x); }),
                       message};
  }
  if (variant == "Stream") {
    return Error::Stream{
        kind_named<e::StreamErrorKind>("stream kind", kind, 6, [](auto x) { return e::to_string(x); }), message};
  }
  if (variant == "Config") {
    // The field named in the value-carrying kinds is the message text.
    if (k("OutOfRange")) return Error::config_out_of_range(message, 99, 0, 10);
    if (k("MissingField")) return Error::config_missing(message);
    if (k("InvalidValue")) return Error::config_invalid("field", message);
    if (k("Io")) return Error::Config{{e::ConfigErrorKind::Io{message}}, message, nullptr};
    if (k("TomlParse")) return Error::Config{{e::ConfigErrorKind::TomlParse{message}}, message, nullptr};
    if (k("Internal")) return Error::config_internal(message);
    bad_argument("config kind", kind.value_or("None"));
  }
  if (variant == "Http") return Error::Http{e::HttpError{7, message}};
  if (variant == "Io") {
    // With a kind, one met on the file the message names.
    if (!kind) return Error::Io{e::IoError::other(message)};
    if (k("ENOSPC")) return Error::Io{e::IoError::from_errno(ENOSPC).for_path(message)};
    if (k("ENOENT")) return Error::Io{e::IoError::from_errno(ENOENT).for_path(message)};
    if (k("EISDIR")) return Error::Io{e::IoError::from_errno(EISDIR).for_path(message)};
    if (k("WriteZero")) return Error::Io{e::IoError{e::IoErrorKind::WriteZero, "failed to write whole buffer"}.for_path(message)};
    bad_argument("io file errno", *kind);
  }
  if (variant == "Tls") return Error::Tls{e::TlsError{message}};
  if (variant == "Timeout") return Error::Timeout{number_in("duration in ms", message)};
  if (variant == "FlatFilesUnavailable") {
    using R = vantrel::flatfiles::types::FlatFilesUnavailableReason;
    if (k("AuthRejected")) {
      return Error::FlatFilesUnavailable{R{R::AuthRejected{static_cast<std::uint16_t>(number_in("reason", message))}}};
    }
    if (k("RequestRejected")) return Error::FlatFilesUnavailable{R{R::RequestRejected{message}}};
    if (k("StreamTruncated")) return Error::FlatFilesUnavailable{R{R::StreamTruncated{number_in("bytes", message)}}};
    bad_argument("flat-file reason", kind.value_or("None"));
  }
  if (variant == "PartialReconnect") {
    // The message lists the stock roots whose subscriptions failed.
    using vantrel::strave::protocol::subscription::SubscriptionKind;
    const auto sub_kind = kind_named<SubscriptionKind>("subscription kind", kind, 4, [](SubscriptionKind x) {
      static constexpr std::string_view names[] = {"Quote", "Trade", "OpenInterest", "MarketValue"};
      return names[static_cast<int>(x)];
    });
    Error::PartialReconnect failed;
    for (const auto& root : comma_list(message)) {
      failed.failed.emplace_back(sub_kind, vantrel::strave::protocol::contract::Contract::stock(root));
    }
    return failed;
  }
  if (variant == "PartialShardFetch") {
    // The message lists the failed date bands as start..end pairs.
    Error::PartialShardFetch failed;
    for (const auto& band : comma_list(message)) {
      const std::size_t dots = band.find("..");
      if (dots == std::string::npos) bad_argument("band", band);
      failed.failed.push_back(vantrel::korvi::shard::ShardBand{
          vantrel::korvi::shard::ShardBand::Date{band.substr(0, dots), band.substr(dots + 2), std::nullopt}});
    }
    return failed;
  }
  if (variant == "HandlerReentrancy") return Error::HandlerReentrancy{};
  bad_argument("variant", variant);
}

void raise_core_error(const std::string& variant, const std::optional<std::string>& kind, const std::string& message,
                      std::optional<double> retry_after, bool without_gil) {
  Error error = build(variant, kind, message, retry_after);
  if (!without_gil) errors::to_py_err(std::move(error)).raise();
  // Map on a thread state without the lock, as a blocking call's error path does.
  std::optional<errors::PyErr> mapped;
  {
    ReleasedLock release;
    mapped.emplace(errors::to_py_err(std::move(error)));
  }
  std::move(*mapped).raise();
}

}  // namespace

void add_error_functions(nb::module_ t) {
  t.def("raise_core_error", &raise_core_error, nb::arg("variant"), nb::arg("kind").none() = nb::none(),
        nb::arg("message") = "", nb::arg("retry_after").none() = nb::none(), nb::arg("without_gil") = false,
        "Build the core error `variant` (with `kind`, the member name of its kind) and raise it\n"
        "through the module's error mapping.");
}

}  // namespace vantrel_py::testing
