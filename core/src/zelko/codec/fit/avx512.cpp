// The window reader (Decoder::Avx512): every whole row of a 32-byte window
// at once, for rows of at most 16 fields, each an optional leading sign, at
// most MAX_FIELD_DIGITS digits and an end of field (a zero fill among them).
// The window's 64 nibbles are laid out one per byte of a 64-byte register
// and classified into 64-bit masks; a row ends at the first end-of-row code
// of a byte that holds one, so the row bounds come from the masks alone, and
// so do the fields' bounds: one compress under the mask of field ends (and
// one under that of starts) gives each field's end (and start) as one byte
// of a register, with no step per field. Then the fields' digits are
// permuted into lanes of their own, right-aligned, four to a field (sixteen
// fields a register) and turned into values by multiply-adds: for a single
// row, eight to a field when one of the row has more than four; for many
// rows, the first 32 fields of the window at once (in groups of four digits,
// three groups when one has more than four), each row then taking its fields
// from them by one permute. The classification is shared by the two or three
// rows a window holds.
//
// Only a CPU with every extension of its target runs it (vector_rows_run).
// Any x86-64 build compiles it, under the attributes below, but on a CPU
// without them its cases of the unit tests (zelko_fit_test, every case on
// every decoder: `--gtest_filter='*/Avx512'`) are skipped, and the
// differential fuzz target (fuzz_fit, and its corpus replayed as
// FuzzReplay.fit) leaves it out. Such a machine checks the readers it has:
// the same case tables and the same fuzz target hold each of them to the
// nibble-wise reference (core/tests/support/fit_reference.hpp) as they
// hold this one, so a change here is checked only by running them on a CPU
// that has it (`grep -o avx512vbmi2 /proc/cpuinfo` says whether this one
// does); bench_fit names the decoder of each of its figures.

#include "zelko/codec/fit/readers.hpp"

#if VANTREL_FIT_WORDS
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>

