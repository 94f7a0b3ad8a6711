#pragma once
// The word reader (Decoder::Sse2, and the fallback of the SSSE3 and AVX-512
// readers): a whole row at once, for the rows every encoder writes (each
// field an optional leading sign, at most MAX_FIELD_DIGITS digits, an end
// of field; an end of row within 32 bytes of the row's start).
// Vector compares classify the window's 64 nibbles into bit masks, one bit
// per nibble; the end of row is the first bit of its mask, the fields lie
// between the bits of the end-of-field mask, and each field's digits are
// cut out of the big-endian words of the window and turned from packed
// decimal into binary by halving steps, with no loop per digit or nibble.
// Any other row (a zero fill, a no-op code, a sign after a digit, a long
// field, a row longer than the window or cut off) is left whole to the byte
// reader, which then rewrites what was stored with the same values.
// SSE2 is x86-64's baseline: nothing here has a target of its own. Inline,
// in a header: read_changes runs it on every row of the Sse2 decoder and on
// the rows the others leave, and keeps it in the same function.

#include "zelko/codec/fit/readers.hpp"

#if VANTREL_FIT_WORDS
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vantrel::zelko::codec::fit::detail {

struct NibbleMasks {
  std::uint64_t digit = 0;
  std::uint64_t end_field = 0;
  std::uint64_t end_row = 0;
  std::uint64_t negative = 0;
};

[[gnu::always_inline]] inline void classify(__m128i nibbles, unsigned shift, NibbleMasks& m) noexcept {
  const auto bits = [&](__m128i is) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(is))) << shift;
  };
  m.digit |= bits(_mm_cmplt_epi8(nibbles, _mm_set1_epi8(10)));
  m.end_field |= bits(_mm_cmpeq_epi8(nibbles, _mm_set1_epi8(NIBBLE_END_FIELD)));
  m.end_row |= bits(_mm_cmpeq_epi8(nibbles, _mm_set1_epi8(NIBBLE_END_ROW)));
  m.negative |= bits(_mm_cmpeq_epi8(nibbles, _mm_set1_epi8(NIBBLE_NEGATIVE)));
}

// The 16 bytes at `p` as their 32 nibbles in reading order, high first.
[[gnu::always_inline]] inline void classify_bytes(const std::uint8_t* p, unsigned shift, NibbleMasks& m) noexcept {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i low_bits = _mm_set1_epi8(0x0F);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_bits);
  const __m128i low = _mm_and_si128(bytes, low_bits);
  classify(_mm_unpacklo_epi8(high, low), shift, m);
  classify(_mm_unpackhi_epi8(high, low), shift + 16, m);
}

[[gnu::always_inline]] inline std::uint64_t load_big_endian(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

// Packed decimal digits (one per nibble, the last in the low nibble) as
// their value: each step joins neighbouring groups, high * 10^k + low, as
// whole - (2^b - 10^k) * high. Up to 8 digits in 32 bits, up to 16 in 64.
[[gnu::always_inline]] inline std::uint32_t packed_decimal_8(std::uint32_t v) noexcept {
  v -= 6 * ((v >> 4) & 0x0F0F0F0Fu);
  v -= 156 * ((v >> 8) & 0x00FF00FFu);
  v -= 55536 * (v >> 16);
  return v;
}

[[gnu::always_inline]] inline std::uint64_t packed_decimal_16(std::uint64_t v) noexcept {
  v -= 6 * ((v >> 4) & 0x0F0F0F0F0F0F0F0Full);
  v -= 156 * ((v >> 8) & 0x00FF00FF00FF00FFull);
  v -= 55536 * ((v >> 16) & 0x0000FFFF0000FFFFull);
  v -= (4294967296ull - 100000000ull) * (v >> 32);
  return v;
}

// The bytes whose nibbles are classified: the longest row read whole.
inline constexpr std::size_t CLASSIFIED_BYTES = 32;
static_assert(WINDOW_BYTES >= CLASSIFIED_BYTES + 8, "a field's word is loaded from within the window");

[[gnu::always_inline]] inline WordRow read_by_words(const std::uint8_t* window, std::size_t left,
                                                    std::span<std::int32_t> values) noexcept {
  // Most rows end in their first 16 bytes: the second half is looked at
  // only for the others.
  NibbleMasks m;
  classify_bytes(window, 0, m);
  std::uint64_t in_data = left >= 16 ? 0xFFFFFFFFull : (1ull << (2 * left)) - 1;
  if ((m.end_row & in_data) == 0) [[unlikely]] {
    if (left <= 16) return {0, 0};
    classify_bytes(window + 16, 32, m);
    in_data = left >= CLASSIFIED_BYTES ? ~0ull : (1ull << (2 * left)) - 1;
  }
  const std::uint64_t row_ends = m.end_row & in_data;
  if (row_ends == 0) return {0, 0};
  const unsigned end = static_cast<unsigned>(__builtin_ctzll(row_ends));
  const std::uint64_t before = (1ull << end) - 1;
  const std::uint64_t starts = (m.end_field << 1) | 1;
  if (((~(m.digit | m.end_field | m.negative) | (m.negative & ~starts)) & before) != 0) return {0, 0};

  const std::size_t n = values.size();
  std::int32_t sink;
  std::uint64_t ends = (m.end_field & before) | (1ull << end);
  unsigned start = 0;
  std::size_t index = 0;
  do {
    const unsigned stop = static_cast<unsigned>(__builtin_ctzll(ends));
    ends &= ends - 1;
    const unsigned negative = static_cast<unsigned>(m.negative >> start) & 1u;
    const unsigned first = start + negative;
    const unsigned digits = stop - first;
    // The 16 nibbles from the field's first digit on, the first on top;
    // then its digits alone in the low nibbles (none gives 0).
    const std::uint64_t word = load_big_endian(window + first / 2) << (4 * (first & 1));
    const std::uint64_t packed = (word >> 1) >> ((63 - 4 * digits) & 63);
    std::uint32_t magnitude;
    if (digits <= 8) [[likely]] {
      magnitude = packed_decimal_8(static_cast<std::uint32_t>(packed));
    } else {
      // A field past the digit limit is the byte reader's, whatever was
      // stored before it.
      if (digits > MAX_FIELD_DIGITS) return {0, 0};
      magnitude = static_cast<std::uint32_t>(packed_decimal_16(packed));
    }
    const std::uint32_t sign = 0u - negative;
    *(index < n ? values.data() + index : &sink) = static_cast<std::int32_t>((magnitude ^ sign) - sign);
    ++index;
    start = stop + 1;
  } while (ends != 0);
  return {index, end / 2 + 1};
}

}  // namespace vantrel::zelko::codec::fit::detail
#endif
