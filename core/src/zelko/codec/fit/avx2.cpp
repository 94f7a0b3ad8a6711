// The row-run reader (Decoder::Avx2): every whole row of a 32-byte window
// in one pass, for rows whose fields each hold an optional leading sign, at
// most MAX_FIELD_DIGITS digits and an end of field (a zero fill among them
// too). The window's 64 nibbles are laid out one per byte of two 32-byte
// registers and classified into 64-bit masks once, for all the rows the
// window holds (two or three of the rows every encoder writes): the rows'
// bounds, their fields' bounds, which fields a sign opens and whether any
// nibble is one this reader leaves all come from those masks. The values
// come from the registers, for every nibble at once: the field that would
// end there, of the up to four digits before it (read_runs says how), so
// that a row of such fields costs no step per field; a longer field costs
// one, cut out of the window's big-endian words as the word reader does.
//
// Its own read_rows loop (RowLoops::by_row_runs) goes window to window with
// the position in a register; a row it leaves (a skipped row, a code of no
// meaning, a field past the digit limit, a row longer than the window or cut
// off) goes through read_changes, which also reads a lone row of this
// decoder from a window of its own (read_row_run).
//
// Target AVX2 with BMI1, BMI2 and POPCNT, which every CPU with AVX2 has
// (Haswell, Excavator, every Zen): BMI2 for the variable shifts and bit
// cuts that take no count register, POPCNT named apart as some compilers
// do not count it in AVX2. PDEP and PEXT are left out: on the Zen CPUs
// before Zen 3 each costs up to hundreds of cycles.
//
// On a CPU without them its cases of the unit tests (zelko_fit_test, every
// case on every decoder: `--gtest_filter='*/Avx2'`) are skipped, saying so,
// and the differential fuzz target (fuzz_fit, and its corpus replayed as
// FuzzReplay.fit) leaves it out; `grep -o -w avx2 /proc/cpuinfo` says
// whether this one has it.

#include "zelko/codec/fit/readers.hpp"

#if VANTREL_FIT_WORDS
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "zelko/codec/fit/sse2.hpp"

#define VANTREL_FIT_TARGET_AVX2 [[gnu::target("avx2,bmi,bmi2,popcnt")]]

namespace vantrel::zelko::codec::fit {

namespace detail {

// Named apart from the other readers' helpers, which may share this
// file's unity batch.
namespace {
namespace row_run {

// The window's 64 nibbles, one per byte in reading order: nibbles 0-31 in
// `first`, 32-63 in `second`.
struct WindowNibbles {
  __m256i first;
  __m256i second;
};

VANTREL_FIT_TARGET_AVX2 [[gnu::always_inline]] inline WindowNibbles window_nibbles(const std::uint8_t* window) noexcept {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window));
  const __m256i low_bits = _mm256_set1_epi8(0x0F);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low_bits);
  const __m256i low = _mm256_and_si256(bytes, low_bits);
  // The unpacks work within each 16-byte half: bytes 0-7 and 16-23, then
  // 8-15 and 24-31, put back in order by one swap of halves each.
  const __m256i a = _mm256_unpacklo_epi8(high, low);
  const __m256i b = _mm256_unpackhi_epi8(high, low);
  return {_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31)};
}

// The bits of the first `Halves` (1 or 2) halves of the window's nibbles;
// with one, the second half's steps are left out as their results go
// unused.
template <unsigned Halves>
VANTREL_FIT_TARGET_AVX2 [[gnu::always_inline]] inline std::uint64_t mask_of(__m256i first, __m256i second) noexcept {
  const std::uint64_t low = static_cast<std::uint32_t>(_mm256_movemask_epi8(first));
  if constexpr (Halves == 1) {
    (void)second;
    return low;
  } else {
    return low | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(second))) << 32);
  }
}

template <unsigned Halves>
VANTREL_FIT_TARGET_AVX2 [[gnu::always_inline]] inline std::uint64_t equal_mask(WindowNibbles w,
                                                                              std::uint8_t code) noexcept {
  const __m256i c = _mm256_set1_epi8(static_cast<char>(code));
  return mask_of<Halves>(_mm256_cmpeq_epi8(w.first, c), _mm256_cmpeq_epi8(w.second, c));
}