// GCC 12's AVX-512 headers make their "undefined" registers by reading a
// variable before setting it, which its own warnings then report at every
// use inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define VANTREL_FIT_TARGET_AVX512 \
  [[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt,lzcnt")]]

namespace vantrel::zelko::codec::fit {

namespace detail {

namespace {

// Whole rows read from a window: none when its first row is one the
// vector reader leaves to the others.
struct VectorRows {
  std::size_t rows;
  std::size_t bytes;
  // The row after them holds a code the word reader refuses too.
  bool refused;
};

template <unsigned Digits>
constexpr std::array<std::uint8_t, 64> field_of_lane() {
  std::array<std::uint8_t, 64> a{};
  for (unsigned k = 0; k < 64; ++k) a[k] = static_cast<std::uint8_t>(k / Digits);
  return a;
}

// Lane b of a field's `Digits` takes nibble stop - Digits + b: the last
// digit lands in the last lane.
template <unsigned Digits>
constexpr std::array<std::int8_t, 64> digit_of_lane() {
  std::array<std::int8_t, 64> a{};
  for (unsigned k = 0; k < 64; ++k) a[k] = static_cast<std::int8_t>(static_cast<int>(k % Digits) - static_cast<int>(Digits));
  return a;
}

alignas(64) constexpr std::array<std::uint8_t, 64> SPREAD = [] {
  // Each 8-byte lane takes four of the window's bytes (twice).
  std::array<std::uint8_t, 64> a{};
  for (unsigned k = 0; k < 64; ++k) a[k] = static_cast<std::uint8_t>(4 * (k / 8) + k % 4);
  return a;
}();
alignas(64) constexpr std::array<std::uint8_t, 64> CUT = [] {
  // The bit offset, in its lane, of each nibble of those four bytes, high
  // nibble first.
  std::array<std::uint8_t, 64> a{};
  for (unsigned k = 0; k < 64; ++k) a[k] = static_cast<std::uint8_t>(8 * (k % 8 / 2) + (k % 2 == 0 ? 4 : 0));
  return a;
}();
alignas(64) constexpr std::array<std::uint8_t, 64> IOTA = field_of_lane<1>();
alignas(64) constexpr std::array<std::uint8_t, 64> FIELD_OF_LANE_4 = field_of_lane<4>();
alignas(64) constexpr std::array<std::uint8_t, 64> FIELD_OF_LANE_8 = field_of_lane<8>();
alignas(64) constexpr std::array<std::int8_t, 64> DIGIT_OF_LANE_4 = digit_of_lane<4>();
alignas(64) constexpr std::array<std::int8_t, 64> DIGIT_OF_LANE_8 = digit_of_lane<8>();
alignas(64) constexpr std::array<std::int32_t, 16> LANE_32 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// How many digits a field's lanes take: four, eight, or MAX_FIELD_DIGITS
// from two groups of eight.
enum class Lanes : std::uint8_t { Four, Eight, Sixteen };

// The eight digits before the nibble each field's byte of `stops_at` names
// (those before its byte of `firsts_at` read 0), as the 64-bit values of
// the fields' eight lanes.
VANTREL_FIT_TARGET_AVX512 [[gnu::always_inline]] inline __m512i eight_digits(__m512i nibbles, __m512i stops_at,
                                                                            __m512i firsts_at) noexcept {
  const __m512i index = _mm512_add_epi8(stops_at, _mm512_load_si512(DIGIT_OF_LANE_8.data()));
  const __mmask64 inside = _mm512_cmpge_epi8_mask(index, firsts_at);
  const __m512i digits = _mm512_maskz_permutexvar_epi8(inside, index, nibbles);
  const __m512i pairs = _mm512_maddubs_epi16(digits, _mm512_set1_epi16(0x010A));
  const __m512i groups = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00010064));
  return _mm512_add_epi64(_mm512_mul_epu32(groups, _mm512_set1_epi64(10000)), _mm512_srli_epi64(groups, 32));
}

// A zero fill that closes field `after` of a row (below 4) moves the
// fields after it up by `by` = 4 - after, the fields between reading 0.
struct ZeroFill {
  unsigned after = 0;
  unsigned by = 0;
};

// The values of the fields from `field` on (sixteen, or eight but for
// Lanes::Four), their digits picked from `nibbles` between `firsts` and
// `stops`, signed by the bits of `negative`, moved by `fill`; the first
// `stored` go to `out`.
template <Lanes L>
VANTREL_FIT_TARGET_AVX512 [[gnu::always_inline]] inline void store_fields(
    __m512i nibbles, __m512i stops, __m512i firsts, std::uint64_t negative, unsigned field, std::size_t stored,
    std::int32_t* out, ZeroFill fill = {}) noexcept {
  const auto& field_of = L == Lanes::Four ? FIELD_OF_LANE_4 : FIELD_OF_LANE_8;
  const __m512i pick = _mm512_add_epi8(_mm512_load_si512(field_of.data()), _mm512_set1_epi8(static_cast<char>(field)));
  const __m512i stops_at = _mm512_permutexvar_epi8(pick, stops);
  const __m512i firsts_at = _mm512_permutexvar_epi8(pick, firsts);
  if constexpr (L == Lanes::Four) {
    const __m512i index = _mm512_add_epi8(stops_at, _mm512_load_si512(DIGIT_OF_LANE_4.data()));
    // Lanes before the field's first digit read 0.
    const __mmask64 inside = _mm512_cmpge_epi8_mask(index, firsts_at);
    const __m512i digits = _mm512_maskz_permutexvar_epi8(inside, index, nibbles);
    // Pairs, then groups of four.
    const __m512i pairs = _mm512_maddubs_epi16(digits, _mm512_set1_epi16(0x010A));
    const __m512i groups = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00010064));
    const auto minus = static_cast<__mmask16>(negative >> field);
    __m512i fields = _mm512_mask_sub_epi32(groups, minus, _mm512_setzero_si512(), groups);
    if (fill.by != 0) [[unlikely]] {
      const __m512i lanes = _mm512_load_si512(LANE_32.data());
      const auto moved = static_cast<__mmask16>(~_bzhi_u32(0xFFFF, fill.after + 1));
      const auto zeroed = static_cast<__mmask16>(_bzhi_u32(0xFFFF, 5) & moved);
      const __m512i from = _mm512_mask_sub_epi32(lanes, moved, lanes, _mm512_set1_epi32(static_cast<int>(fill.by)));
      fields = _mm512_maskz_permutexvar_epi32(static_cast<__mmask16>(~zeroed), from, fields);
    }
    _mm512_mask_storeu_epi32(out, static_cast<__mmask16>(_bzhi_u32(0xFFFF, static_cast<unsigned>(stored))), fields);
  } else {
    __m512i magnitudes = eight_digits(nibbles, stops_at, firsts_at);
    if constexpr (L == Lanes::Sixteen) {
      // The digits before the last eight, worth 10^8 each step; the sum
      // wraps to 32 bits as the digits' fold does.
      const __m512i high = eight_digits(nibbles, _mm512_sub_epi8(stops_at, _mm512_set1_epi8(8)), firsts_at);
      magnitudes = _mm512_add_epi64(magnitudes, _mm512_mul_epu32(high, _mm512_set1_epi64(100000000)));
    }
    const auto minus = static_cast<__mmask8>(negative >> field);
    const __m512i fields = _mm512_mask_sub_epi64(magnitudes, minus, _mm512_setzero_si512(), magnitudes);
    _mm256_mask_storeu_epi32(out, static_cast<__mmask8>(_bzhi_u32(0xFF, static_cast<unsigned>(stored))),
                             _mm512_cvtepi64_epi32(fields));
  }
}

// The window's 64 nibbles, one per byte in reading order.
VANTREL_FIT_TARGET_AVX512 [[gnu::always_inline]] inline __m512i window_nibbles(const std::uint8_t* window) noexcept {
  const __m512i bytes = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(window)));
  return _mm512_and_si512(_mm512_multishift_epi64_epi8(_mm512_load_si512(CUT.data()),
                                                       _mm512_permutexvar_epi8(_mm512_load_si512(SPREAD.data()), bytes)),
                          _mm512_set1_epi8(0x0F));
}

