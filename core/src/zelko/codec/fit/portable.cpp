// The byte reader (Decoder::Portable, and every other decoder's last
// resort): any row, byte by byte with the table of what each byte does
// (BYTE_STEPS), and nibble by nibble where a byte is off the common road.
// It runs on any CPU, and reads every row the word and vector readers leave.

#include <algorithm>
#include <array>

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

// What one byte does to the row, for the bytes whose nibbles are digits,
// field ends and signs only (nearly every byte of a row): first the current
// field takes `head_digits` digits worth `head_value` (times `head_scale`)
// and maybe a sign; then, if `ends` is 1 or 2, the field is stored and so
// is, for 2, an empty one; the field after that starts with the byte's
// remaining digit and sign. A whole byte thus costs one step without jumps
// on the mix of codes it holds; any other byte (a zero fill, a no-op code)
// is read nibble by nibble.
//
// A byte that ends the row (`ends_row`) describes what comes before its
// end-of-row code (nothing when that is the high nibble): the last byte of
// every row is then one step and a store too, not two nibble steps.
// `room` is how many digits the field may hold before the byte for the
// step to apply, -1 for a byte that is never a plain step: one compare
// picks out the bytes off the common road.
struct ByteStep {
  std::uint8_t head_scale = 1;
  std::uint8_t head_value = 0;
  std::uint8_t head_digits = 0;
  bool head_negative = false;
  std::uint8_t ends = 0;
  std::uint8_t tail_value = 0;
  std::uint8_t tail_digits = 0;
  bool tail_negative = false;
  bool by_nibble = false;
  bool ends_row = false;
  std::int8_t room = 0;
  std::uint32_t keep = ~0u;  // all ones while the field goes on, zero when it ends
};

constexpr std::array<ByteStep, 256> BYTE_STEPS = [] {
  std::array<ByteStep, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    ByteStep s;
    for (const unsigned nibble : {byte >> 4, byte & 0x0Fu}) {
      if (s.ends_row) break;  // the nibble after an end of row is never read
      if (nibble <= 9) {
        if (s.ends == 0) {
          s.head_scale = static_cast<std::uint8_t>(s.head_scale * 10);
          s.head_value = static_cast<std::uint8_t>(s.head_value * 10 + nibble);
          ++s.head_digits;
        } else {
          s.tail_value = static_cast<std::uint8_t>(nibble);
          ++s.tail_digits;
        }
      } else if (nibble == NIBBLE_NEGATIVE) {
        (s.ends == 0 ? s.head_negative : s.tail_negative) = true;
      } else if (nibble == NIBBLE_END_FIELD) {
        ++s.ends;  // two in one byte: the second field is empty
      } else if (nibble == NIBBLE_END_ROW) {
        s.ends_row = true;
      } else {
        s.by_nibble = true;
      }
    }
    if (s.ends != 0) s.keep = 0;
    s.room = s.by_nibble || s.ends_row ? std::int8_t{-1}
                                       : static_cast<std::int8_t>(MAX_FIELD_DIGITS - s.head_digits);
    table[byte] = s;
  }
  return table;
}();

// Fields a row is read into before they reach the caller's array.
constexpr std::size_t LOCAL_FIELDS = 32;

}  // namespace

