#include "grpc/status.hpp"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "grpc/client_error.hpp"
#include "proto/wire_reader.hpp"

namespace vantrel::grpc::status {

std::string Status::to_string() const {
  // The code prints as an unsigned number whatever its sign.
  const auto code_text = static_cast<std::uint32_t>(code);
  if (message.empty()) return fmt::format("grpc-status={}", code_text);
  return fmt::format("grpc-status={}: {}", code_text, message);
}

namespace {

using proto::Key;
using proto::Reader;
using proto::WireError;
using proto::WireErrorCode;
using proto::WireType;

constexpr std::string_view kRetryInfoName = "google.rpc.RetryInfo";

// google.protobuf.Any: field 1 type_url (string), field 2 value (bytes).
struct Any {
  std::span<const std::uint8_t> type_url;
  std::span<const std::uint8_t> value;
};

// Every decoder below reads a nested body from the whole source up to its
// limit, as the shared reader expects, and spends one level of the recursion
// budget per nesting level; a repeated singular field merges into the earlier
// one (last scalar wins), as protobuf parsers do.


bool read_any(Reader& r, const std::uint8_t* limit, std::uint32_t depth, Any& out, WireError& err) noexcept {
  while (r.before(limit)) {
    Key key;
    if (!r.key(key, err)) return false;
    if (key.field == 1) {
      if (!proto::read_string(r, key.type, out.type_url, err)) return false;
    } else if (key.field == 2) {
      if (!Reader::expect(key.type, WireType::LengthDelimited, err) || !r.length_delimited(out.value, err)) {
        return false;
      }
    } else if (!r.skip(key, depth, err)) {
      return false;
    }
  }
  return r.finish_nested(limit, err);
}

// google.protobuf.Duration: field 1 seconds (int64), field 2 nanos (int32,
// truncated from the varint as protobuf does for int32).
bool read_duration(Reader& r, const std::uint8_t* limit, std::uint32_t depth, std::int64_t& seconds,
                   std::int32_t& nanos, WireError& err) noexcept {
  while (r.before(limit)) {
    Key key;
    if (!r.key(key, err)) return false;
    if (key.field == 1 || key.field == 2) {
      std::uint64_t v = 0;
      if (!Reader::expect(key.type, WireType::Varint, err) || !r.varint(v, err)) return false;
      if (key.field == 1) {
        seconds = static_cast<std::int64_t>(v);
      } else {
        nanos = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
      }
    } else if (!r.skip(key, depth, err)) {
      return false;
    }
  }
  return r.finish_nested(limit, err);
}

bool ends_with_retry_info(std::span<const std::uint8_t> url) noexcept {
  return url.size() >= kRetryInfoName.size() &&
         std::memcmp(url.data() + url.size() - kRetryInfoName.size(), kRetryInfoName.data(), kRetryInfoName.size()) ==
             0;
}

// google.rpc.Status: only field 3 (repeated Any) is declared; code, message
// and anything else are skipped unread. The whole message must decode before
// the first RetryInfo entry counts.
bool first_retry_info(std::span<const std::uint8_t> details, std::optional<Any>& match, WireError& err) noexcept {
  constexpr std::uint32_t depth = proto::DEFAULT_RECURSION_LIMIT;
  Reader r(details);
  while (!r.at_end()) {
    Key key;
    if (!r.key(key, err)) return false;
    if (key.field == 3) {
      const std::uint8_t* limit = nullptr;
      if (!Reader::expect(key.type, WireType::LengthDelimited, err) || !r.begin_nested(limit, err)) return false;
      Any any;
      if (!read_any(r, limit, depth - 1, any, err)) return false;
      if (!match && ends_with_retry_info(any.type_url)) match = any;
    } else if (!r.skip(key, depth, err)) {
      return false;
    }
  }
  return true;
}

// google.rpc.RetryInfo, decoded on its own from the Any's value: field 1
// retry_delay (Duration).
bool retry_delay(std::span<const std::uint8_t> value, std::optional<std::pair<std::int64_t, std::int32_t>>& delay,
                 WireError& err) noexcept {
  constexpr std::uint32_t depth = proto::DEFAULT_RECURSION_LIMIT;
  Reader r(value);
  while (!r.at_end()) {
    Key key;
    if (!r.key(key, err)) return false;
    if (key.field == 1) {
      const std::uint8_t* limit = nullptr;
      if (!Reader::expect(key.type, WireType::LengthDelimited, err) || !r.begin_nested(limit, err)) return false;
      auto [seconds, nanos] = delay.value_or(std::pair<std::int64_t, std::int32_t>{0, 0});
      if (!read_duration(r, limit, depth - 1, seconds, nanos, err)) return false;
      delay.emplace(seconds, nanos);
    } else if (!r.skip(key, depth, err)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<util::Duration> retry_hint_from_details(std::span<const std::uint8_t> details) noexcept {
  if (details.empty()) return std::nullopt;
  WireError err;
  std::optional<Any> match;
  if (!first_retry_info(details, match, err) || !match) return std::nullopt;
  std::optional<std::pair<std::int64_t, std::int32_t>> delay;
  if (!retry_delay(match->value, delay, err) || !delay) return std::nullopt;
  const auto [seconds, nanos] = *delay;
  if (seconds < 0 || nanos < 0 || nanos > 999'999'999) return std::nullopt;
  return util::Duration{static_cast<std::uint64_t>(seconds), static_cast<std::uint32_t>(nanos)};
}

std::optional<std::uint16_t> parse_http_status(std::string_view value) noexcept {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Printable ASCII, with the horizontal tab that header values may carry.
    if (!((u >= 0x20 && u < 0x7f) || u == '\t')) return std::nullopt;
  }
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

Status Status::from_client_status(const channel::ClientStatus& status) {
  Status out;
  out.code = status.code;
  out.message = status.message;
  out.retry_after = retry_hint_from_details(
      {reinterpret_cast<const std::uint8_t*>(status.details.data()), status.details.size()});
  for (const auto& [key, value] : status.metadata) {
    if (key == "http_status_code") {
      out.http_status = parse_http_status(value);
      break;
    }
  }
  return out;
}

}  // namespace vantrel::grpc::status