// The window's fields, one byte of each register per field (0 past them):
// where each ends and where its digits start (after its sign, if it has
// one), and by bits: which are negative, longer than four digits, longer
// than eight, longer than the limit.
struct WindowFields {
  __m512i stops;
  __m512i firsts;
  std::uint64_t negative;
  std::uint64_t over_4;
  std::uint64_t over_8;
  std::uint64_t over_limit;
};

VANTREL_FIT_TARGET_AVX512 [[gnu::always_inline]] inline WindowFields window_fields(std::uint64_t ends,
                                                                                  std::uint64_t starts,
                                                                                  std::uint64_t sign) noexcept {
  const __m512i iota = _mm512_load_si512(IOTA.data());
  const __m512i stops = _mm512_maskz_compress_epi8(ends, iota);
  const __m512i begins = _mm512_maskz_compress_epi8(starts, iota);
  const std::uint64_t negative = _pext_u64(sign, starts);
  const __m512i firsts = _mm512_mask_add_epi8(begins, negative, begins, _mm512_set1_epi8(1));
  const __m512i lengths = _mm512_sub_epi8(stops, firsts);
  return {stops,
          firsts,
          negative,
          _mm512_cmpgt_epu8_mask(lengths, _mm512_set1_epi8(4)),
          _mm512_cmpgt_epu8_mask(lengths, _mm512_set1_epi8(8)),
          _mm512_cmpgt_epu8_mask(lengths, _mm512_set1_epi8(MAX_FIELD_DIGITS))};
}

constexpr unsigned VECTOR_MAX_FIELDS = 16;

// The row of the window's fields `field` to `field + count`, whose bits in
// the field masks are `row_fields`: its first `n` fields stored to `out`.
// False, with nothing stored: a field is past the digit limit (the row is
// invalid), the row has too many fields, or its zero fill lies among
// fields of more than four digits.
VANTREL_FIT_TARGET_AVX512 [[gnu::always_inline]] inline bool store_row(__m512i nibbles, const WindowFields& w,
                                                                      unsigned field, unsigned count,
                                                                      std::uint64_t row_fields, std::size_t n,
                                                                      std::int32_t* out, ZeroFill fill = {}) noexcept {
  if ((w.over_limit & row_fields) != 0 || count + fill.by > VECTOR_MAX_FIELDS) return false;
  // A zero fill is read only among short fields.
  if (fill.by != 0 && (w.over_4 & row_fields) != 0) return false;
  const std::size_t stored = std::min<std::size_t>(count + fill.by, n);
  if (stored == 0) return true;
  if ((w.over_4 & row_fields) == 0) [[likely]] {
    store_fields<Lanes::Four>(nibbles, w.stops, w.firsts, w.negative, field, stored, out, fill);
  } else if ((w.over_8 & row_fields) == 0) {
    store_fields<Lanes::Eight>(nibbles, w.stops, w.firsts, w.negative, field, stored, out);
    if (stored > 8) store_fields<Lanes::Eight>(nibbles, w.stops, w.firsts, w.negative, field + 8, stored - 8, out + 8);
  } else {
    store_fields<Lanes::Sixteen>(nibbles, w.stops, w.firsts, w.negative, field, stored, out);
    if (stored > 8) {
      store_fields<Lanes::Sixteen>(nibbles, w.stops, w.firsts, w.negative, field + 8, stored - 8, out + 8);
    }
  }
  return true;
}

