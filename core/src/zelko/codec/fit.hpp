#pragma once
// Reader of FIT rows: integers written as decimal digit nibbles with control
// nibbles between them, as carried by streaming tick frames and flat-file
// blocks. The reader only decodes; applying a row's changes to the previous
// row is the caller's business.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::zelko::codec::fit {

// Nibble codes. 0..9 are digits; 0xA and 0xF do nothing.
inline constexpr std::uint8_t NIBBLE_END_FIELD = 0xB;
inline constexpr std::uint8_t NIBBLE_END_FIELD_ZERO_FILL = 0xC;  // then zero the fields up to index 4
inline constexpr std::uint8_t NIBBLE_END_ROW = 0xD;
inline constexpr std::uint8_t NIBBLE_NEGATIVE = 0xE;
// A row starting with this byte is skipped through the first byte holding
// NIBBLE_END_ROW in either half.
inline constexpr std::uint8_t SKIP_MARKER = 0xCE;
// Digits kept per field; later ones are dropped and make the row invalid.
inline constexpr std::size_t MAX_FIELD_DIGITS = 10;
// Bytes the reader loads in one go from the start of a row (a row of up to
// 32 bytes is read whole from them). A caller whose buffer has this many
// readable bytes past the end of the data says so (readable_after), and the
// reader then loads them in place, never decoding them; without them the
// last rows of the data go through a copy.
inline constexpr std::size_t WINDOW_BYTES = 40;

// The ways a reader may decode a row, each giving the same rows, values,
// positions and flags: every row nibble by nibble (Portable, any CPU), or
// the rows every encoder writes whole, by SSE2 words, by SSSE3 shuffles
// before them, by AVX2 masks of a window's rows (with BMI2) before them, or
// by AVX-512 byte permutes and compresses (VBMI2) before them, the other
// rows left to the portable reading. Slowest first.
enum class Decoder : std::uint8_t { Portable, Sse2, Ssse3, Avx2, Avx512 };

// Whether this build and this CPU (with its operating system) can run it.
bool decoder_available(Decoder decoder) noexcept;
// Its name as the enumerator spells it ("Ssse3"), for tests and benchmarks.
const char* decoder_name(Decoder decoder) noexcept;
// The fastest decoder available, chosen once per process.
Decoder best_decoder() noexcept;

// What read_rows tells of each row it reads: what read_changes returns and
// the flags it leaves.
struct RowOutcome {
  std::uint32_t count = 0;
  bool valid = false;
  bool skipped = false;
};

// Borrows `data` (which must outlive the reader); owns nothing, allocates
// nothing. Not thread-safe: one reader per frame or block.
class FitReader {
 public:
  explicit FitReader(std::span<const std::uint8_t> data) noexcept : FitReader(data, 0) {}
  // `readable_after` bytes past the end of `data` may be loaded (they are
  // never decoded): WINDOW_BYTES or more spares every copy.
  FitReader(std::span<const std::uint8_t> data, std::size_t readable_after) noexcept
      : FitReader(data, readable_after, best_decoder()) {}
  // With `decoder`, which must be available.
  constexpr FitReader(std::span<const std::uint8_t> data, std::size_t readable_after, Decoder decoder) noexcept
      : data_(data), readable_after_(readable_after), decoder_(decoder) {}

  // Decodes the row at pos() and returns its number of fields, which may be
  // larger than values.size(): field i is stored into values[i] only for
  // i < values.size(). Only the fields the row sets are written, so callers
  // that need the others to read 0 clear the array first. Never fails:
  // malformed input shows in row_valid() (and row_skipped()). Returns 0 at
  // the end of the data. Every call made before the end advances pos().
  std::size_t read_changes(std::span<std::int32_t> values) noexcept;

  // Reads rows from pos() on as read_changes would, row i into the `stride`
  // entries of `values` from i * stride on, with its outcome in
  // outcomes[i], and returns how many it read: as many as `outcomes` and
  // `values` hold room for, fewer only at the end of the data. One call
  // for many rows spares the per-row call and its choice of decoder. The
  // flags are left as the last row read leaves them.
  std::size_t read_rows(std::span<std::int32_t> values, std::size_t stride, std::span<RowOutcome> outcomes) noexcept;

  // Index of the next byte to read, 0..data().size().
  constexpr std::size_t pos() const noexcept { return pos_; }
  // The last row began with SKIP_MARKER (and was not decoded).
  constexpr bool row_skipped() const noexcept { return row_skipped_; }
  // The last row ended on an end-of-row code and no field had more than
  // MAX_FIELD_DIGITS digits.
  constexpr bool row_valid() const noexcept { return row_valid_; }
  constexpr bool at_end() const noexcept { return pos_ >= data_.size(); }
  constexpr std::span<const std::uint8_t> data() const noexcept { return data_; }

 private:
  // The row at pos_, byte by byte: every row the word reader leaves.
  std::size_t read_by_bytes(std::span<std::int32_t> values) noexcept;
  // The loops of read_rows, one per decoder that has its own
  // (fit/readers.hpp).
  friend struct RowLoops;

  std::span<const std::uint8_t> data_;
  std::size_t readable_after_ = 0;
  std::size_t pos_ = 0;
  Decoder decoder_;
  bool row_skipped_ = false;
  bool row_valid_ = false;
};

}  // namespace vantrel::zelko::codec::fit
