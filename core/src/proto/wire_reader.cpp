#include "proto/wire_reader.hpp"

#include <fmt/format.h>

namespace vantrel::proto {

std::string_view wire_type_name(WireType type) noexcept {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "Varint";
}

std::string WireError::description() const {
  switch (code) {
    case WireErrorCode::InvalidVarint: return "invalid varint";
    case WireErrorCode::BufferUnderflow: return "buffer underflow";
    case WireErrorCode::InvalidKeyValue: return fmt::format("invalid key value: {}", value);
    case WireErrorCode::InvalidWireTypeValue: return fmt::format("invalid wire type value: {}", value);
    case WireErrorCode::InvalidTagValue: return "invalid tag value: 0";
    case WireErrorCode::WireTypeMismatch:
      return fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual), wire_type_name(expected));
    case WireErrorCode::UnexpectedEndGroup: return "unexpected end group tag";
    case WireErrorCode::DelimitedLengthExceeded: return "delimited length exceeded";
    case WireErrorCode::InvalidUtf8: return "invalid string value: data is not UTF-8 encoded";
    case WireErrorCode::RecursionLimit: return "recursion limit reached";
  }
  return "invalid varint";
}

std::string DecodeFailure::to_string() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& e : path_) {
    out.append(e.message);
    out.push_back('.');
    out.append(e.field);
    out.append(": ");
  }
  out.append(description_);
  return out;
}

bool Reader::varint_slow(std::uint64_t& out, WireError& err) noexcept {
  std::uint64_t v = 0;
  const std::uint8_t* p = p_;
  for (unsigned i = 0; i < 10; ++i) {
    if (p >= end_) break;
    const std::uint8_t b = *p++;
    if (i == 9 && b > 1) break;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      out = v;
      p_ = p;
      return true;
    }
  }
  err = {WireErrorCode::InvalidVarint, {}, {}, 0};
  return false;
}

bool Reader::skip(Key key, std::uint32_t depth, WireError& err) noexcept {
  if (depth == 0) {
    err = {WireErrorCode::RecursionLimit, {}, {}, 0};
    return false;
  }
  std::uint64_t len = 0;
  switch (key.type) {
    case WireType::Varint: {
      std::uint64_t ignored;
      if (!varint(ignored, err)) return false;
      break;
    }
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::LengthDelimited:
      if (!varint(len, err)) return false;
      break;
    case WireType::StartGroup:
      for (;;) {
        Key inner;
        if (!this->key(inner, err)) return false;
        if (inner.type == WireType::EndGroup) {
          if (inner.field != key.field) {
            err = {WireErrorCode::UnexpectedEndGroup, {}, {}, 0};
            return false;
          }
          break;
        }
        if (!skip(inner, depth - 1, err)) return false;
      }
      break;
    case WireType::EndGroup:
      err = {WireErrorCode::UnexpectedEndGroup, {}, {}, 0};
      return false;
  }
  if (len > remaining()) {
    err = {WireErrorCode::BufferUnderflow, {}, {}, 0};
    return false;
  }
  p_ += len;
  return true;
}

bool is_valid_utf8(const std::uint8_t* s, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs are the common case: eight bytes per step.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

bool read_string(Reader& r, WireType type, std::span<const std::uint8_t>& out, WireError& err) noexcept {
  if (!Reader::expect(type, WireType::LengthDelimited, err) || !r.length_delimited(out, err)) return false;
  if (!is_valid_utf8(out.data(), out.size())) {
    err = {WireErrorCode::InvalidUtf8, {}, {}, 0};
    return false;
  }
  return true;
}

}  // namespace vantrel::proto