// The 64 bytes of `w` moved K places on: nibble p of the result is nibble
// p - K of `w` (0 for the first K). Byte i of each 16-byte half comes from
// byte i - K of the same half, or from byte i + 16 - K of the half before
// it (`first_before`, `second_before`): one byte alignment a register. A
// vector shuffle by constants, not the alignment's intrinsic, whose count
// an unoptimised build (the sanitizers') cannot see as the immediate it
// must be once inlined.
using Bytes32 = char __attribute__((vector_size(32)));

template <int K, std::size_t... I>
VANTREL_FIT_TARGET_AVX2 [[gnu::always_inline]] inline __m256i aligned_after(__m256i x, __m256i before,
                                                                            std::index_sequence<I...>) noexcept {
  return reinterpret_cast<__m256i>(__builtin_shufflevector(reinterpret_cast<Bytes32>(before),
                                                           reinterpret_cast<Bytes32>(x),
                                                           (I % 16 >= K ? 32 + I - K : I + 16 - K)...));
}

template <int K>
VANTREL_FIT_TARGET_AVX2 [[gnu::always_inline]] inline WindowNibbles moved(WindowNibbles w, __m256i first_before,
                                                                          __m256i second_before) noexcept {
  return {aligned_after<K>(w.first, first_before, std::make_index_sequence<32>{}),
          aligned_after<K>(w.second, second_before, std::make_index_sequence<32>{})};
}

// The pshufb controls that gather the 16-bit lanes of the set bits of a
// byte of a mask to the front, in order.
alignas(16) constexpr std::array<std::array<std::uint8_t, 16>, 256> GATHER_LANES = [] {
  std::array<std::array<std::uint8_t, 16>, 256> a{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned k = 0;
    for (unsigned b = 0; b < 8; ++b) {
      if ((m >> b) & 1) {
        a[m][k++] = static_cast<std::uint8_t>(2 * b);
        a[m][k++] = static_cast<std::uint8_t>(2 * b + 1);
      }
    }
    for (; k < 16; ++k) a[m][k] = 0x80;
  }
  return a;
}();
// Loaded from k lanes before the middle: the masks of the first k lanes.
alignas(32) constexpr std::array<std::int32_t, 16> FIRST_LANES_OF = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                                    0,  0,  0,  0,  0,  0,  0,  0};

VANTREL_FIT_TARGET_AVX2 [[gnu::always_inline]] inline __m256i first_lanes(unsigned k) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(FIRST_LANES_OF.data() + 8 - k));
}

// The first `k` (up to 16) of the values at `from` to `out`, as 32 bits.
VANTREL_FIT_TARGET_AVX2 [[gnu::always_inline]] inline void store_widened(std::int32_t* out, const std::int16_t* from,
                                                                        unsigned k) noexcept {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
  _mm256_maskstore_epi32(out, first_lanes(std::min(k, 8u)), _mm256_cvtepi16_epi32(_mm256_castsi256_si128(v)));
  if (k > 8) [[unlikely]] {
    _mm256_maskstore_epi32(out + 8, first_lanes(k - 8), _mm256_cvtepi16_epi32(_mm256_extracti128_si256(v, 1)));
  }
}

// A zero fill closes one of a row's first four fields (0 to 3) or moves
// nothing.
constexpr unsigned NO_FILL = 4;

// Fields a row may have to be stored from the gathered values.
constexpr unsigned GATHERED_ROW_FIELDS = 16;
// Gathered values: up to one per nibble, and the room a row's load and a
// byte's store go past the last.
constexpr std::size_t GATHERED = 64 + GATHERED_ROW_FIELDS;

static_assert(sizeof(RowOutcome) == 8 && offsetof(RowOutcome, valid) == 4 && offsetof(RowOutcome, skipped) == 5,
              "a row's outcome is stored as one 64-bit word");

// Whole rows read from a window; none when its first row is one this
// reader leaves to the others.
struct RowRuns {
  std::size_t rows;
  std::size_t bytes;
};

