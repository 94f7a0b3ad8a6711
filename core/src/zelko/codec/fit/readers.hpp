#pragma once
// The row readers behind fit.hpp's decoders: one source per CPU target and
// one list of them, as the libraries known for per-CPU code lay theirs out.
//
//   portable.cpp  the byte steps' table and the byte reader, which reads
//                 any row: every row of Decoder::Portable, and those the
//                 others leave
//   sse2.hpp      the word reader (x86-64's baseline, no target of its
//                 own), inline in the row dispatch
//   ssse3.cpp     the short-row reader, target "ssse3"
//   avx2.cpp      the row-run reader and its read_rows loop, target AVX2
//                 (with BMI1, BMI2 and POPCNT)
//   avx512.cpp    the window reader and its read_rows loop, target AVX-512
//   choice.cpp    the list: which decoders this CPU runs, the fastest,
//                 and the row and read_rows dispatch among them
//
// A reader built for a target the baseline lacks gets it from target
// attributes on its own functions, never from compile flags: its source
// shares a unity batch and a precompiled header with the library's other
// sources, and an inline function (a library template, say) compiled under
// a wider target could be the one copy the linker keeps for every caller.
// Each target's reader tells, from the same target list, whether the CPU
// runs it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "zelko/codec/fit.hpp"

// The word readers need SSE2, which every x86-64 has; elsewhere every row
// goes through the byte reader.
#if defined(__SSE2__)
#define VANTREL_FIT_WORDS 1
#else
#define VANTREL_FIT_WORDS 0
#endif

namespace vantrel::zelko::codec::fit {

namespace detail {

// A whole row read by a word or vector reader.
struct WordRow {
  std::size_t count;
  std::size_t bytes;  // 0: the row is the byte reader's
};

#if VANTREL_FIT_WORDS
// Each reads the row at the start of `window`, WINDOW_BYTES readable, the
// first `left` (at least 1) of them the data from the row's start on, or
// leaves it (no bytes) to the word reader (sse2.hpp: the rows every encoder
// writes, of up to 32 bytes), which leaves the others to the byte reader.

// ssse3.cpp: rows of up to 16 bytes and 16 fields of up to 8 digits.
bool short_rows_run() noexcept;
WordRow read_short_row(const std::uint8_t* window, std::size_t left, std::span<std::int32_t> values) noexcept;

// avx2.cpp: rows of up to 32 bytes and fields of up to MAX_FIELD_DIGITS
// digits, zero fills among them.
bool row_runs_run() noexcept;
WordRow read_row_run(const std::uint8_t* window, std::size_t left, std::span<std::int32_t> values) noexcept;

// avx512.cpp: rows of up to 32 bytes and 16 fields, a zero fill among them.
bool vector_rows_run() noexcept;
WordRow read_vector_row(const std::uint8_t* window, std::size_t left, std::span<std::int32_t> values) noexcept;
#endif

}  // namespace detail

// The loops of FitReader::read_rows: row by row through read_changes
// (choice.cpp), or by windows of many rows (avx2.cpp, avx512.cpp).
struct RowLoops {
  static std::size_t by_rows(FitReader& reader, std::span<std::int32_t> values, std::size_t stride,
                             std::span<RowOutcome> outcomes, std::size_t rows) noexcept;
#if VANTREL_FIT_WORDS
  static std::size_t by_row_runs(FitReader& reader, std::span<std::int32_t> values, std::size_t stride,
                                 std::span<RowOutcome> outcomes, std::size_t rows) noexcept;
  static std::size_t by_vectors(FitReader& reader, std::span<std::int32_t> values, std::size_t stride,
                                std::span<RowOutcome> outcomes, std::size_t rows) noexcept;
#endif
};

}  // namespace vantrel::zelko::codec::fit
