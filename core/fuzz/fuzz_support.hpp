#pragma once
// What several fuzz targets share: a byte source over the input and a UTF-8
// check.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "strave/clock.hpp"
#include "strave/framing.hpp"

namespace vantrel::fuzz {

// A streaming byte source over fuzz input: the bytes come in pieces whose
// sizes a seed picks, with timed-out reads (which move an injected clock)
// and, optionally, interrupted reads mixed in; then end of stream.
class FuzzByteReader final : public strave::framing::ByteReader {
 public:
  FuzzByteReader(std::span<const std::uint8_t> bytes, std::uint8_t seed, strave::clock::ManualClock& clock,
                 bool interrupts = true)
      : bytes_(bytes), seed_(seed | 1u), clock_(clock), interrupts_(interrupts) {}

  std::expected<std::size_t, error::IoError> read_some(std::span<std::uint8_t> buf) override {
    seed_ = static_cast<std::uint8_t>(seed_ * 37u + 11u);
    if (seed_ % 7 == 0) {
      clock_.advance(std::chrono::milliseconds(25));
      return std::unexpected(error::IoError{error::IoErrorKind::TimedOut, "timed out"});
    }
    if (interrupts_ && seed_ % 11 == 0) {
      return std::unexpected(error::IoError{error::IoErrorKind::Interrupted, "interrupted"});
    }
    if (at_ == bytes_.size()) return 0;
    const std::size_t piece = std::min<std::size_t>({buf.size(), bytes_.size() - at_, std::size_t{seed_ % 9u} + 1});
    std::memcpy(buf.data(), bytes_.data() + at_, piece);
    at_ += piece;
    return piece;
  }

  std::size_t consumed() const noexcept { return at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  std::uint8_t seed_;
  strave::clock::ManualClock& clock_;
  bool interrupts_;
};

inline bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

inline bool valid_utf8(std::string_view s) {
  return valid_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace vantrel::fuzz