// The row of `window` from nibble `start` to its end of row `end`, whose
// nibbles before that are `inner`, field by field: stores its first `n`
// fields to `out` and returns its number of fields, or 0 for a field past
// the digit limit (after storing those before it).
VANTREL_FIT_TARGET_AVX2 [[gnu::always_inline]] inline std::size_t fields_one_by_one(
    const std::uint8_t* window, std::uint64_t end_field, std::uint64_t zero_fill, std::uint64_t negatives,
    unsigned start, unsigned end, std::uint64_t inner, std::int32_t* out, std::size_t n) noexcept {
  std::int32_t sink;
  std::uint64_t ends = (end_field & inner) | (1ull << end);
  unsigned field_start = start;
  std::size_t index = 0;
  do {
    const auto stop = static_cast<unsigned>(_tzcnt_u64(ends));
    ends = _blsr_u64(ends);
    const auto negative = static_cast<unsigned>(negatives >> field_start) & 1u;
    const unsigned first = field_start + negative;
    const unsigned digits = stop - first;
    // The 16 nibbles from the field's first digit on, the first on top;
    // then its digits alone in the low nibbles (none gives 0).
    const std::uint64_t word = load_big_endian(window + first / 2) << (4 * (first & 1));
    const std::uint64_t packed = (word >> 1) >> ((63 - 4 * digits) & 63);
    std::uint32_t magnitude;
    if (digits <= 8) [[likely]] {
      magnitude = packed_decimal_8(static_cast<std::uint32_t>(packed));
    } else {
      if (digits > MAX_FIELD_DIGITS) return 0;
      magnitude = static_cast<std::uint32_t>(packed_decimal_16(packed));
    }
    const std::uint32_t sign = 0u - negative;
    *(index < n ? out + index : &sink) = static_cast<std::int32_t>((magnitude ^ sign) - sign);
    ++index;
    if (((zero_fill >> stop) & 1) != 0) {
      // The fields up to index 4 read 0.
      for (; index < 5; ++index) *(index < n ? out + index : &sink) = 0;
    }
    field_start = stop + 1;
  } while (ends != 0);
  return index;
}

