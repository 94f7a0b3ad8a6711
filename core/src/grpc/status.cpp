#include "grpc/status.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstring>

#include "grpc/client_error.hpp"

namespace vantrel::grpc::status {

std::string Status::to_string() const {
  // The code prints as an unsigned number whatever its sign.
  const auto code_text = static_cast<std::uint32_t>(code);
  if (message.empty()) return fmt::format("grpc-status={}", code_text);
  return fmt::format("grpc-status={}: {}", code_text, message);
}

namespace {

// A minimal protobuf reader for the three small messages of the status
// details. Standard rules: field number 0 and wire types 6 and 7 are errors,
// groups are skipped up to kMaxDepth levels, every length is checked against
// the bytes left before it is used.
constexpr int kMaxDepth = 100;

struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;

  bool done() const noexcept { return p == end; }

  bool varint(std::uint64_t& out) noexcept {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (p == end) return false;
      const std::uint8_t b = *p++;
      if (i == 9 && b > 1) return false;  // more than 64 bits
      out |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  bool key(std::uint32_t& field, std::uint32_t& wire) noexcept {
    std::uint64_t k = 0;
    if (!varint(k)) return false;
    if (k > 0xffffffffu) return false;
    field = static_cast<std::uint32_t>(k >> 3);
    wire = static_cast<std::uint32_t>(k & 7);
    return field != 0;
  }

  bool bytes(std::span<const std::uint8_t>& out) noexcept {
    std::uint64_t len = 0;
    if (!varint(len)) return false;
    if (len > static_cast<std::uint64_t>(end - p)) return false;
    out = {p, static_cast<std::size_t>(len)};
    p += len;
    return true;
  }

  bool skip(std::uint32_t field, std::uint32_t wire, int depth) noexcept {
    switch (wire) {
      case 0: {
        std::uint64_t v;
        return varint(v);
      }
      case 1:
        if (end - p < 8) return false;
        p += 8;
        return true;
      case 2: {
        std::span<const std::uint8_t> b;
        return bytes(b);
      }
      case 3: {
        if (depth + 1 > kMaxDepth) return false;
        for (;;) {
          std::uint32_t f = 0, w = 0;
          if (!key(f, w)) return false;
          if (w == 4) return f == field;
          if (!skip(f, w, depth + 1)) return false;
        }
      }
      case 5:
        if (end - p < 4) return false;
        p += 4;
        return true;
      default:  // 4: an end-group without its start; 6 and 7 do not exist
        return false;
    }
  }
};

Reader reader_of(std::span<const std::uint8_t> b) noexcept { return Reader{b.data(), b.data() + b.size()}; }

bool valid_utf8(std::span<const std::uint8_t> s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // truncated sequence
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

constexpr std::string_view kRetryInfoName = "google.rpc.RetryInfo";

// google.protobuf.Any: field 1 type_url (string), field 2 value (bytes).
struct Any {
  std::span<const std::uint8_t> type_url;
  std::span<const std::uint8_t> value;
};

bool decode_any(std::span<const std::uint8_t> b, Any& out) noexcept {
  Reader r = reader_of(b);
  while (!r.done()) {
    std::uint32_t f = 0, w = 0;
    if (!r.key(f, w)) return false;
    if (f == 1 || f == 2) {
      if (w != 2) return false;
      std::span<const std::uint8_t> v;
      if (!r.bytes(v)) return false;
      if (f == 1) {
        if (!valid_utf8(v)) return false;
        out.type_url = v;
      } else {
        out.value = v;
      }
    } else if (!r.skip(f, w, 0)) {
      return false;
    }
  }
  return true;
}

// google.protobuf.Duration, merged into `seconds`/`nanos`.
bool decode_duration(std::span<const std::uint8_t> b, std::int64_t& seconds, std::int32_t& nanos) noexcept {
  Reader r = reader_of(b);
  while (!r.done()) {
    std::uint32_t f = 0, w = 0;
    if (!r.key(f, w)) return false;
    if (f == 1 || f == 2) {
      if (w != 0) return false;
      std::uint64_t v = 0;
      if (!r.varint(v)) return false;
      if (f == 1) {
        seconds = static_cast<std::int64_t>(v);
      } else {
        nanos = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
      }
    } else if (!r.skip(f, w, 0)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<util::Duration> retry_hint_from_details(std::span<const std::uint8_t> details) noexcept {
  if (details.empty()) return std::nullopt;
  // google.rpc.Status: every field is checked for well-formedness; field 3
  // (repeated Any) is kept in order.
  std::optional<Any> first_match;
  Reader r = reader_of(details);
  while (!r.done()) {
    std::uint32_t f = 0, w = 0;
    if (!r.key(f, w)) return std::nullopt;
    if (f == 3) {
      if (w != 2) return std::nullopt;
      std::span<const std::uint8_t> body;
      if (!r.bytes(body)) return std::nullopt;
      Any any;
      if (!decode_any(body, any)) return std::nullopt;
      if (!first_match && any.type_url.size() >= kRetryInfoName.size() &&
          std::memcmp(any.type_url.data() + any.type_url.size() - kRetryInfoName.size(), kRetryInfoName.data(),
                      kRetryInfoName.size()) == 0) {
        first_match = any;
      }
    } else if (f == 1) {
      if (w != 0) return std::nullopt;
      std::uint64_t v;
      if (!r.varint(v)) return std::nullopt;
    } else if (f == 2) {
      if (w != 2) return std::nullopt;
      std::span<const std::uint8_t> v;
      if (!r.bytes(v) || !valid_utf8(v)) return std::nullopt;
    } else if (!r.skip(f, w, 0)) {
      return std::nullopt;
    }
  }
  if (!first_match) return std::nullopt;

  // google.rpc.RetryInfo: field 1 retry_delay (Duration), merged when repeated.
  bool have_delay = false;
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  Reader ri = reader_of(first_match->value);
  while (!ri.done()) {
    std::uint32_t f = 0, w = 0;
    if (!ri.key(f, w)) return std::nullopt;
    if (f == 1) {
      if (w != 2) return std::nullopt;
      std::span<const std::uint8_t> body;
      if (!ri.bytes(body)) return std::nullopt;
      if (!decode_duration(body, seconds, nanos)) return std::nullopt;
      have_delay = true;
    } else if (!ri.skip(f, w, 0)) {
      return std::nullopt;
    }
  }
  if (!have_delay) return std::nullopt;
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
