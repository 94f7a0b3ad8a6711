#pragma once

#include "util/utf8.hpp"  // is_valid_utf8, for callers of read_secret_file
// Storage for text that may carry a secret (the whole text of a .env file,
// which can hold a password or an API key). Every byte of the allocation is
// overwritten with zero before the memory goes back to the allocator, on
// every path: destruction, move-assignment and growth.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "error.hpp"

namespace vantrel::util {

// Overwrites `size` bytes at `data` with zero in a way the compiler keeps.
void secure_wipe(void* data, std::size_t size) noexcept;

class WipedBuffer {
 public:
  WipedBuffer() noexcept = default;
  explicit WipedBuffer(std::size_t capacity);
  ~WipedBuffer();

  WipedBuffer(WipedBuffer&& other) noexcept;
  WipedBuffer& operator=(WipedBuffer&& other) noexcept;
  // No copies: a secret is never duplicated behind the owner's back.
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;

  std::string_view view() const noexcept { return {data_.get(), size_}; }
  char* data() noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }

  // Makes room for at least `capacity` bytes; the old allocation is wiped.
  void reserve(std::size_t capacity);
  // Appends bytes, growing as needed.
  void append(std::string_view bytes);
  // Sets the length after writing directly into data() (n <= capacity()).
  void set_size(std::size_t n) noexcept { size_ = n <= capacity_ ? n : capacity_; }
  // Wipes every byte of the allocation and releases it.
  void clear() noexcept;

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

namespace detail {
// Test-only observer: called with the storage of a WipedBuffer after it has
// been wiped and just before it is freed. Not for production use.
using WipedBufferReleaseObserver = void (*)(const char* data, std::size_t capacity) noexcept;
void set_wiped_buffer_release_observer(WipedBufferReleaseObserver observer) noexcept;
}  // namespace detail

// Files larger than this are refused: a .env or credentials file is a few
// lines, and the limit keeps a mistaken path (a device, a log) from being
// read into memory without end.
inline constexpr std::size_t kMaxSecretFileBytes = 1u << 20;

// Reads a whole file as UTF-8 text straight into a wiped buffer (no
// intermediate stream buffers). Fails with the operating system's error, with
// kind InvalidData when the content is not valid UTF-8, or kind InvalidData
// when the file exceeds kMaxSecretFileBytes.
std::expected<WipedBuffer, error::IoError> read_secret_file(const std::filesystem::path& path);


}  // namespace vantrel::util
