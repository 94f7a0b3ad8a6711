#pragma once
// The memory behind a finished column: the 64-byte aligned buffers and the
// storage an Array shares with its copies and its exports. Only the column
// builders (array.cpp) and the C data export (c_export.cpp) look inside.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "arrow/array.hpp"

namespace vantrel::arrow {

// Rounded up to whole 64-byte blocks (at least one, so the pointer is never
// null); the padding past the requested size is zeroed so that a consumer
// reading whole words or bytes reads defined memory.
class Buffer {
 public:
  Buffer() noexcept = default;
  explicit Buffer(std::size_t bytes) {
    if (bytes > std::numeric_limits<std::size_t>::max() - kAlignment) throw std::bad_alloc();
    capacity_ = bytes == 0 ? kAlignment : (bytes + kAlignment - 1) / kAlignment * kAlignment;
    data_ = static_cast<std::byte*>(::operator new(capacity_, std::align_val_t{kAlignment}));
    std::memset(data_ + bytes, 0, capacity_ - bytes);
  }
  Buffer(Buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { reset(); }

  std::byte* data() const noexcept { return data_; }
  std::size_t capacity() const noexcept { return capacity_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }
  template <class T>
  T* as() const noexcept {
    return reinterpret_cast<T*>(data_);
  }

 private:
  static constexpr std::size_t kAlignment = 64;

  void reset() noexcept {
    if (data_ != nullptr) ::operator delete(data_, std::align_val_t{kAlignment});
    data_ = nullptr;
    capacity_ = 0;
  }
  std::byte* data_ = nullptr;
  std::size_t capacity_ = 0;
};

struct Array::Storage {
  Type type = Type::Int32;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  Buffer validity;  // empty unless the column holds a null
  Buffer values;    // the values, or the offsets of a Utf8 column
  Buffer data;      // the text of a Utf8 column
};

}  // namespace vantrel::arrow
