#include "util/huge_pages.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vantrel::util {

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
  if (bytes < HUGE_PAGE_HINT_MIN_BYTES) return;
  advise_huge_extents(data, bytes);
}

void advise_huge_extents(void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (data == nullptr) return;
  constexpr std::uintptr_t extent = HUGE_PAGE_BYTES;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + extent - 1) & ~(extent - 1);
  const std::uintptr_t last = (begin + bytes) & ~(extent - 1);
  if (last <= first) return;
  // Only a hint: a refusal (no such support, say) leaves small pages.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace vantrel::util
