#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/duration.hpp"

namespace vantrel::grpc::channel {
struct ClientStatus;
}

namespace vantrel::grpc::status {

// The library's form of a gRPC status, with the server's retry hint and the
// HTTP status it stated in the "http_status_code" metadata entry.
struct Status {
  std::string message;                       // as received, possibly empty
  std::optional<util::Duration> retry_after;  // kept as the server gave it
  std::optional<std::uint16_t> http_status;
  std::int32_t code = 0;

  // "grpc-status={}: {}", or "grpc-status={}" when the message is empty.
  std::string to_string() const;

  // The library's status from the client's: code and message copied, the
  // retry hint read from the status details (google.rpc.Status holding a
  // google.rpc.RetryInfo), the HTTP status from the "http_status_code"
  // metadata entry. Never fails: malformed details cost only the hint.
  static Status from_client_status(const channel::ClientStatus& status);
};

// The retry hint in google.rpc.Status bytes: the first details entry whose
// type URL ends with "google.rpc.RetryInfo" decides; a decoding error
// anywhere in the message, a negative delay or denormalised nanos give none.
// Only `details` is read: code and message are skipped like unknown fields.
// Nesting is limited to 100 levels from the top of the Status and again from
// the top of the RetryInfo value. Safe on any input.
std::optional<util::Duration> retry_hint_from_details(std::span<const std::uint8_t> details) noexcept;

// An "http_status_code" metadata value: printable ASCII, surrounding
// whitespace removed, an optional "+", then only digits, at most 65535.
std::optional<std::uint16_t> parse_http_status(std::string_view value) noexcept;

}  // namespace vantrel::grpc::status