// Rows a window gives at most. Each window's rows are read by one fixed
// sequence of steps, the rows past those it holds doing nothing: a jump on
// how many rows a window holds would go the wrong way at every other
// window.
constexpr unsigned WINDOW_ROWS = 3;
// Fields a window's values are computed for, sixteen to a register.
constexpr unsigned WINDOW_FIELDS = 32;

// The lanes of four of the window's second sixteen fields.
alignas(64) constexpr std::array<std::uint8_t, 64> FIELD_OF_LANE_4_HIGH = [] {
  std::array<std::uint8_t, 64> a = field_of_lane<4>();
  for (auto& f : a) f = static_cast<std::uint8_t>(f + 16);
  return a;
}();
// A row's lane j takes the window's field first + j, read from here at
// `first`.
alignas(64) constexpr std::array<std::int32_t, WINDOW_FIELDS + 16> FIELD_SEQUENCE = [] {
  std::array<std::int32_t, WINDOW_FIELDS + 16> a{};
  for (unsigned k = 0; k < a.size(); ++k) a[k] = static_cast<std::int32_t>(k);
  return a;
}();
// By the field a row's zero fill closes (0..3; 4 for no fill, or one that
// closes field 4 or later, which moves nothing): the offset of each lane's
// field, the fields after the fill moved up to lane 5, and the lanes that
// keep their field (those between read 0).
constexpr unsigned NO_FILL = 4;
static_assert(sizeof(RowOutcome) == 8 && offsetof(RowOutcome, valid) == 4 && offsetof(RowOutcome, skipped) == 5,
              "a row's outcome is stored as one 64-bit word");
alignas(64) constexpr std::array<std::array<std::int32_t, 16>, NO_FILL + 1> FILL_OFFSET = [] {
  std::array<std::array<std::int32_t, 16>, NO_FILL + 1> a{};
  for (unsigned c = 0; c <= NO_FILL; ++c) {
    for (unsigned j = 0; j < 16; ++j) a[c][j] = j > c ? -static_cast<std::int32_t>(NO_FILL - c) : 0;
  }
  return a;
}();
// The masks of the first k lanes.
constexpr std::array<std::uint16_t, 17> FIRST_LANES = [] {
  std::array<std::uint16_t, 17> a{};
  for (unsigned k = 0; k <= 16; ++k) a[k] = static_cast<std::uint16_t>((1u << k) - 1);
  return a;
}();
alignas(64) constexpr std::array<std::array<std::int32_t, 16>, NO_FILL + 1> FILL_KEEP = [] {
  std::array<std::array<std::int32_t, 16>, NO_FILL + 1> a{};
  for (unsigned c = 0; c <= NO_FILL; ++c) {
    for (unsigned j = 0; j < 16; ++j) a[c][j] = j > c && j <= NO_FILL ? 0 : -1;
  }
  return a;
}();

// The rows of many windows, read with constants loaded once per call:
// each is hidden from the compiler as it is loaded, so that it stays in a
// register (or is loaded from the stack) instead of being built again in
// every window from an integer register, on the port the permutes need.
class WindowReader {
 public:
  // For rows of `n` entries.
  VANTREL_FIT_TARGET_AVX512 explicit WindowReader(std::size_t n) noexcept
      : spread_(constant(SPREAD.data())),
        cut_(constant(CUT.data())),
        iota_(constant(IOTA.data())),
        field_of_low_(constant(FIELD_OF_LANE_4.data())),
        field_of_high_(constant(FIELD_OF_LANE_4_HIGH.data())),
        digit_of_lane_(constant(DIGIT_OF_LANE_4.data())),
        low_bits_(splat(0x0F)),
        end_row_(splat(NIBBLE_END_ROW)),
        zero_fill_(splat(NIBBLE_END_FIELD_ZERO_FILL)),
        end_field_(splat(NIBBLE_END_FIELD)),
        negative_(splat(NIBBLE_NEGATIVE)),
        ten_(splat(10)),
        one_(splat(1)),
        four_(splat(4)),
        limit_(splat(MAX_FIELD_DIGITS)),
        pair_weights_(hide(_mm512_set1_epi16(0x010A))),
        group_weights_(hide(_mm512_set1_epi32(0x00010064))) {
    for (unsigned total = 0; total <= VECTOR_MAX_FIELDS; ++total) {
      stored_lanes_[total] = FIRST_LANES[std::min<std::size_t>(total, n)];
    }
  }

