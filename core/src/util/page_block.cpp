#include "util/page_block.hpp"

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#else
#include <cstring>
#include <new>
#endif

#include "util/huge_pages.hpp"

namespace vantrel::util {

namespace {
#if defined(__linux__)
constexpr std::uintptr_t kExtent = HUGE_PAGE_BYTES;
#else
constexpr std::align_val_t kPageAlign{4096};
#endif
}  // namespace

PageBlock PageBlock::map(std::size_t bytes) noexcept {
  PageBlock block;
  if (bytes == 0) return block;
#if defined(__linux__)
  void* p = nullptr;
  if (bytes % kExtent == 0) {
    // Mapped one extent larger, then trimmed to an aligned run of extents.
    void* raw = ::mmap(nullptr, bytes + kExtent, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return block;
    const auto begin = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t first = (begin + kExtent - 1) & ~(kExtent - 1);
    if (first != begin) (void)::munmap(raw, first - begin);
    const std::uintptr_t tail = begin + bytes + kExtent - (first + bytes);
    if (tail != 0) (void)::munmap(reinterpret_cast<void*>(first + bytes), tail);
    p = reinterpret_cast<void*>(first);
    advise_huge_extents(p, bytes);
  } else {
    p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return block;
  }
#else
  void* p = ::operator new(bytes, kPageAlign, std::nothrow);
  if (p == nullptr) return block;
  std::memset(p, 0, bytes);
#endif
  block.data_ = p;
  block.size_ = bytes;
  return block;
}

void PageBlock::shrink(std::size_t bytes) noexcept {
#if defined(__linux__)
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t keep = (bytes + page - 1) / page * page;
  if (data_ == nullptr || keep == 0 || keep >= size_) return;
  if (::munmap(static_cast<std::byte*>(data_) + keep, size_ - keep) == 0) size_ = keep;
#else
  (void)bytes;
#endif
}

void PageBlock::release() noexcept {
  if (data_ == nullptr) return;
#if defined(__linux__)
  (void)::munmap(data_, size_);
#else
  ::operator delete(data_, kPageAlign);
#endif
  data_ = nullptr;
  size_ = 0;
}

}  // namespace vantrel::util
