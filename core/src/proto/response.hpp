#pragma once
// The response messages of the market-data service and their decoders:
// ResponseData (one chunk of a server-streaming answer) and DataTable (its
// restored payload).
//
// DataTable is held in a compact, column-friendly form rather than one object
// per cell: per table, one array of cell kinds and one array of 64-bit
// payload slots (cells of all rows back to back, rows delimited by offsets),
// plus one byte arena for the texts. A price slot packs (value, type), a
// timestamp slot holds epoch_ms, a number slot the int64, a text slot the
// index of its (offset, size) in the arena. The zone of a timestamp and the
// value of a null member are not kept: no reader consults them.
//
// Decoding is a pure function of its input (any thread, concurrently); the
// first failure ends it and no partial message is returned.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "proto/wire_reader.hpp"

namespace vantrel::proto {

struct CompressionDescription {
  std::int32_t algo = 0;  // 0 none, 1 zstd; other numbers are kept as sent
  std::int32_t level = 0;

  friend bool operator==(const CompressionDescription&, const CompressionDescription&) = default;
};

struct ResponseData {
  std::vector<std::uint8_t> compressed_data;
  std::optional<CompressionDescription> compression_description;
  std::int32_t original_size = 0;
};

// The kinds of a cell, by the member of its oneof (Unset: no member).
enum class CellKind : std::uint8_t { Unset = 0, Text = 1, Number = 2, Price = 3, Timestamp = 4, Null = 5 };

// "Unset", "Text", "Number", "Price", "Timestamp", "Null".
std::string_view cell_kind_name(CellKind kind) noexcept;

struct PriceCell {
  std::int32_t value = 0;
  std::int32_t type = 0;
};

class DataTable;

namespace detail {

// A growable array of a trivially copyable type whose growth leaves the new
// room uninitialised: the table decoder reserves a row's worth of cells and
// writes each one exactly once, so zeroing the room first would be wasted.
template <class T>
class PodBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PodBuffer() = default;
  PodBuffer(const PodBuffer& o) { append(o.data(), o.size()); }
  PodBuffer(PodBuffer&& o) noexcept
      : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}
  PodBuffer& operator=(const PodBuffer& o) {
    if (this != &o) {
      clear();
      append(o.data(), o.size());
    }
    return *this;
  }
  PodBuffer& operator=(PodBuffer&& o) noexcept {
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    return *this;
  }

  T* data() noexcept { return data_.get(); }
  const T* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }

  // Room for `n` more elements past the end, kept until the next growth.
  void reserve_more(std::size_t n) {
    if (capacity_ - size_ >= n) return;
    std::size_t cap = capacity_ < 16 ? 16 : capacity_ * 2;
    if (cap - size_ < n) cap = size_ + n;
    std::unique_ptr<T[]> grown(new T[cap]);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_ * sizeof(T));
    data_ = std::move(grown);
    capacity_ = cap;
  }
  // The end, for writes into reserved room; `commit` then sets the size.
  T* end_ptr() noexcept { return data_.get() + size_; }
  void commit(T* end) noexcept { size_ = static_cast<std::size_t>(end - data_.get()); }

  void push_back(T v) {
    reserve_more(1);
    data_[size_++] = v;
  }
  void append(const T* p, std::size_t n) {
    if (n == 0) return;
    reserve_more(n);
    std::memcpy(data_.get() + size_, p, n * sizeof(T));
    size_ += n;
  }
  void clear() noexcept { size_ = 0; }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace detail

// One row: its cells by column position. Borrowed from its table.
struct RowView {
  const CellKind* kinds = nullptr;
  const std::uint64_t* slots = nullptr;
  std::size_t size = 0;
  const DataTable* table = nullptr;

  bool has(std::size_t column) const noexcept { return column < size; }
  CellKind kind(std::size_t column) const noexcept { return kinds[column]; }
  std::int64_t number(std::size_t column) const noexcept { return static_cast<std::int64_t>(slots[column]); }
  std::int64_t timestamp(std::size_t column) const noexcept { return static_cast<std::int64_t>(slots[column]); }
  PriceCell price(std::size_t column) const noexcept {
    const std::uint64_t s = slots[column];
    return {static_cast<std::int32_t>(static_cast<std::uint32_t>(s)),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(s >> 32))};
  }
  inline std::string_view text(std::size_t column) const noexcept;
};

