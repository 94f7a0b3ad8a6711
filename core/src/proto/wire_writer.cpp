#include "proto/wire_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace vantrel::proto::wire_writer {

void FixedBuffer::put(std::uint8_t byte) noexcept {
  if (used_ == storage_.size()) {
    overflowed_ = true;
    return;
  }
  storage_[used_++] = byte;
}

void FixedBuffer::put(std::span<const std::uint8_t> bytes) noexcept {
  const std::size_t n = std::min(bytes.size(), remaining());
  if (n != 0) std::memcpy(storage_.data() + used_, bytes.data(), n);
  used_ += n;
  if (n != bytes.size()) overflowed_ = true;
}

std::string EncodeError::to_string() const {
  return fmt::format("encode error: message requires {} bytes, buffer has {} remaining", required, remaining);
}

}  // namespace vantrel::proto::wire_writer