  // Reads up to `Rows` whole rows from `window` (WINDOW_BYTES readable, the
  // first `left` of them data), row r's fields into the `n` entries from
  // values + r * stride and its outcome into outcomes[r] (all `Rows` of
  // which exist), and stops before the first row it leaves to the others.
  // The position after the rows comes from the end-of-row codes alone, so
  // that the next window's load waits for nothing else; the rare rows that
  // cut the window short (a code the reader leaves, a field past the digit
  // limit, too many fields) are found by one test of the window and then
  // cut it. Each of the `Rows` rows then takes the same steps, without a
  // jump on how many the window holds: past the last, a row's end reads 64,
  // its fields none, and nothing of it is stored.
  template <unsigned Rows>
  VANTREL_FIT_TARGET_AVX512 [[gnu::always_inline]] inline VectorRows rows(const std::uint8_t* window,
                                                                         std::size_t left, std::int32_t* values,
                                                                         std::size_t stride,
                                                                         RowOutcome* outcomes) const noexcept {
    static_assert(Rows >= 1 && Rows <= 4, "the outcomes are stored from one 256-bit register");
    constexpr std::uint64_t HIGH_NIBBLES = 0x5555555555555555ull;  // bit 2i: byte i's high nibble
    const __m512i bytes_in = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(window)));
    const __m512i nibbles =
        _mm512_and_si512(_mm512_multishift_epi64_epi8(cut_, _mm512_permutexvar_epi8(spread_, bytes_in)), low_bits_);
    const std::uint64_t in_data = left >= 32 ? ~0ull : _bzhi_u64(~0ull, static_cast<unsigned>(2 * left));
    const std::uint64_t end_codes = _mm512_cmpeq_epi8_mask(nibbles, end_row_) & in_data;
    // The nibble after an end of row in a high half is never read.
    const std::uint64_t unread = (end_codes & HIGH_NIBBLES) << 1;
    const std::uint64_t row_ends = end_codes & ~unread;
    // The window's first rows.
    std::uint64_t taken = Rows == 1 ? _blsi_u64(row_ends) : _pdep_u64(_bzhi_u64(~0ull, Rows), row_ends);
    if (taken == 0) return {0, 0, false};
    std::uint64_t whole = _bzhi_u64(~0ull, static_cast<unsigned>(64 - _lzcnt_u64(taken)));
    // Each row after the first starts at the byte after its predecessor's end.
    const std::uint64_t end_bytes = (row_ends & ~HIGH_NIBBLES) | ((row_ends & HIGH_NIBBLES) << 1);
    const std::uint64_t row_starts = ((end_bytes << 1) | 1) & whole;
    const std::uint64_t inner = whole & ~row_ends & ~unread;
    const std::uint64_t zero_fill = _mm512_cmpeq_epi8_mask(nibbles, zero_fill_) & inner;
    const std::uint64_t end_field = (_mm512_cmpeq_epi8_mask(nibbles, end_field_) & inner) | zero_fill;
    const std::uint64_t sign = _mm512_cmpeq_epi8_mask(nibbles, negative_) & inner;
    const std::uint64_t digit = _mm512_cmplt_epu8_mask(nibbles, ten_) & inner;
    const std::uint64_t starts = ((end_field << 1) | row_starts) & whole;
    // Anything but a digit, an end of field or a leading sign inside a row.
    const std::uint64_t odd = (inner & ~(digit | end_field | sign)) | (sign & ~starts);
    std::uint64_t ends = (end_field | row_ends) & whole;
    // Each field's end and the start of its digits, one byte per field.
    const __m512i stops = _mm512_maskz_compress_epi8(ends, iota_);
    const __m512i begins = _mm512_maskz_compress_epi8(starts, iota_);
    const std::uint64_t negative = _pext_u64(sign, starts);
    const __m512i firsts = _mm512_mask_add_epi8(begins, negative, begins, one_);
    const __m512i lengths = _mm512_sub_epi8(stops, firsts);
    const std::uint64_t over_limit = _mm512_cmpgt_epu8_mask(lengths, limit_);
    // The nibbles that end the window's rows before them: those above, a
    // zero fill that opens a row (which may be a skipped row), the end of a
    // field past the digit limit, and the end of the first field past those
    // whose values are computed. Whether there is one is cheaper to learn
    // than where it is.
    const std::uint64_t bad = odd | (zero_fill & row_starts);
    if ((bad | over_limit | (_mm_popcnt_u64(ends) > WINDOW_FIELDS)) != 0) [[unlikely]] {
      const std::uint64_t cut = bad | _pdep_u64(over_limit, ends) | _pdep_u64(~0ull << WINDOW_FIELDS, ends);
      const auto at = static_cast<unsigned>(_tzcnt_u64(cut));
      taken &= _bzhi_u64(~0ull, at);
      if (taken == 0) return {0, 0, ((odd >> at) & 1) != 0};
      // The fields of the rows left out count for no row.
      whole = _bzhi_u64(~0ull, static_cast<unsigned>(64 - _lzcnt_u64(taken)));
      ends &= whole;
    }
    std::size_t bytes = (63 - _lzcnt_u64(taken)) / 2 + 1;
    auto done = static_cast<unsigned>(_mm_popcnt_u64(taken));

    __m512i low_fields;
    __m512i high_fields;
    // A field of more than four digits is a run of five digits: found from
    // the classification alone, the test goes the wrong way (when it does)
    // before the fields' bounds are known, and costs less work thrown away.
    const std::uint64_t two_digits = digit & (digit >> 1);
    if ((two_digits & (two_digits >> 2) & (digit >> 4)) == 0) [[likely]] {
      low_fields = sixteen_values<false>(nibbles, stops, firsts, negative, field_of_low_);
      high_fields = sixteen_values<false>(nibbles, stops, firsts, negative >> 16, field_of_high_);
    } else {
      low_fields = sixteen_values<true>(nibbles, stops, firsts, negative, field_of_low_);
      high_fields = sixteen_values<true>(nibbles, stops, firsts, negative >> 16, field_of_high_);
    }

    // Bit f: the window's field f is closed by a zero fill.
    const std::uint64_t fill_fields = _pext_u64(zero_fill, ends);
    // The outcomes go out by one store of the rows read, from a register:
    // a load of words just stored one by one would wait for them to reach
    // the cache.
    __m256i outcome_words = _mm256_setzero_si256();
    std::uint64_t rest = taken;
    unsigned field = 0;     // the row's first
    std::size_t start = 0;  // byte
    std::int32_t* row_values = values;
