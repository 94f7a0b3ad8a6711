#pragma once
// The protobuf writer of the request messages: varints, keys, the per-kind
// field encoders with their proto3 presence rules, and the byte sinks that
// receive the output. Lengths are computed before anything is written, so a
// nested message's length prefix is known when its body is written and the
// output is produced in one forward pass with no temporary buffer.
//
// Field kinds (the C++ member type decides the kind):
//   std::string                  plain string: written only when non-empty
//   std::optional<std::string>   written whenever set, also when empty
//   std::optional<std::int32_t>  written whenever set; sign-extended varint
//   std::optional<double>        written whenever set; 8 little-endian bytes
//   std::optional<bool>          written whenever set; one byte
//   std::vector<std::string>     one field per element, empty ones included
//   std::map<string, string>     one entry message per element, in key order
// Nested messages are handled by the message layer (messages.hpp).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::proto::wire_writer {

enum class WireType : std::uint8_t { Varint = 0, SixtyFourBit = 1, LengthDelimited = 2 };

constexpr std::size_t varint_len(std::uint64_t v) noexcept {
  return v == 0 ? 1 : (static_cast<std::size_t>(std::bit_width(v)) + 6) / 7;
}

constexpr std::uint64_t make_key(std::uint32_t number, WireType type) noexcept {
  return (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(type);
}

constexpr std::size_t key_len(std::uint32_t number) noexcept { return varint_len(make_key(number, WireType::Varint)); }

// Bytes a length-delimited field of `body` payload bytes takes, key included.
constexpr std::size_t delimited_len(std::uint32_t number, std::size_t body) noexcept {
  return key_len(number) + varint_len(body) + body;
}

// Where encoded bytes go. remaining() is how many more bytes the sink accepts;
// encode() (messages.hpp) refuses a message that needs more, so a sink only
// sees whole messages.
template <class B>
concept ByteSink = requires(B& b, const B& cb, std::uint8_t byte, std::span<const std::uint8_t> bytes) {
  { cb.remaining() } -> std::same_as<std::size_t>;
  b.put(byte);
  b.put(bytes);
};

// A growable buffer: it accepts anything up to the largest allocation size,
// so encoding into it never fails (it may only run out of memory).
class GrowableBuffer {
 public:
  static constexpr std::size_t kMaxSize = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());

  std::size_t remaining() const noexcept { return kMaxSize - bytes_.size(); }
  void put(std::uint8_t byte) { bytes_.push_back(byte); }
  void put(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void reserve(std::size_t n) { bytes_.reserve(n); }
  void clear() noexcept { bytes_.clear(); }

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }
  std::vector<std::uint8_t> take() noexcept { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A sink appending to a caller's byte vector (of any allocator), with the
// growable buffer's capacity rule (the transport's request buffer is such a
// vector, with a wiping allocator).
template <class Vector = std::vector<std::uint8_t>>
class BasicVectorSink {
 public:
  explicit BasicVectorSink(Vector& bytes) noexcept : bytes_(bytes) {}

  std::size_t remaining() const noexcept {
    return bytes_.size() < GrowableBuffer::kMaxSize ? GrowableBuffer::kMaxSize - bytes_.size() : 0;
  }
  void put(std::uint8_t byte) { bytes_.push_back(byte); }
  void put(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

 private:
  Vector& bytes_;
};

using VectorSink = BasicVectorSink<>;

// A sink over caller-owned storage of fixed capacity. A write past the end
// (only possible through a raw encoding that skipped the capacity check) is
// dropped and remembered instead of overrunning the storage.
class FixedBuffer {
 public:
  explicit FixedBuffer(std::span<std::uint8_t> storage) noexcept : storage_(storage) {}

  std::size_t remaining() const noexcept { return storage_.size() - used_; }
  void put(std::uint8_t byte) noexcept;
  void put(std::span<const std::uint8_t> bytes) noexcept;

  std::span<const std::uint8_t> written() const noexcept { return storage_.first(used_); }
  std::size_t size() const noexcept { return used_; }
  bool overflowed() const noexcept { return overflowed_; }

 private:
  std::span<std::uint8_t> storage_;
  std::size_t used_ = 0;
  bool overflowed_ = false;
};

// The refusal of encode(): the message needs `required` bytes and the sink
// accepts only `remaining`. Nothing was written.
struct EncodeError {
  std::size_t required = 0;
  std::size_t remaining = 0;

  std::string to_string() const;
  friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

// --- primitives --------------------------------------------------------------

template <ByteSink B>
void put_varint(B& out, std::uint64_t v) {
  std::uint8_t tmp[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    tmp[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  tmp[n++] = static_cast<std::uint8_t>(v);
  out.put(std::span<const std::uint8_t>(tmp, n));
}

template <ByteSink B>
void put_key(B& out, std::uint32_t number, WireType type) {
  put_varint(out, make_key(number, type));
}

template <ByteSink B>
void put_text(B& out, std::string_view text) {
  out.put(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A length-delimited text field written regardless of its length.
template <ByteSink B>
void put_text_field(B& out, std::uint32_t number, std::string_view text) {
  put_key(out, number, WireType::LengthDelimited);
  put_varint(out, text.size());
  put_text(out, text);
}

// int32 values are sign-extended to 64 bits before varint encoding, so a
// negative value always takes ten bytes.
constexpr std::uint64_t int32_wire(std::int32_t v) noexcept {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

// --- field codecs ------------------------------------------------------------
// FieldCodec<T>::len(number, value) is the bytes the field takes (0 when it is
// not written); FieldCodec<T>::write(out, number, value) writes it.

template <class T>
struct FieldCodec;

template <>
struct FieldCodec<std::string> {
  static std::size_t len(std::uint32_t number, const std::string& v) noexcept {
    return v.empty() ? 0 : delimited_len(number, v.size());
  }
  template <ByteSink B>
  static void write(B& out, std::uint32_t number, const std::string& v) {
    if (!v.empty()) put_text_field(out, number, v);
  }
};

template <>
struct FieldCodec<std::optional<std::string>> {
  static std::size_t len(std::uint32_t number, const std::optional<std::string>& v) noexcept {
    return v ? delimited_len(number, v->size()) : 0;
  }
  template <ByteSink B>
  static void write(B& out, std::uint32_t number, const std::optional<std::string>& v) {
    if (v) put_text_field(out, number, *v);
  }
};

template <>
struct FieldCodec<std::optional<std::int32_t>> {
  static std::size_t len(std::uint32_t number, const std::optional<std::int32_t>& v) noexcept {
    return v ? key_len(number) + varint_len(int32_wire(*v)) : 0;
  }
  template <ByteSink B>
  static void write(B& out, std::uint32_t number, const std::optional<std::int32_t>& v) {
    if (!v) return;
    put_key(out, number, WireType::Varint);
    put_varint(out, int32_wire(*v));
  }
};

template <>
struct FieldCodec<std::optional<double>> {
  static std::size_t len(std::uint32_t number, const std::optional<double>& v) noexcept {
    return v ? key_len(number) + 8 : 0;
  }
  template <ByteSink B>
  static void write(B& out, std::uint32_t number, const std::optional<double>& v) {
    if (!v) return;
    put_key(out, number, WireType::SixtyFourBit);
    const auto bits = std::bit_cast<std::uint64_t>(*v);
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    out.put(std::span<const std::uint8_t>(le, 8));
  }
};

template <>
struct FieldCodec<std::optional<bool>> {
  static std::size_t len(std::uint32_t number, const std::optional<bool>& v) noexcept {
    return v ? key_len(number) + 1 : 0;
  }
  template <ByteSink B>
  static void write(B& out, std::uint32_t number, const std::optional<bool>& v) {
    if (!v) return;
    put_key(out, number, WireType::Varint);
    out.put(static_cast<std::uint8_t>(*v ? 1 : 0));
  }
};

template <>
struct FieldCodec<std::vector<std::string>> {
  static std::size_t len(std::uint32_t number, const std::vector<std::string>& v) noexcept {
    std::size_t n = 0;
    for (const auto& s : v) n += delimited_len(number, s.size());
    return n;
  }
  template <ByteSink B>
  static void write(B& out, std::uint32_t number, const std::vector<std::string>& v) {
    for (const auto& s : v) put_text_field(out, number, s);
  }
};

// A map entry is a small message: key as field 1 and value as field 2, each
// left out when empty (both are plain strings).
template <>
struct FieldCodec<std::map<std::string, std::string>> {
  using Map = std::map<std::string, std::string>;
  static std::size_t entry_body_len(const std::string& k, const std::string& v) noexcept {
    return FieldCodec<std::string>::len(1, k) + FieldCodec<std::string>::len(2, v);
  }
  static std::size_t len(std::uint32_t number, const Map& m) noexcept {
    std::size_t n = 0;
    for (const auto& [k, v] : m) n += delimited_len(number, entry_body_len(k, v));
    return n;
  }
  template <ByteSink B>
  static void write(B& out, std::uint32_t number, const Map& m) {
    for (const auto& [k, v] : m) {
      put_key(out, number, WireType::LengthDelimited);
      put_varint(out, entry_body_len(k, v));
      FieldCodec<std::string>::write(out, 1, k);
      FieldCodec<std::string>::write(out, 2, v);
    }
  }
};

}  // namespace vantrel::proto::wire_writer