std::size_t FitReader::read_by_bytes(std::span<std::int32_t> values) noexcept {
  const std::size_t len = data_.size();
  // Rows are read into a local array that has a spare entry past its end,
  // so that the byte steps store unconditionally (a field that is not
  // finished yet is stored again when it is) and the caller's entries are
  // written once, at the end. A caller with more entries than that gets
  // them written in place, nibble by nibble.
  const std::size_t n = values.size();
  std::array<std::int32_t, LOCAL_FIELDS + 1> local;
  const bool in_local = n <= LOCAL_FIELDS;
  std::int32_t* const out = in_local ? local.data() : values.data();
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
        if (index < n) out[index] = field.finish();
        ++index;
        field = Field{};
        if (nibble == NIBBLE_END_FIELD_ZERO_FILL) {
          for (; index < 5; ++index) {
            if (index < n) out[index] = 0;
          }
        }
        return false;
      case NIBBLE_END_ROW:
        if (index < n) out[index] = field.finish();
        row_valid_ = !overflow;
        return true;
      case NIBBLE_NEGATIVE:
        field.negative = true;
        return false;
      default:  // 0xA, 0xF
        return false;
    }
  };
  const auto result = [&](std::size_t count) noexcept {
    if (in_local) std::copy_n(local.begin(), std::min(count, n), values.begin());
    return count;
  };

  if (!in_local) {
    for (std::size_t i = pos_; i < len; ++i) {
      const std::uint8_t byte = data_[i];
      // An end of row in the high nibble leaves the low nibble unread.
      if (nibble_step(byte >> 4) || nibble_step(byte & 0x0F)) {
        pos_ = i + 1;
        return index + 1;
      }
    }
    pos_ = len;
    if (field.empty_and_positive()) return index;
    if (index < n) out[index] = field.finish();
    return index + 1;
  }

  // The byte steps keep the field in registers: it goes through `field`
  // (which the nibble steps share by reference) only around a nibble step.
  std::uint32_t magnitude = 0;
  std::int32_t digits = 0;
  std::uint32_t negative = 0;
  std::size_t at = index;
  for (std::size_t i = pos_; i < len; ++i) {
    const std::uint8_t byte = data_[i];
    const ByteStep& s = BYTE_STEPS[byte];
    if (digits > s.room) [[unlikely]] {
      // The row's last byte, when its digits fit: one step, then the field
      // it leaves is the row's last.
      if (s.ends_row && !s.by_nibble && digits + s.head_digits <= static_cast<std::int32_t>(MAX_FIELD_DIGITS)) {
        const std::uint32_t head = magnitude * s.head_scale + s.head_value;
        const std::uint32_t head_negative = negative | static_cast<std::uint32_t>(s.head_negative);
        local[std::min(at, LOCAL_FIELDS)] = static_cast<std::int32_t>((head ^ (0u - head_negative)) + head_negative);
        local[std::min(at + 1, LOCAL_FIELDS)] = 0;  // the empty field of an end before the end of row
        at += s.ends;
        pos_ = i + 1;
        row_valid_ = !overflow;
        return result(at + 1);
      }
      // Near the digit limit the nibbles go one by one, so that the limit
      // falls between them where it must.
      field = Field{magnitude, static_cast<std::size_t>(digits), negative != 0};
      index = at;
      // An end of row in the high nibble leaves the low nibble unread.
      if (nibble_step(byte >> 4) || nibble_step(byte & 0x0F)) {
        pos_ = i + 1;
        return result(index + 1);
      }
      magnitude = field.magnitude;
      digits = static_cast<std::int32_t>(field.digits);
      negative = field.negative;
      at = index;
      continue;
    }
    const std::uint32_t head = magnitude * s.head_scale + s.head_value;
    const std::uint32_t head_negative = negative | static_cast<std::uint32_t>(s.head_negative);
    // Two's complement without a jump: (m ^ -1) + 1 = -m.
    local[std::min(at, LOCAL_FIELDS)] = static_cast<std::int32_t>((head ^ (0u - head_negative)) + head_negative);
    local[std::min(at + 1, LOCAL_FIELDS)] = 0;  // the empty field of a second end
    at += s.ends;
    magnitude = (head & s.keep) | s.tail_value;
    digits = static_cast<std::int32_t>(((static_cast<std::uint32_t>(digits) + s.head_digits) & s.keep) + s.tail_digits);
    negative = (head_negative & s.keep) | static_cast<std::uint32_t>(s.tail_negative);
  }
  field = Field{magnitude, static_cast<std::size_t>(digits), negative != 0};
  index = at;

  // Cut off before the end of the row: return what was read, never valid.
  pos_ = len;
  if (field.empty_and_positive()) return result(index);
  if (index < n) out[index] = field.finish();
  return result(index + 1);
}

}  // namespace vantrel::zelko::codec::fit