// Reads up to `most` (at least 1) whole rows from `window` (WINDOW_BYTES
// readable, the first `left` of them the data), row r's fields into the
// `n` entries from values + r * stride and its outcome into outcomes[r],
// and stops before the first row it leaves. A row it leaves may have had
// some of its first fields stored: the reader that reads it then stores
// the same values there.
//
// The rows every encoder writes take no step per field: the value of the
// (up to) four digits before every nibble of the window, signed by the sign
// before them, is computed at once, in 16-bit lanes; those at the ends of
// fields are gathered to the front, eight nibbles at a time, by byte
// shuffles from a table; and a row stores its run of them (in two parts
// about a zero fill), then stores again, whole, a field of more than four
// digits, the one step per field of such a field. A row of more than 16
// fields, or one whose first digits follow an unread digit, goes field by
// field.
template <unsigned Halves>
VANTREL_FIT_TARGET_AVX2 [[gnu::always_inline]] inline RowRuns read_runs(const std::uint8_t* window,
                                                                       std::size_t left, std::int32_t* values,
                                                                       std::size_t n, std::size_t stride,
                                                                       RowOutcome* outcomes,
                                                                       std::size_t most) noexcept {
  constexpr std::uint64_t HIGH_NIBBLES = 0x5555555555555555ull;  // bit 2i: byte i's high nibble
  const WindowNibbles w = window_nibbles(window);
  const std::uint64_t zero_fill = equal_mask<Halves>(w, NIBBLE_END_FIELD_ZERO_FILL);
  const std::uint64_t end_field = equal_mask<Halves>(w, NIBBLE_END_FIELD) | zero_fill;
  const std::uint64_t negatives = equal_mask<Halves>(w, NIBBLE_NEGATIVE);
  const __m256i ten = _mm256_set1_epi8(10);
  const std::uint64_t digit =
      mask_of<Halves>(_mm256_cmpgt_epi8(ten, w.first), _mm256_cmpgt_epi8(ten, w.second));
  const std::uint64_t in_data = _bzhi_u64(~0ull, static_cast<unsigned>(2 * std::min<std::size_t>(left, 16 * Halves)));
  const std::uint64_t end_codes = equal_mask<Halves>(w, NIBBLE_END_ROW) & in_data;
  // The nibble after an end of row in a high half is never read.
  const std::uint64_t unread = (end_codes & HIGH_NIBBLES) << 1;
  std::uint64_t row_ends = end_codes & ~unread;
  // Each row after the first starts at the byte after its predecessor's end.
  const std::uint64_t row_starts = ((row_ends | unread) << 1) | 1;
  // Every field's end in the window, in order: their values are gathered.
  const std::uint64_t field_ends = (end_field & ~unread & in_data) | row_ends;
  // Anything but a digit, an end of field or a leading sign inside a row,
  // and a zero fill that opens one (which may be a skipped row's marker).
  const std::uint64_t starts = (field_ends << 1) | row_starts;
  const std::uint64_t odd = ~(digit | end_field | negatives | end_codes | unread) | (negatives & ~starts) |
                            (zero_fill & row_starts);
  // The ends of the fields a sign opens: the carry of each sign runs
  // through the nibbles that end no field up to the next that does.
  const std::uint64_t signed_ends = (~field_ends + (negatives & ~unread)) & field_ends;
  // The rows whose fields do not all come from the gathered values as
  // they are: a zero fill among them moves fields, a digit with four more
  // before it is a field of more than four digits, and a row that starts
  // after an unread digit or sign would have its first field's digits run
  // back into it.
  const std::uint64_t two = digit & (digit << 1);
  const std::uint64_t long_fields = two & (two << 2) & (digit << 4);
  const std::uint64_t special = zero_fill | long_fields | ((unread & (digit | negatives)) << 1);

  // Each nibble's four digits before it, nearest first, the farther ones 0
  // past the first that is not a digit, as the value of the field that the
  // nibble would end, signed.
  const __m256i first_before = _mm256_permute2x128_si256(w.first, w.first, 0x08);
  const __m256i second_before = _mm256_permute2x128_si256(w.first, w.second, 0x21);
  const WindowNibbles n1 = moved<1>(w, first_before, second_before);
  const WindowNibbles n2 = moved<2>(w, first_before, second_before);
  const WindowNibbles n3 = moved<3>(w, first_before, second_before);
  const WindowNibbles n4 = moved<4>(w, first_before, second_before);
  const __m256i times_ten = _mm256_set1_epi16(10);
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i hundred = _mm256_set1_epi8(100);
  // A byte per bit of a 32-bit half of a mask: 0xFF where it is set.
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3,
                                          3, 3, 3, 3, 3, 3);
  const __m256i bit_of_byte = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  // By halves of the window: the values, in 16-bit lanes, of nibbles 0-7
  // and 16-23 of the half (`low`) and 8-15 and 24-31 (`high`).
  __m256i low[2];
  __m256i high[2];
  {
    const __m256i d1[2] = {n1.first, n1.second};
    const __m256i d2[2] = {n2.first, n2.second};
    const __m256i d3[2] = {n3.first, n3.second};
    const __m256i d4[2] = {n4.first, n4.second};
#pragma GCC unroll 2
    for (unsigned h = 0; h < Halves; ++h) {
      const __m256i m1 = _mm256_cmpgt_epi8(ten, d1[h]);
      const __m256i m2 = _mm256_and_si256(m1, _mm256_cmpgt_epi8(ten, d2[h]));
      const __m256i m3 = _mm256_and_si256(m2, _mm256_cmpgt_epi8(ten, d3[h]));
      const __m256i m4 = _mm256_and_si256(m3, _mm256_cmpgt_epi8(ten, d4[h]));
      // Bytes of up to 99: the nearer two digits and the farther two.
      const __m256i near = _mm256_add_epi8(_mm256_and_si256(d1[h], m1),
                                           _mm256_mullo_epi16(_mm256_and_si256(d2[h], m2), times_ten));
      const __m256i far = _mm256_add_epi8(_mm256_and_si256(d3[h], m3),
                                          _mm256_mullo_epi16(_mm256_and_si256(d4[h], m4), times_ten));
      // The weights of the two, 1 and 100, negated at the ends of the
      // fields a sign opens.
      const __m256i bits = _mm256_shuffle_epi8(
          _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(signed_ends >> (32 * h)))), spread);
      const __m256i sign = _mm256_or_si256(
          _mm256_cmpeq_epi8(_mm256_and_si256(bits, bit_of_byte), bit_of_byte), one);  // -1 or 1 a byte
      const __m256i far_weight = _mm256_sign_epi8(hundred, sign);
      low[h] = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(near, far), _mm256_unpacklo_epi8(sign, far_weight));
      high[h] = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(near, far), _mm256_unpackhi_epi8(sign, far_weight));
    }
  }
  // The values at the ends of fields, gathered in order: eight nibbles at
  // a time, each eight stored where the last left off.
  alignas(32) std::int16_t gathered[GATHERED];
  {
    const __m128i eights[8] = {_mm256_castsi256_si128(low[0]),  _mm256_castsi256_si128(high[0]),
                               _mm256_extracti128_si256(low[0], 1), _mm256_extracti128_si256(high[0], 1),
                               _mm256_castsi256_si128(low[1]),  _mm256_castsi256_si128(high[1]),
                               _mm256_extracti128_si256(low[1], 1), _mm256_extracti128_si256(high[1], 1)};
    unsigned at = 0;
#pragma GCC unroll 8
    for (unsigned j = 0; j < 4 * Halves; ++j) {
      const auto byte = static_cast<std::uint8_t>(field_ends >> (8 * j));
      const __m128i control = _mm_load_si128(reinterpret_cast<const __m128i*>(GATHER_LANES[byte].data()));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(gathered + at), _mm_shuffle_epi8(eights[j], control));
      at += static_cast<unsigned>(_mm_popcnt_u32(byte));
    }
  }

  unsigned start = 0;        // nibble
  unsigned first_field = 0;  // of the row, among the gathered
  std::size_t rows = 0;
  while (row_ends != 0 && rows < most) {
    const auto end = static_cast<unsigned>(_tzcnt_u64(row_ends));
    row_ends = _blsr_u64(row_ends);
    // The row's nibbles, its end of row among them.
    const std::uint64_t span = _bzhi_u64(~0ull, end + 1) & ~_bzhi_u64(~0ull, start);
    if ((odd & span) != 0) [[unlikely]] break;
    std::int32_t* const out = values + rows * stride;
    const auto count = static_cast<unsigned>(_mm_popcnt_u64(field_ends & span));
    std::size_t fields = count;
    if ((special & span) == 0 && count <= GATHERED_ROW_FIELDS) [[likely]] {
      store_widened(out, gathered + first_field, static_cast<unsigned>(std::min<std::size_t>(count, n)));
    } else if (count <= GATHERED_ROW_FIELDS && ((unread & (digit | negatives)) << 1 & span) == 0) {
      const std::int16_t* const row = gathered + first_field;
      // The field the row's first zero fill closes, when it is one of its
      // first four: the fields after it move up to index 5.
      unsigned filled = NO_FILL;
      const std::uint64_t fills = zero_fill & span;
      if (fills != 0) {
        filled = std::min(NO_FILL, static_cast<unsigned>(_mm_popcnt_u64(
                                       field_ends & span & _bzhi_u64(~0ull, static_cast<unsigned>(_tzcnt_u64(fills))))));
      }
      if (filled == NO_FILL) {
        store_widened(out, row, static_cast<unsigned>(std::min<std::size_t>(count, n)));
      } else {
        // Fields 0 to `filled`, zeros up to index 4, then the rest.
        const __m256i head = _mm256_and_si256(
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row))), first_lanes(filled + 1));
        _mm256_maskstore_epi32(out, first_lanes(static_cast<unsigned>(std::min<std::size_t>(NO_FILL + 1, n))), head);
        if (n > NO_FILL + 1) {
          store_widened(out + NO_FILL + 1, row + filled + 1,
                        static_cast<unsigned>(std::min<std::size_t>(count - filled - 1, n - NO_FILL - 1)));
        }
        fields = count + NO_FILL - filled;
      }
      // A field of more than four digits: its value again, whole.
      std::uint64_t longs = long_fields & span;
      bool refused = false;
      while (longs != 0) {
        const auto stop = static_cast<unsigned>(
            _tzcnt_u64(field_ends & ~_bzhi_u64(~0ull, static_cast<unsigned>(_tzcnt_u64(longs)))));
        const std::uint64_t before = field_ends & span & _bzhi_u64(~0ull, stop);
        const unsigned field_start = before != 0 ? 64 - static_cast<unsigned>(__builtin_clzll(before)) : start;
        const auto negative = static_cast<unsigned>(negatives >> field_start) & 1u;
        const unsigned first = field_start + negative;
        const unsigned digits = stop - first;
        if (digits > MAX_FIELD_DIGITS) {
          refused = true;
          break;
        }
        const std::uint64_t word = load_big_endian(window + first / 2) << (4 * (first & 1));
        const auto magnitude = static_cast<std::uint32_t>(packed_decimal_16((word >> 1) >> ((63 - 4 * digits) & 63)));
        const std::uint32_t sign = 0u - negative;
        const auto field = static_cast<unsigned>(_mm_popcnt_u64(before));
        const unsigned index = field > filled ? field + NO_FILL - filled : field;
        if (index < n) out[index] = static_cast<std::int32_t>((magnitude ^ sign) - sign);
        longs &= ~_bzhi_u64(~0ull, stop);
      }
      if (refused) break;
    } else {
      fields = fields_one_by_one(window, end_field, zero_fill, negatives, start, end, span & ~(1ull << end), out, n);
      if (fields == 0) [[unlikely]] break;
    }
    // {fields, valid, not skipped}, as the outcome's bytes, in one store.
    const std::uint64_t outcome = fields | 1ull << 32;
    std::memcpy(static_cast<void*>(outcomes + rows), &outcome, sizeof outcome);
    ++rows;
    first_field += count;
    // The next row starts at the byte after the end of row's.
    start = (end | 1) + 1;
  }
  return {rows, start / 2};
}

}  // namespace row_run
}  // namespace

