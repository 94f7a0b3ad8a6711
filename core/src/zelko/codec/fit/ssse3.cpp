// The short-row reader (Decoder::Ssse3): rows of at most 16 bytes whose
// fields hold at most 8 digits and number at most 16, with byte shuffles:
// each field's digits are moved into an 8-byte lane of their own,
// right-aligned, and four fields at a time are turned into their values by
// multiply-adds, so that a field costs a few scalar steps to find its
// bounds and nothing per digit. Any other row is the word reader's.
// Built for SSSE3 by the attribute on its functions where the build's
// target lacks it (readers.hpp says why not by flags).

#include "zelko/codec/fit/readers.hpp"

#if VANTREL_FIT_WORDS
#include <immintrin.h>

#include <algorithm>

namespace vantrel::zelko::codec::fit::detail {

#if defined(__SSSE3__)
#define VANTREL_FIT_TARGET_SSSE3
#else
#define VANTREL_FIT_TARGET_SSSE3 [[gnu::target("ssse3")]]
#endif

namespace {

// The digits of fields `field` and `field + 1` (see read_short_row), each
// as its two groups of four, most significant first, in 32-bit lanes.
VANTREL_FIT_TARGET_SSSE3 [[gnu::always_inline]] inline __m128i digits_of_pair(
    unsigned field, __m128i stop_bytes, __m128i first_bytes, __m128i nibbles_0, __m128i nibbles_1) noexcept {
  // Lane b of a field's 8 takes nibble stop - 8 + b: the last digit lands
  // in lane 7, and lanes before the field's first digit read 0.
  const __m128i lane_offset = _mm_setr_epi8(-8, -7, -6, -5, -4, -3, -2, -1, -8, -7, -6, -5, -4, -3, -2, -1);
  const __m128i pick = _mm_add_epi8(_mm_set1_epi8(static_cast<char>(field)),
                                    _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
  const __m128i index = _mm_add_epi8(_mm_shuffle_epi8(stop_bytes, pick), lane_offset);
  const __m128i outside = _mm_cmpgt_epi8(_mm_shuffle_epi8(first_bytes, pick), index);
  // A shuffle index with its top bit set reads 0: each half of the nibbles
  // answers for its own indexes, and neither for the lanes outside the
  // field.
  const __m128i from_0 = _mm_or_si128(_mm_or_si128(index, outside), _mm_cmpgt_epi8(index, _mm_set1_epi8(15)));
  const __m128i from_1 = _mm_or_si128(_mm_sub_epi8(index, _mm_set1_epi8(16)), outside);
  const __m128i digits = _mm_or_si128(_mm_shuffle_epi8(nibbles_0, from_0), _mm_shuffle_epi8(nibbles_1, from_1));
  // Pairs, then groups of four digits.
  const __m128i pairs = _mm_maddubs_epi16(digits, _mm_set1_epi16(0x010A));
  return _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));
}

}  // namespace

