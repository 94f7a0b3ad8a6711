#pragma once
// Arrays in Arrow's columnar layout, built straight into the buffers that
// the C data interface export (c_export.hpp) later hands out: no libarrow is
// linked, so pyarrow's is the only Arrow in a Python process.
//
// Five column types (Int32 "i", Int64 "l", UInt64 "L", Float64 "g", Utf8 "u"
// with 32-bit offsets). Value and offset buffers are 64-byte aligned and never
// null; a validity bitmap (LSB first) exists only when a column holds a null,
// with an exact null count.
//
// Builders are sized once for exactly n values and never grow; appending past
// that capacity is a programming error. Allocation failure throws
// std::bad_alloc. Nothing here touches Python, so a column may be built, moved
// and released on any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::arrow {

enum class Type : std::uint8_t { Int32, Int64, Float64, Utf8, UInt64 };

// The format string of a type in the C data interface ("i", "l", "g", "u", "L").
const char* format_of(Type type) noexcept;

struct Field {
  std::string name;
  Type type;
  bool nullable;
  friend bool operator==(const Field&, const Field&) = default;
};

// A 64-byte aligned allocation, shared by the array that exported it.
class Buffer;

// A finished column: immutable, cheap to copy (buffers are shared).
class Array {
 public:
  Array();
  Type type() const noexcept;
  std::int64_t length() const noexcept;
  std::int64_t null_count() const noexcept;
  // Value i is valid (no bitmap, or its bit is set).
  bool is_valid(std::int64_t i) const noexcept;
  // Typed reads, for tests and consumers inside the library.
  std::int32_t int32_at(std::int64_t i) const noexcept;
  std::int64_t int64_at(std::int64_t i) const noexcept;
  std::uint64_t uint64_at(std::int64_t i) const noexcept;
  double float64_at(std::int64_t i) const noexcept;
  std::string_view utf8_at(std::int64_t i) const noexcept;

  struct Storage;
  explicit Array(std::shared_ptr<const Storage> storage) noexcept;
  const std::shared_ptr<const Storage>& storage() const noexcept { return storage_; }

 private:
  std::shared_ptr<const Storage> storage_;
};

// Int32 / Int64 / Float64 builders: exactly `capacity` appends, then finish().
// Appends are inline (they run once per cell of a million-row export); the
// rare paths (the first null's bitmap, overflow) are out of line.
template <class T>
class NumericBuilder {
 public:
  explicit NumericBuilder(std::size_t capacity);
  NumericBuilder(NumericBuilder&&) noexcept;
  NumericBuilder& operator=(NumericBuilder&&) noexcept;
  ~NumericBuilder();
  void append(T value) noexcept {
    if (length_ == capacity_) [[unlikely]] {
      note_overflow();
      return;
    }
    values_[length_++] = value;
  }
  // Writes 0 in the value slot.
  void append_null() noexcept {
    if (length_ == capacity_) [[unlikely]] {
      note_overflow();
      return;
    }
    note_null(length_);
    values_[length_++] = T{};
  }
  // `count` nulls at once (0 in their value slots): a column that a run of
  // rows leaves empty is filled in one step, not a call per row.
  void append_nulls(std::size_t count) noexcept;
  // Room for the next `count` values, which the caller writes in order
  // (0 in a slot it then marks null); nullptr, reserving nothing, past the
  // capacity.
  T* extend(std::size_t count) noexcept {
    if (count > capacity_ - length_) [[unlikely]] {
      note_overflow();
      return nullptr;
    }
    T* out = values_ + length_;
    length_ += count;
    return out;
  }
  // Marks an already reserved slot null.
  void set_null(std::size_t index) noexcept { note_null(index); }
  // `indices.size()` values, the i-th `values[indices[i]]`, or a null (0 in
  // its slot) where that entry's `valid` flag is 0 (`valid` empty: every
  // entry is valid): a column of rows that each name one of a few distinct
  // values, in one pass. Every index is below values.size().
  void append_indexed(std::span<const T> values, std::span<const std::uint8_t> valid,
                      std::span<const std::uint32_t> indices) noexcept;
  // The whole value buffer, all `capacity` slots: a writer that fills rows
  // by index ahead of the length then covers them with extend() (or
  // overwrites them with append_nulls()) in row order before finish().
  T* slots() noexcept { return values_; }
  // Ends the builder; the array takes its buffers without a copy.
  Array finish() &&;

 private:
  void note_overflow() noexcept;
  void note_null(std::size_t index) noexcept;
  void note_nulls(std::size_t first, std::size_t count) noexcept;
  // append_indexed for a small table with a null entry; false, appending
  // nothing, for any other.
  bool append_indexed_with_nulls(std::span<const T> values, std::span<const std::uint8_t> valid,
                                 std::span<const std::uint32_t> indices) noexcept;

  struct State;
  std::unique_ptr<State> state_;
  T* values_ = nullptr;  // the state's value buffer
  std::size_t length_ = 0;
  std::size_t capacity_ = 0;  // 0 once finished or moved from
};
using Int32Builder = NumericBuilder<std::int32_t>;
using Int64Builder = NumericBuilder<std::int64_t>;
using UInt64Builder = NumericBuilder<std::uint64_t>;
using Float64Builder = NumericBuilder<double>;

// Utf8 with 32-bit offsets: `capacity` values holding `text_bytes` bytes in
// all. The caller checks text_bytes against Utf8Builder::kMaxTextBytes first
// (utf8_capacity_error) so offsets never wrap.
class Utf8Builder {
 public:
  static constexpr std::uint64_t kMaxTextBytes = 2147483647;
  Utf8Builder(std::size_t capacity, std::size_t text_bytes);
  Utf8Builder(Utf8Builder&&) noexcept;
  Utf8Builder& operator=(Utf8Builder&&) noexcept;
  ~Utf8Builder();
  void append(std::string_view value) noexcept;
  // `count` appends of `value`: one text copied by doubling runs and its
  // offsets in one pass, for a column every row of which holds the same text.
  void append_repeated(std::string_view value, std::size_t count) noexcept;
  void append_null() noexcept;
  // `count` nulls, their validity bits cleared a byte at a time.
  void append_nulls(std::size_t count) noexcept;
  // As NumericBuilder::append_indexed: the i-th value is the text
  // `values[indices[i]]`, or a null where that entry's `valid` flag is 0.
  void append_indexed(std::span<const std::string_view> values, std::span<const std::uint8_t> valid,
                      std::span<const std::uint32_t> indices) noexcept;
  Array finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The refusal of a text column whose total length 32-bit offsets cannot
// address: "Invalid argument error: column \"{name}\" needs {n} bytes of
// text, more than 32-bit offsets allow"; nullopt when it fits.
std::optional<std::string> utf8_capacity_error(std::string_view column, std::uint64_t text_bytes);

}  // namespace vantrel::arrow
