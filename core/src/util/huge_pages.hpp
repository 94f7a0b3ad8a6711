#pragma once
// A hint that a large buffer about to be written in full be backed by huge
// pages where the system offers them on request (Linux transparent huge
// pages in "madvise" mode): one fault then maps and clears 2 MiB instead of
// 4 KiB, which is most of the cost of filling fresh memory.

#include <cstddef>

namespace vantrel::util {

// Below this a buffer is left alone: the C library may carve smaller blocks
// out of a heap it reuses for small objects, which must keep small pages.
inline constexpr std::size_t HUGE_PAGE_HINT_MIN_BYTES = std::size_t{32} << 20;

// Advises the whole 2 MiB extents inside [data, data + bytes) when `bytes`
// is at least HUGE_PAGE_HINT_MIN_BYTES; otherwise, or where the system has
// no such hint, does nothing. Never fails and never changes the contents.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

// The same whatever the size, for memory mapped for the caller alone (no
// heap shares its pages).
void advise_huge_extents(void* data, std::size_t bytes) noexcept;

// The extent the hint is about: 2 MiB.
inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

}  // namespace vantrel::util
