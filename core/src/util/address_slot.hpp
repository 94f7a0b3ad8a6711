#pragma once
// The slot of an address in a direct-mapped table of 2^Bits slots, for the
// caches that find an object's entry by where it lives. Fibonacci hashing:
// the top bits of the product spread addresses that differ only in their
// low bits, as objects from one allocator do.

#include <cstddef>
#include <cstdint>

namespace vantrel::util {

template <int Bits>
constexpr std::size_t address_slot(const void* address) noexcept {
  static_assert(Bits > 0 && Bits < 32);
  return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(address) * 0x9E3779B97F4A7C15ull) >>
                                  (64 - Bits));
}

}  // namespace vantrel::util
