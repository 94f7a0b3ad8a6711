#pragma once
// An allocator for containers that may hold a secret (an encoded request
// holds the session id, a login answer too): every block is overwritten with
// zero before it goes back to the allocator, also the old block a container
// leaves behind when it grows.

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "util/secret.hpp"

namespace vantrel::util {

template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <typename U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Zeroes the bytes in use and empties the vector; the block stays for reuse.
inline void wipe_and_clear(WipedBytes& bytes) noexcept {
  secure_wipe(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace vantrel::util