#pragma GCC unroll 4
    for (unsigned r = 0; r < Rows; ++r) {
      const auto end = static_cast<unsigned>(_tzcnt_u64(rest));
      rest = _blsr_u64(rest);
      const auto next = static_cast<unsigned>(_mm_popcnt_u64(ends & _bzhi_u64(~0ull, end + 1)));
      const unsigned count = next - field;
      // The field the row's first zero fill closes, 4 for none among the
      // first four (a later one moves nothing: the fields after it start at
      // index 5 at least).
      const auto closed = static_cast<unsigned>(
          _tzcnt_u32(static_cast<unsigned>(_bzhi_u64(fill_fields >> field, count)) | (1u << NO_FILL)));
      const unsigned total = count + NO_FILL - closed;
      if (total > VECTOR_MAX_FIELDS) [[unlikely]] {
        done = r;
        bytes = start;
        break;
      }
      const __m512i index = _mm512_add_epi32(_mm512_loadu_si512(field_sequence_.data() + field),
                                             _mm512_load_si512(fill_offset_[closed].data()));
      const __m512i fields = _mm512_and_si512(_mm512_permutex2var_epi32(low_fields, index, high_fields),
                                              _mm512_load_si512(fill_keep_[closed].data()));
      _mm512_mask_storeu_epi32(row_values, load_mask(&stored_lanes_[total]), fields);
      // {total, valid, not skipped}, as the outcome's bytes.
      outcome_words = _mm256_mask_set1_epi64(outcome_words, static_cast<__mmask8>(1u << r),
                                             static_cast<long long>(total | 1ull << 32));
      field = next;
      start = end / 2 + 1;
      row_values += stride;
    }
    if (done == 0) return {0, 0, false};
    const auto read = static_cast<__mmask8>(load_mask(&FIRST_LANES[done]));
    _mm256_mask_storeu_epi64(outcomes, read, outcome_words);
    return {done, bytes, false};
  }

 private:
  VANTREL_FIT_TARGET_AVX512 [[gnu::always_inline]] static inline __m512i hide(__m512i v) noexcept {
    asm("" : "+v"(v));
    return v;
  }
  VANTREL_FIT_TARGET_AVX512 [[gnu::always_inline]] static inline __m512i constant(const void* p) noexcept {
    return hide(_mm512_load_si512(p));
  }
  VANTREL_FIT_TARGET_AVX512 [[gnu::always_inline]] static inline __m512i splat(unsigned byte) noexcept {
    return hide(_mm512_set1_epi8(static_cast<char>(byte)));
  }
  // A mask from memory: a load, where one from an integer register would
  // take the permutes' port.
  VANTREL_FIT_TARGET_AVX512 [[gnu::always_inline]] static inline __mmask16 load_mask(const std::uint16_t* p) noexcept {
    __mmask16 m;
    asm("kmovw %1, %0" : "=k"(m) : "m"(*p));
    return m;
  }

  // The values of the sixteen fields `field_of` picks (lanes of four): of
  // up to four digits (Long false) or MAX_FIELD_DIGITS, wrapping to 32 bits
  // as the digits' fold does, signed by the low bits of `negative`.
  template <bool Long>
  VANTREL_FIT_TARGET_AVX512 [[gnu::always_inline]] inline __m512i sixteen_values(__m512i nibbles, __m512i stops,
                                                                                __m512i firsts,
                                                                                std::uint64_t negative,
                                                                                __m512i field_of) const noexcept {
    const __m512i stops_at = _mm512_permutexvar_epi8(field_of, stops);
    const __m512i firsts_at = _mm512_permutexvar_epi8(field_of, firsts);
    const __m512i last = _mm512_add_epi8(stops_at, digit_of_lane_);
    __m512i magnitudes = digit_group(nibbles, last, firsts_at);
    if constexpr (Long) {
      const __m512i middle = digit_group(nibbles, _mm512_sub_epi8(last, four_), firsts_at);
      const __m512i high = digit_group(nibbles, _mm512_sub_epi8(last, _mm512_add_epi8(four_, four_)), firsts_at);
      magnitudes = _mm512_add_epi32(magnitudes, _mm512_mullo_epi32(middle, _mm512_set1_epi32(10000)));
      magnitudes = _mm512_add_epi32(magnitudes, _mm512_mullo_epi32(high, _mm512_set1_epi32(100000000)));
    }
    return _mm512_mask_sub_epi32(magnitudes, static_cast<__mmask16>(negative), _mm512_setzero_si512(), magnitudes);
  }

  // The value of the group of four digits each field's lanes of `index`
  // name (those before the field's first digit, at its byte of `firsts_at`,
  // read 0).
  VANTREL_FIT_TARGET_AVX512 [[gnu::always_inline]] inline __m512i digit_group(__m512i nibbles, __m512i index,
                                                                             __m512i firsts_at) const noexcept {
    const __mmask64 inside = _mm512_cmpge_epi8_mask(index, firsts_at);
    const __m512i digits = _mm512_maskz_permutexvar_epi8(inside, index, nibbles);
    const __m512i pairs = _mm512_maddubs_epi16(digits, pair_weights_);
    return _mm512_madd_epi16(pairs, group_weights_);
  }

  __m512i spread_, cut_, iota_, field_of_low_, field_of_high_, digit_of_lane_;
  __m512i low_bits_, end_row_, zero_fill_, end_field_, negative_, ten_, one_, four_, limit_;
  __m512i pair_weights_, group_weights_;
  // Copies of the tables, on the stack beside the constants: addressed
  // from its pointer, they need no register of their own.
  alignas(64) std::array<std::int32_t, WINDOW_FIELDS + 16> field_sequence_ = FIELD_SEQUENCE;
  alignas(64) std::array<std::array<std::int32_t, 16>, NO_FILL + 1> fill_offset_ = FILL_OFFSET;
  alignas(64) std::array<std::array<std::int32_t, 16>, NO_FILL + 1> fill_keep_ = FILL_KEEP;
  // By a row's count of fields (with its zero fill), the lanes stored.
  std::array<std::uint16_t, VECTOR_MAX_FIELDS + 1> stored_lanes_;
};

}  // namespace