VANTREL_FIT_TARGET_AVX2 WordRow read_row_run(const std::uint8_t* window, std::size_t left,
                                             std::span<std::int32_t> values) noexcept {
  // Most rows end in their first 16 bytes: the second half of the window
  // is looked at only for the others (or for one the first half refuses).
  RowOutcome outcome;
  row_run::RowRuns got = row_run::read_runs<1>(window, left, values.data(), values.size(), 0, &outcome, 1);
  if (got.rows == 0) [[unlikely]] {
    got = row_run::read_runs<2>(window, left, values.data(), values.size(), 0, &outcome, 1);
    if (got.rows == 0) return {0, 0};
  }
  return {outcome.count, got.bytes};
}

// Every extension the reader's target names; libgcc's check covers the
// operating system's support of the 256-bit register state too (XCR0), and
// takes no lock.
bool row_runs_run() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("popcnt");
}

}  // namespace detail

// Built for the reader's target, so that its rows are inlined into it and
// the position stays in a register from window to window.
VANTREL_FIT_TARGET_AVX2 std::size_t RowLoops::by_row_runs(FitReader& reader, std::span<std::int32_t> values,
                                                          std::size_t stride, std::span<RowOutcome> outcomes,
                                                          std::size_t rows) noexcept {
  const std::uint8_t* const data = reader.data_.data();
  const std::size_t len = reader.data_.size();
  // A window is read in place while it lies within what may be loaded;
  // the last rows go through read_changes and its copy.
  const std::size_t loadable = len + reader.readable_after_;
  const std::size_t windows_end = std::min(len, loadable >= WINDOW_BYTES ? loadable - WINDOW_BYTES + 1 : 0);
  std::size_t pos = reader.pos_;
  std::size_t i = 0;
  while (i < rows && pos < len) {
    while (i < rows && pos < windows_end && data[pos] != SKIP_MARKER) {
      const detail::row_run::RowRuns got = detail::row_run::read_runs<2>(data + pos, len - pos, values.data() + i * stride, stride,
                                                    stride, outcomes.data() + i, rows - i);
      if (got.rows == 0) [[unlikely]] break;
      pos += got.bytes;
      i += got.rows;
    }
    if (i == rows || pos >= len) break;
    // One row the other readers' way.
    reader.pos_ = pos;
    const std::size_t count = reader.read_changes(values.subspan(i * stride, stride));
    outcomes[i] = {static_cast<std::uint32_t>(count), reader.row_valid_, reader.row_skipped_};
    pos = reader.pos_;
    ++i;
  }
  reader.pos_ = pos;
  if (i > 0) {
    reader.row_valid_ = outcomes[i - 1].valid;
    reader.row_skipped_ = outcomes[i - 1].skipped;
  }
  return i;
}

}  // namespace vantrel::zelko::codec::fit

#undef VANTREL_FIT_TARGET_AVX2
#endif
