#pragma once
// The text of a tick object's text attribute (`right`, `status`, `symbol`)
// in 16 bytes: up to 15 bytes inline, a longer text in a heap block of its
// own. Every text a record holds (one code point, a calendar status, a
// ticker) fits inline, so making a tick object from a row never allocates
// for its texts, and the object is half the size a std::string slot made it.
//
// All-zero bytes are the empty text, so a zeroed object holds valid empty
// texts. The type is trivially copyable: its owner calls release() exactly
// once, and a bitwise copy moves the text.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

namespace vantrel_py {

class CompactText {
 public:
  std::string_view view() const noexcept {
    if (bytes_[kTag] != kHeap) return {reinterpret_cast<const char*>(bytes_), bytes_[kTag]};
    const std::byte* b = block();
    std::size_t size = 0;
    std::memcpy(&size, b, sizeof size);
    return {reinterpret_cast<const char*>(b + sizeof size), size};
  }

  // Replaces the text; throws std::bad_alloc (keeping the old text) when a
  // long one cannot be copied.
  void assign(std::string_view s) {
    if (s.size() <= kInline) {
      release();
      if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
      bytes_[kTag] = static_cast<unsigned char>(s.size());
      return;
    }
    // The block: the size, then the bytes.
    const std::size_t size = s.size();
    auto* b = static_cast<std::byte*>(::operator new(sizeof size + size));
    std::memcpy(b, &size, sizeof size);
    std::memcpy(b + sizeof size, s.data(), size);
    release();
    std::memcpy(bytes_, &b, sizeof b);
    bytes_[kTag] = kHeap;
  }

  // Frees a heap block, leaving the empty text.
  void release() noexcept {
    if (bytes_[kTag] == kHeap) ::operator delete(block());
    std::memset(bytes_, 0, sizeof bytes_);
  }

 private:
  static constexpr std::size_t kInline = 15;
  static constexpr std::size_t kTag = 15;  // inline length, or kHeap
  static constexpr unsigned char kHeap = 0xFF;

  std::byte* block() const noexcept {
    std::byte* b = nullptr;
    std::memcpy(&b, bytes_, sizeof b);
    return b;
  }

  unsigned char bytes_[16];
};

static_assert(sizeof(CompactText) == 16);

}  // namespace vantrel_py