// The row at the window's start alone, for read_changes: the window's
// first end of row is the row's, and only what lies before it is looked at.
VANTREL_FIT_TARGET_AVX512 WordRow read_vector_row(const std::uint8_t* window, std::size_t left,
                                                  std::span<std::int32_t> values) noexcept {
  const __m512i nibbles = window_nibbles(window);
  const std::uint64_t in_data = left >= 32 ? ~0ull : _bzhi_u64(~0ull, static_cast<unsigned>(2 * left));
  const std::uint64_t end_codes = _mm512_cmpeq_epi8_mask(nibbles, _mm512_set1_epi8(NIBBLE_END_ROW)) & in_data;
  if (end_codes == 0) return {0, 0};
  const auto end = static_cast<unsigned>(_tzcnt_u64(end_codes));
  const std::uint64_t before = _bzhi_u64(~0ull, end);
  const std::uint64_t end_field = _mm512_cmpeq_epi8_mask(nibbles, _mm512_set1_epi8(NIBBLE_END_FIELD)) & before;
  const std::uint64_t sign = _mm512_cmpeq_epi8_mask(nibbles, _mm512_set1_epi8(NIBBLE_NEGATIVE)) & before;
  const std::uint64_t digit = _mm512_cmplt_epu8_mask(nibbles, _mm512_set1_epi8(10)) & before;
  const std::uint64_t starts = (end_field << 1) | 1;
  if (((before & ~(digit | end_field | sign)) | (sign & ~starts)) != 0) return {0, 0};
  const std::uint64_t ends = end_field | (1ull << end);
  const auto count = static_cast<unsigned>(__builtin_popcountll(ends));
  const WindowFields w = window_fields(ends, starts, sign);
  if (!store_row(nibbles, w, 0, count, ~0ull, values.size(), values.data())) return {0, 0};
  return {count, end / 2 + 1};
}

