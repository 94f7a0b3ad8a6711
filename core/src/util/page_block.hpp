#pragma once
// A block of fresh pages taken from the system and given back to it whole:
// for a buffer that is filled once and dropped once, whose memory must leave
// the process when it is dropped rather than stay in the C library's heap
// for later allocations (which a heap block of a few megabytes does).

#include <cstddef>
#include <utility>

namespace vantrel::util {

class PageBlock {
 public:
  PageBlock() = default;
  // `bytes` (> 0) of zero-filled memory aligned to a page; an empty block
  // when the system refuses. Never throws. A block of whole 2 MiB extents
  // is aligned to them and advised for huge pages, where the system offers
  // them on request: one fault then maps and clears 2 MiB instead of 4 KiB.
  static PageBlock map(std::size_t bytes) noexcept;

  PageBlock(PageBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PageBlock& operator=(PageBlock&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;
  ~PageBlock() { release(); }

  // Gives the pages past the first `bytes` (rounded up to a page) back to
  // the system, for a block whose tail will never be written; the block's
  // size becomes what it keeps. Does nothing where the system cannot give
  // part of a block back, or when nothing would be freed.
  void shrink(std::size_t bytes) noexcept;

  void* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

 private:
  void release() noexcept;

  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vantrel::util
