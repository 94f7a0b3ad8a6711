#pragma once
// Turning a downloaded flat file into rows: one block at a time into raw
// values (decode_block), the whole file into DecodedFlatFile
// (decode_to_memory).
//
// Both read the file whole (a read-only mapping), walk the INDEX lazily and
// hold one block's raw rows at a time. They run on the runtime's blocking
// pool; nothing here is shared between calls. The first error ends the
// decode and nothing built so far is returned.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "error.hpp"
#include "flatfiles/decoded_row.hpp"
#include "flatfiles/format.hpp"
#include "flatfiles/index.hpp"
#include "flatfiles/types.hpp"

namespace vantrel::flatfiles::decode {

// The raw rows of one block: each exactly columns() signed 32-bit values,
// one per header column (the price-type column included), stored flat.
// Cleared at the start of every block and reused from block to block.
class RowBuffer {
 public:
  static constexpr std::size_t INITIAL_ROWS = 1024;

  std::size_t columns() const noexcept { return columns_; }
  std::size_t size() const noexcept { return columns_ == 0 ? 0 : values_.size() / columns_; }
  bool empty() const noexcept { return values_.empty(); }
  // Precondition: i < size().
  std::span<const std::int32_t> row(std::size_t i) const noexcept {
    return std::span<const std::int32_t>(values_).subspan(i * columns_, columns_);
  }

 private:
  friend std::expected<void, error::Error> decode_block(std::span<const std::uint8_t>, std::size_t, RowBuffer&);
  std::vector<std::int32_t> values_;
  std::vector<std::int32_t> current_;  // the rows being read, `columns_` entries each
  std::size_t columns_ = 0;
};

// Expands one block into `out` (cleared first): FIT rows, the first emitted
// row of the block absolute (columns it does not carry are 0), every later
// one a delta on the previous emitted row (wrapping 32-bit addition; the
// columns it does not carry are copied). Skip rows and rows without fields
// emit nothing and leave the delta base as it was.
std::expected<void, error::Error> decode_block(std::span<const std::uint8_t> block, std::size_t column_count,
                                               RowBuffer& out);

// Every row of the file at `path`, INDEX order, block order within an entry.
// The file's layout follows `sec` alone (OPTION: contract entries).
std::expected<decoded_row::DecodedFlatFile, error::Error> decode_to_memory(const std::filesystem::path& path,
                                                                           types::SecType sec);

// The temporary name beside `dest` under which an output is written until it
// is complete: "{dest}.{id}.tmp", shortened as scratch::name_beside does
// where that is longer than a file name may be. Every output's in-progress
// name.
std::filesystem::path temp_output_path(const std::filesystem::path& dest, const std::string& id);

// Writes every row of the file at `path` to `dest` in `format`, through a
// temporary file temp_output_path(dest, a scratch::fresh_id) beside it (created
// exclusively, mode 0600; a name clash draws a new name) that is renamed onto `dest` only when
// complete. `dest` is used as given (the caller has applied
// ensure_extension). On every failure, and when `stop` is requested (checked
// before each block and before the rename), the temporary file is removed
// and `dest` is left as it was. A stop ends with an I/O error of kind
// Interrupted, "flatfiles: decode cancelled".
std::expected<void, error::Error> decode_to_file(const std::filesystem::path& path, types::SecType sec,
                                                 const std::filesystem::path& dest, format::FlatFileFormat format,
                                                 std::stop_token stop = {});

namespace detail {

// A whole file's bytes, read-only: a private mapping of a regular file,
// read into memory otherwise. Movable, not copyable.
class FileBytes {
 public:
  FileBytes() noexcept = default;
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  // An I/O error with the operating system's text when the file cannot be
  // opened or read.
  static std::expected<FileBytes, error::Error> open(const std::filesystem::path& path);

  std::span<const std::uint8_t> bytes() const noexcept;

 private:
  void* map_ = nullptr;
  std::size_t map_len_ = 0;
  std::vector<std::uint8_t> owned_;
};

// A downloaded day opened for reading: its bytes, its header and its
// sections, which point into the bytes (a move keeps them where they are).
struct OpenedDay {
  FileBytes file;
  index::FlatFileHeader header;
  index::Sections sections;

  // The failure of the first of the three steps that fails.
  static std::expected<OpenedDay, error::Error> open(const std::filesystem::path& path);
};

// The names of the columns a row carries (data_indices' order).
decoded_row::ColumnNames column_names(const index::FlatFileHeader& header, std::span<const std::size_t> emitted);

// The row of `entry`'s block whose raw values are `raw`, priced by its own
// price-type value.
std::expected<decoded_row::FlatFileRow, error::Error> row_of(const index::IndexEntry& entry,
                                                             const index::FlatFileHeader& header,
                                                             std::span<const std::int32_t> raw,
                                                             std::span<const std::size_t> emitted);

}  // namespace detail

}  // namespace vantrel::flatfiles::decode