// Every extension the window reader's target names; libgcc's check covers
// the operating system's support of each register state too, and takes no
// lock.
bool vector_rows_run() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("lzcnt");
}

}  // namespace detail

// Built for the window reader's target, so that its rows are inlined into
// it and the position stays in a register from row to row.
VANTREL_FIT_TARGET_AVX512 std::size_t RowLoops::by_vectors(FitReader& reader, std::span<std::int32_t> values,
                                                           std::size_t stride, std::span<RowOutcome> outcomes,
                                                           std::size_t rows) noexcept {
  const std::uint8_t* const data = reader.data_.data();
  const std::size_t len = reader.data_.size();
  // A row is read in place while its window lies within what may be
  // loaded; the last rows go through read_changes and its copy.
  const std::size_t loadable = len + reader.readable_after_;
  // The windows that start before this lie within what may be loaded.
  const std::size_t windows_end = std::min(len, loadable >= WINDOW_BYTES ? loadable - WINDOW_BYTES + 1 : 0);
  std::size_t pos = reader.pos_;
  std::size_t i = 0;
  const detail::WindowReader windows(stride);
  while (i < rows && pos < len) {
    // Windows while they read rows: nothing is called in this loop, so
    // its constants stay in registers from window to window.
    bool refused = false;
    while (pos < windows_end && data[pos] != SKIP_MARKER) {
      // The last rows of the call one a window, so that every row a
      // window may give has its outcome's room.
      detail::VectorRows got;
      if (i + detail::WINDOW_ROWS <= rows) [[likely]] {
        got = windows.rows<detail::WINDOW_ROWS>(data + pos, len - pos, values.data() + i * stride, stride,
                                        outcomes.data() + i);
      } else if (i < rows) {
        got = windows.rows<1>(data + pos, len - pos, values.data() + i * stride, stride, outcomes.data() + i);
      } else {
        break;
      }
      if (got.rows == 0) [[unlikely]] {
        refused = got.refused;
        break;
      }
      pos += got.bytes;
      i += got.rows;
    }
    if (i == rows || pos >= len) break;
    // One row the other readers' way; a zero fill or a no-op code, say,
    // the byte reader's at once.
    const std::span<std::int32_t> row_values = values.subspan(i * stride, stride);
    reader.pos_ = pos;
    std::size_t count;
    if (refused) {
      reader.row_skipped_ = false;
      reader.row_valid_ = false;
      count = reader.read_by_bytes(row_values);
    } else {
      count = reader.read_changes(row_values);
    }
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

#undef VANTREL_FIT_TARGET_AVX512
#pragma GCC diagnostic pop
#endif
