#pragma once
// Taking a flat file apart: the header, the INDEX and DATA sections, the
// INDEX entries and the block each names.
//
// A file is:
//   u32 fmt_count C (<= 4096) | C x u32 column codes | i64 index_byte_len |
//   i64 data_byte_len | INDEX (index_byte_len bytes) | DATA (data_byte_len)
// all big-endian; bytes after DATA are ignored. An INDEX entry is
//   u16 n | n body bytes | 4 reserved bytes | i64 block_start | i64 block_end
// with a body of u8 L | L root bytes | then, for OPTION files, i32
// expiration | u8 right ('C'/'P') | i32 strike (thousandths) | i32 trading
// date (n = L + 14), and for STOCK and INDEX files only the i32 trading date
// (n = L + 5). The file does not say which layout it uses: the caller's
// requested security type decides.
//
// Everything here is a pure function over a borrowed, immutable byte buffer
// and allocates nothing before the count that sizes it has passed its cap.
// A read past the end of the bytes is the I/O error "failed to fill whole
// buffer" (kind UnexpectedEof).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "flatfiles/datatype.hpp"
#include "flatfiles/types.hpp"

namespace vantrel::flatfiles::index {

// Largest accepted column count (inclusive).
inline constexpr std::uint32_t MAX_FMT_COUNT = 4096;

struct FlatFileHeader {
  // One kind per column code, in file order.
  std::vector<datatype::DataType> columns;
  // Position of the first column of kind price_type; a later one is an
  // ordinary integer column named "price_type".
  std::optional<std::size_t> price_type_col;
  std::int64_t index_byte_len = 0;  // >= 0
  std::int64_t data_byte_len = 0;   // >= 0
  std::size_t index_offset = 0;     // 20 + 4 * C: the header's size
};

struct Sections {
  std::span<const std::uint8_t> index;
  std::span<const std::uint8_t> data;
};

// One INDEX entry. The trading date is checked and dropped.
struct IndexEntry {
  std::string root;                       // valid UTF-8, possibly empty
  std::optional<std::int32_t> expiration;  // YYYYMMDD; OPTION entries only
  std::optional<std::int32_t> strike;      // thousandths of a dollar; OPTION only
  std::optional<char> right;               // 'C' or 'P'; OPTION only
  std::int64_t block_start = 0;            // 0 <= block_start <= block_end
  std::int64_t block_end = 0;

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// The I/O error of a read past the end of the bytes.
error::Error unexpected_eof();

std::expected<FlatFileHeader, error::Error> parse_header(std::span<const std::uint8_t> file);

// How many leading bytes of a file parse_header needs to give its answer,
// judged from the bytes at hand: 4 until the column count is in, then the
// whole header (only those 4 for a count past MAX_FMT_COUNT, refused at once).
std::size_t header_bytes_needed(std::span<const std::uint8_t> prefix) noexcept;

// The file's length as its header gives it (the header, INDEX and DATA), or
// the overflow error.
std::expected<std::uint64_t, error::Error> declared_size(const FlatFileHeader& header);

// INDEX and DATA as views into `file`. A file longer than the header says is
// accepted; a shorter one is not.
std::expected<Sections, error::Error> slice_sections(std::span<const std::uint8_t> file,
                                                     const FlatFileHeader& header);

// Walks the INDEX entries in order. Callers stop at the first error; after a
// framing error (too few bytes) the iterator is at its end.
class IndexIter {
 public:
  IndexIter(std::span<const std::uint8_t> index, types::SecType sec) noexcept : bytes_(index), sec_(sec) {}

  // The next entry, std::nullopt at the end, or the entry's error.
  std::expected<std::optional<IndexEntry>, error::Error> next();

  std::size_t pos() const noexcept { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  types::SecType sec_;
  std::size_t pos_ = 0;
};

// The entry's block: DATA[block_start, block_end), or the bounds error.
std::expected<std::span<const std::uint8_t>, error::Error> locate_block(const IndexEntry& entry,
                                                                      std::span<const std::uint8_t> data);

// The positions of the emitted columns, in column order: every column but
// price_type_col. The column list of every output; compute it once per file.
std::vector<std::size_t> data_indices(const FlatFileHeader& header);

}  // namespace vantrel::flatfiles::index
