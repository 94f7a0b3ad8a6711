#include "zelko/codec/fit.hpp"

namespace vantrel::zelko::codec::fit {

namespace {

// The field being read. The digit buffer is kept as its running value and
// its length: folding each digit in as it arrives gives the same value as
// folding the buffered digits at the end, without a second pass.
struct Field {
  std::uint32_t magnitude = 0;  // wraps mod 2^32 like the 32-bit fold of the digits
  std::size_t digits = 0;
  bool negative = false;

  // Two's-complement value, computed unsigned so that wrapping is defined.
  std::int32_t finish() const noexcept {
    const std::uint32_t v = negative ? 0u - magnitude : magnitude;
    return static_cast<std::int32_t>(v);
  }
  bool empty_and_positive() const noexcept { return digits == 0 && !negative; }
};

}  // namespace

std::size_t FitReader::read_changes(std::span<std::int32_t> values) noexcept {
  row_skipped_ = false;
  row_valid_ = false;
  const std::size_t len = data_.size();
  if (pos_ >= len) return 0;

  if (data_[pos_] == SKIP_MARKER) {
    row_skipped_ = true;
    for (std::size_t i = pos_ + 1; i < len; ++i) {
      const std::uint8_t b = data_[i];
      if ((b >> 4) == NIBBLE_END_ROW || (b & 0x0F) == NIBBLE_END_ROW) {
        pos_ = i + 1;
        row_valid_ = true;
        return 0;
      }
    }
    pos_ = len;
    return 0;
  }

  const std::size_t n = values.size();
  std::size_t index = 0;
  Field field;
  bool overflow = false;

  // Returns true on the end of the row.
  const auto nibble_step = [&](std::uint8_t nibble) noexcept -> bool {
    if (nibble <= 9) [[likely]] {
      if (field.digits < MAX_FIELD_DIGITS) [[likely]] {
        field.magnitude = field.magnitude * 10u + nibble;
        ++field.digits;
      } else {
        overflow = true;
      }
      return false;
    }
    switch (nibble) {
      case NIBBLE_END_FIELD:
      case NIBBLE_END_FIELD_ZERO_FILL:
        if (index < n) values[index] = field.finish();
        ++index;
        field = Field{};
        if (nibble == NIBBLE_END_FIELD_ZERO_FILL) {
          for (; index < 5; ++index) {
            if (index < n) values[index] = 0;
          }
        }
        return false;
      case NIBBLE_END_ROW:
        if (index < n) values[index] = field.finish();
        row_valid_ = !overflow;
        return true;
      case NIBBLE_NEGATIVE:
        field.negative = true;
        return false;
      default:  // 0xA, 0xF
        return false;
    }
  };

  for (std::size_t i = pos_; i < len; ++i) {
    const std::uint8_t byte = data_[i];
    // An end of row in the high nibble leaves the low nibble unread.
    if (nibble_step(byte >> 4) || nibble_step(byte & 0x0F)) {
      pos_ = i + 1;
      return index + 1;
    }
  }

  // Cut off before the end of the row: return what was read, never valid.
  pos_ = len;
  if (field.empty_and_positive()) return index;
  if (index < n) values[index] = field.finish();
  return index + 1;
}

}  // namespace vantrel::zelko::codec::fit