VANTREL_FIT_TARGET_SSSE3 WordRow read_short_row(const std::uint8_t* window, std::size_t left,
                                                std::span<std::int32_t> values) noexcept {
  constexpr unsigned MAX_FIELDS = 16;
  constexpr unsigned MAX_DIGITS = 8;
  // The row's first 32 nibbles, one per byte, in reading order, and their
  // classes as bit masks.
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window));
  const __m128i low_bits = _mm_set1_epi8(0x0F);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_bits);
  const __m128i low = _mm_and_si128(bytes, low_bits);
  const __m128i nibbles_0 = _mm_unpacklo_epi8(high, low);
  const __m128i nibbles_1 = _mm_unpackhi_epi8(high, low);
  const auto mask_of = [](__m128i first_half, __m128i second_half) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(first_half)) |
           (static_cast<std::uint32_t>(_mm_movemask_epi8(second_half)) << 16);
  };
  const std::uint32_t in_data = left >= 16 ? ~0u : (1u << (2 * left)) - 1;
  const std::uint32_t row_ends = in_data & mask_of(_mm_cmpeq_epi8(nibbles_0, _mm_set1_epi8(NIBBLE_END_ROW)),
                                                   _mm_cmpeq_epi8(nibbles_1, _mm_set1_epi8(NIBBLE_END_ROW)));
  if (row_ends == 0) return {0, 0};
  const unsigned end = static_cast<unsigned>(__builtin_ctz(row_ends));
  const std::uint32_t before = (1u << end) - 1;
  const __m128i is_sign_0 = _mm_cmpeq_epi8(nibbles_0, _mm_set1_epi8(NIBBLE_NEGATIVE));
  const __m128i is_sign_1 = _mm_cmpeq_epi8(nibbles_1, _mm_set1_epi8(NIBBLE_NEGATIVE));
  const std::uint32_t end_field = mask_of(_mm_cmpeq_epi8(nibbles_0, _mm_set1_epi8(NIBBLE_END_FIELD)),
                                          _mm_cmpeq_epi8(nibbles_1, _mm_set1_epi8(NIBBLE_END_FIELD)));
  const std::uint32_t sign = mask_of(is_sign_0, is_sign_1);
  const std::uint32_t digit = mask_of(_mm_cmplt_epi8(nibbles_0, _mm_set1_epi8(10)),
                                      _mm_cmplt_epi8(nibbles_1, _mm_set1_epi8(10)));
  if (((~(digit | end_field | sign) | (sign & ~((end_field << 1) | 1))) & before) != 0) return {0, 0};

  // Where each field ends, one byte per field: the only scalar step per
  // field. The bytes are gathered in two words, not stored one by one into
  // an array read back as a vector: a wide load of narrow stores just made
  // waits for them to reach the cache.
  // The fields are counted by the same loops, not by a popcount: without
  // the POPCNT instruction in the build's target that is a library call,
  // around which every vector register live here is spilled and reloaded.
  std::uint32_t ends = (end_field & before) | (1u << end);
  std::uint64_t stops_low = 0;
  std::uint64_t stops_high = 0;
  unsigned count = 0;
  for (; ends != 0 && count < 8; ++count) {
    stops_low |= static_cast<std::uint64_t>(__builtin_ctz(ends)) << (8 * count);
    ends &= ends - 1;
  }
  for (; ends != 0 && count < MAX_FIELDS; ++count) {
    stops_high |= static_cast<std::uint64_t>(__builtin_ctz(ends)) << (8 * (count - 8));
    ends &= ends - 1;
  }
  if (ends != 0) return {0, 0};

  const __m128i stop_bytes =
      _mm_set_epi64x(static_cast<long long>(stops_high), static_cast<long long>(stops_low));
  // A field starts after the end of the one before (the first at 0), on
  // its sign if it has one, and its digits follow.
  // (The ends moved up one lane by a shuffle: the byte shift takes an
  // immediate that an unoptimised build cannot see through the inlining.)
  const __m128i previous_stops =
      _mm_shuffle_epi8(stop_bytes, _mm_setr_epi8(-128, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14));
  const __m128i start_bytes = _mm_sub_epi8(
      previous_stops, _mm_setr_epi8(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  const __m128i start_high = _mm_cmpgt_epi8(start_bytes, _mm_set1_epi8(15));
  const __m128i negative = _mm_or_si128(_mm_shuffle_epi8(is_sign_0, _mm_or_si128(start_bytes, start_high)),
                                        _mm_shuffle_epi8(is_sign_1, _mm_sub_epi8(start_bytes, _mm_set1_epi8(16))));
  const __m128i first_bytes = _mm_sub_epi8(start_bytes, negative);
  const unsigned in_row = (1u << count) - 1;
  const auto too_long = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpgt_epi8(_mm_sub_epi8(stop_bytes, first_bytes), _mm_set1_epi8(MAX_DIGITS))));
  if ((too_long & in_row) != 0) return {0, 0};

  const std::size_t stored = std::min<std::size_t>(count, values.size());
  for (unsigned field = 0; field < count; field += 4) {
    const __m128i groups = _mm_packs_epi32(digits_of_pair(field, stop_bytes, first_bytes, nibbles_0, nibbles_1),
                                           digits_of_pair(field + 2, stop_bytes, first_bytes, nibbles_0, nibbles_1));
    const __m128i magnitudes = _mm_madd_epi16(groups, _mm_set1_epi32(0x00012710));
    // The four fields' signs spread to their 32-bit lanes by a shuffle (an
    // array of the groups' signs would live in memory).
    const __m128i sign = _mm_shuffle_epi8(
        negative, _mm_add_epi8(_mm_set1_epi8(static_cast<char>(field)),
                               _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3)));
    const __m128i fields = _mm_sub_epi32(_mm_xor_si128(magnitudes, sign), sign);
    // The last group's lanes past the row are stored only as far as the
    // caller's array and the row go, by narrow stores from the register (a
    // copy through memory would be a library call, spilling as above).
    std::int32_t* const at = values.data() + field;
    switch (stored > field ? std::min<std::size_t>(stored - field, 4) : 0) {
      case 4: _mm_storeu_si128(reinterpret_cast<__m128i*>(at), fields); break;
      case 3:
        _mm_storel_epi64(reinterpret_cast<__m128i*>(at), fields);
        at[2] = _mm_cvtsi128_si32(_mm_unpackhi_epi64(fields, fields));
        break;
      case 2: _mm_storel_epi64(reinterpret_cast<__m128i*>(at), fields); break;
      case 1: at[0] = _mm_cvtsi128_si32(fields); break;
      default: break;
    }
  }
  return {count, end / 2 + 1};
}

// libgcc's check covers the operating system's support of each register
// state too, and takes no lock.
bool short_rows_run() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
}

#undef VANTREL_FIT_TARGET_SSSE3

}  // namespace vantrel::zelko::codec::fit::detail
#endif
