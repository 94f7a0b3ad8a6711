#include "grpc/wiping_allocator.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "util/secret.hpp"

namespace vantrel::grpc::channel::detail {

namespace {

constexpr std::size_t kMemHeader = alignof(std::max_align_t);

void* h2_wiping_malloc(std::size_t size, void*) noexcept {
  if (size > std::numeric_limits<std::size_t>::max() - kMemHeader) return nullptr;
  auto* block = static_cast<unsigned char*>(::operator new(size + kMemHeader, std::nothrow));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return block + kMemHeader;
}

std::size_t h2_wiping_block_size(void* ptr) noexcept {
  std::size_t size = 0;
  std::memcpy(&size, static_cast<unsigned char*>(ptr) - kMemHeader, sizeof size);
  return size;
}

void h2_wiping_free(void* ptr, void*) noexcept {
  if (ptr == nullptr) return;
  util::secure_wipe(ptr, h2_wiping_block_size(ptr));
  ::operator delete(static_cast<unsigned char*>(ptr) - kMemHeader);
}

void* h2_wiping_calloc(std::size_t count, std::size_t size, void* user) noexcept {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* p = h2_wiping_malloc(count * size, user);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void* h2_wiping_realloc(void* ptr, std::size_t size, void* user) noexcept {
  if (ptr == nullptr) return h2_wiping_malloc(size, user);
  void* fresh = h2_wiping_malloc(size, user);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, ptr, std::min(size, h2_wiping_block_size(ptr)));
  h2_wiping_free(ptr, user);
  return fresh;
}

nghttp2_mem wiping_mem{nullptr, &h2_wiping_malloc, &h2_wiping_free, &h2_wiping_calloc, &h2_wiping_realloc};

}  // namespace

nghttp2_mem* wiping_allocator() noexcept { return &wiping_mem; }

}  // namespace vantrel::grpc::channel::detail