class DataTable {
 public:
  std::vector<std::string> headers;

  std::size_t row_count() const noexcept { return row_start_.size() - 1; }
  std::size_t cell_count() const noexcept { return kinds_.size(); }
  RowView row(std::size_t i) const noexcept {
    const std::size_t b = row_start_[i];
    return {kinds_.data() + b, slots_.data() + b, row_start_[i + 1] - b, this};
  }
  std::string_view text_at(std::uint64_t index) const noexcept {
    const Text& t = texts_[index];
    return {arena_.data() + t.offset, t.size};
  }

  // Building, for the decoder, tests and callers that merge chunks: a row is
  // opened by begin_row and takes the cells added after it.
  void begin_row() { row_start_.push_back(kinds_.size()); }
  void add_text(std::string_view s);
  void add_number(std::int64_t v) { add(CellKind::Number, static_cast<std::uint64_t>(v)); }
  void add_price(std::int32_t value, std::int32_t type) { add(CellKind::Price, pack_price(value, type)); }
  void add_timestamp(std::int64_t epoch_ms) { add(CellKind::Timestamp, static_cast<std::uint64_t>(epoch_ms)); }
  void add_null() { add(CellKind::Null, 0); }
  void add_unset() { add(CellKind::Unset, 0); }
  // Appends every row of `other` (its headers are not touched).
  void append_rows(const DataTable& other);
  // Drops every row and cell; headers are kept, and so is the storage.
  void clear_rows();

  static std::uint64_t pack_price(std::int32_t value, std::int32_t type) noexcept {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(value)) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(type)) << 32);
  }

 private:
  friend struct DataTableDecoder;
  struct Text {
    std::size_t offset;
    std::size_t size;
  };
  void add(CellKind k, std::uint64_t slot) {
    kinds_.push_back(k);
    slots_.push_back(slot);
    row_start_.back() = kinds_.size();
  }

  // Row i spans cells [row_start_[i], row_start_[i + 1]); the last entry is
  // the end of the row being built.
  std::vector<std::size_t> row_start_{0};
  detail::PodBuffer<CellKind> kinds_;
  detail::PodBuffer<std::uint64_t> slots_;
  std::vector<Text> texts_;
  std::string arena_;
};

inline std::string_view RowView::text(std::size_t column) const noexcept { return table->text_at(slots[column]); }

// One whole serialized ResponseData (a gRPC message body, or a caller's byte
// string). Failures carry the exact text (DecodeFailure::to_string).
std::expected<ResponseData, DecodeFailure> decode_response_data(std::span<const std::uint8_t> bytes);

// A restored payload. An empty payload is an empty table.
std::expected<DataTable, DecodeFailure> decode_data_table(std::span<const std::uint8_t> bytes);

// The same decode into `table`, whose headers and rows are dropped first but
// whose storage is kept: a caller decoding chunk after chunk of one response
// reuses the arrays instead of allocating (and faulting in) fresh ones each
// time. After a failure the table holds an unspecified part of the payload.
std::expected<void, DecodeFailure> decode_data_table_into(std::span<const std::uint8_t> bytes, DataTable& table);

// Called with the window after each `window_rows` rows and once at the end;
// false stops the decode.
using WindowConsumer = bool (*)(void* context, DataTable& window);

// The same decode, handing the rows over a window at a time so that a
// consumer never holds the whole table: `window` (empty on entry) collects
// the headers met so far and up to `window_rows` (> 0) rows; after each full
// window, and once more at the end of the payload with the rows left (maybe
// none), `consume` is called and the window's rows are then dropped (its
// headers are kept). The first failure is decode_data_table's, reported in
// place of the end call. Returns false when `consume` stopped the decode.
std::expected<bool, DecodeFailure> decode_data_table_windows(std::span<const std::uint8_t> bytes, DataTable& window,
                                                             std::size_t window_rows, WindowConsumer consume,
                                                             void* context);

}  // namespace vantrel::proto
