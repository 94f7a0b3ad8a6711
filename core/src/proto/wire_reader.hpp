#pragma once
// Protobuf wire reading primitives: varints, keys, length-delimited fields,
// skipping of undeclared fields (groups included) under a recursion budget,
// UTF-8 checks, and the decode failure with its message/field path.
//
// Guarantees:
// - Nothing reads past the end of the source, nothing allocates from a length
//   read off the wire, and no input aborts.
// - A nested message is read from the whole source with an end limit: its
//   lengths are checked against the whole source ("buffer underflow"), and a
//   message that overruns its limit is reported after its last field
//   ("delimited length exceeded"). The texts are exact; callers rely on them.
// - The hot path builds no text: a WireError is a small trivially copyable
//   value, turned into a DecodeFailure (with its text) only on failure.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::proto {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", ... as the failure texts name them.
std::string_view wire_type_name(WireType type) noexcept;

// Recursion budget at the top of a decode; each nested message level and
// each skipped group level spends one.
inline constexpr std::uint32_t DEFAULT_RECURSION_LIMIT = 100;

enum class WireErrorCode : std::uint8_t {
  InvalidVarint,            // "invalid varint"
  BufferUnderflow,          // "buffer underflow"
  InvalidKeyValue,          // "invalid key value: {value}"
  InvalidWireTypeValue,     // "invalid wire type value: {value}"
  InvalidTagValue,          // "invalid tag value: 0"
  WireTypeMismatch,         // "invalid wire type: {actual} (expected {expected})"
  UnexpectedEndGroup,       // "unexpected end group tag"
  DelimitedLengthExceeded,  // "delimited length exceeded"
  InvalidUtf8,              // "invalid string value: data is not UTF-8 encoded"
  RecursionLimit,           // "recursion limit reached"
};

struct WireError {
  WireErrorCode code = WireErrorCode::InvalidVarint;
  WireType actual = WireType::Varint;
  WireType expected = WireType::Varint;
  std::uint64_t value = 0;

  std::string description() const;
};

// One step of a failure's path: the message and the field being decoded.
// Both are texts fixed in the program.
struct PathElement {
  std::string_view message;
  std::string_view field;

  friend bool operator==(const PathElement&, const PathElement&) = default;
};

// A failed decode: the description and the path, innermost element first.
// Its text is "failed to decode Protobuf message: " followed by each element
// as "{message}.{field}: " and then the description.
class DecodeFailure {
 public:
  DecodeFailure() = default;
  explicit DecodeFailure(const WireError& error) : description_(error.description()) {}
  DecodeFailure(std::string description, std::vector<PathElement> path)
      : description_(std::move(description)), path_(std::move(path)) {}

  // Adds the next outer element, as the failure leaves a field.
  DecodeFailure& push(std::string_view message, std::string_view field) {
    path_.push_back({message, field});
    return *this;
  }

  const std::string& description() const noexcept { return description_; }
  const std::vector<PathElement>& path() const noexcept { return path_; }
  std::string to_string() const;

 private:
  std::string description_;
  std::vector<PathElement> path_;
};

struct Key {
  std::uint32_t field = 0;
  WireType type = WireType::Varint;
};

// A read position in a source buffer. `end` is the end of the whole source;
// nested limits are kept by the callers (see the header comment).
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const std::uint8_t> source) noexcept
      : p_(source.data()), end_(source.data() + source.size()) {}
  Reader(const std::uint8_t* p, const std::uint8_t* end) noexcept : p_(p), end_(end) {}

  const std::uint8_t* position() const noexcept { return p_; }
  const std::uint8_t* end() const noexcept { return end_; }
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }
  bool at_end() const noexcept { return p_ >= end_; }
  // True while the position is before `limit` (a nested message's end).
  bool before(const std::uint8_t* limit) const noexcept { return p_ < limit; }

  // At most ten bytes; a varint that runs past the source or whose tenth
  // byte is above 1 fails with InvalidVarint.
  bool varint(std::uint64_t& out, WireError& err) noexcept {
    if (p_ < end_ && *p_ < 0x80) {
      out = *p_++;
      return true;
    }
    return varint_slow(out, err);
  }

  // Key order of checks: value above 2^32-1, wire type above 5, field 0.
  bool key(Key& out, WireError& err) noexcept {
    std::uint64_t k;
    if (!varint(k, err)) return false;
    if (k > 0xFFFF'FFFFull) {
      err = {WireErrorCode::InvalidKeyValue, {}, {}, k};
      return false;
    }
    const std::uint64_t wt = k & 7u;
    if (wt > 5) {
      err = {WireErrorCode::InvalidWireTypeValue, {}, {}, wt};
      return false;
    }
    const auto field = static_cast<std::uint32_t>(k >> 3);
    if (field == 0) {
      err = {WireErrorCode::InvalidTagValue, {}, {}, 0};
      return false;
    }
    out = {field, static_cast<WireType>(wt)};
    return true;
  }

  static bool expect(WireType actual, WireType expected, WireError& err) noexcept {
    if (actual == expected) return true;
    err = {WireErrorCode::WireTypeMismatch, actual, expected, 0};
    return false;
  }

  // The length prefix and body of a length-delimited field; the body must lie
  // within the whole source.
  bool length_delimited(std::span<const std::uint8_t>& out, WireError& err) noexcept {
    std::uint64_t len;
    if (!varint(len, err)) return false;
    if (len > remaining()) {
      err = {WireErrorCode::BufferUnderflow, {}, {}, 0};
      return false;
    }
    out = {p_, static_cast<std::size_t>(len)};
    p_ += len;
    return true;
  }

  // Reads a nested message's length prefix and returns its end limit; the
  // body is then read field by field up to the limit, and `finish_nested`
  // checks that the last field ended exactly there.
  bool begin_nested(const std::uint8_t*& limit, WireError& err) noexcept {
    std::uint64_t len;
    if (!varint(len, err)) return false;
    if (len > remaining()) {
      err = {WireErrorCode::BufferUnderflow, {}, {}, 0};
      return false;
    }
    limit = p_ + len;
    return true;
  }
  bool finish_nested(const std::uint8_t* limit, WireError& err) const noexcept {
    if (p_ == limit) return true;
    err = {WireErrorCode::DelimitedLengthExceeded, {}, {}, 0};
    return false;
  }

  // Skips the value of an undeclared field by its wire type. `depth` is the
  // recursion budget left at this level; skipping at 0 fails, and each
  // group level spends one more.
  bool skip(Key key, std::uint32_t depth, WireError& err) noexcept;

 private:
  bool varint_slow(std::uint64_t& out, WireError& err) noexcept;

  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(const std::uint8_t* data, std::size_t size) noexcept;

// A string field's bytes into `out`: length-delimited and strict UTF-8.
bool read_string(Reader& r, WireType type, std::span<const std::uint8_t>& out, WireError& err) noexcept;

}  // namespace vantrel::proto
