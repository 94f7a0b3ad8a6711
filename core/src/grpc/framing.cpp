#include "grpc/framing.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace vantrel::grpc::framing {

bool write_prefix(std::span<std::uint8_t> framed) noexcept {
  if (framed.size() < kPrefixSize) return false;
  const std::size_t len = framed.size() - kPrefixSize;
  if (len > std::numeric_limits<std::uint32_t>::max()) return false;
  const auto n = static_cast<std::uint32_t>(len);
  framed[0] = 0;
  framed[1] = static_cast<std::uint8_t>(n >> 24);
  framed[2] = static_cast<std::uint8_t>(n >> 16);
  framed[3] = static_cast<std::uint8_t>(n >> 8);
  framed[4] = static_cast<std::uint8_t>(n);
  return true;
}

std::optional<FramingError> MessageAssembler::push(std::span<const std::uint8_t> bytes, std::deque<Message>& out) {
  if (failed_) return FramingError{13, "message stream already failed"};
  while (!bytes.empty()) {
    if (!in_body_) {
      const std::size_t take = std::min(kPrefixSize - prefix_len_, bytes.size());
      std::copy_n(bytes.begin(), take, prefix_ + prefix_len_);
      prefix_len_ += take;
      offset_ += take;
      bytes = bytes.subspan(take);
      if (prefix_len_ < kPrefixSize) break;
      const std::uint8_t flag = prefix_[0];
      const std::uint32_t len = (static_cast<std::uint32_t>(prefix_[1]) << 24) |
                                (static_cast<std::uint32_t>(prefix_[2]) << 16) |
                                (static_cast<std::uint32_t>(prefix_[3]) << 8) | static_cast<std::uint32_t>(prefix_[4]);
      prefix_len_ = 0;
      if (flag == 1) {
        failed_ = true;
        return FramingError{13, "received a compressed message, but no compression was accepted"};
      }
      if (flag != 0) {
        failed_ = true;
        return FramingError{13, fmt::format("invalid message compression flag {}", flag)};
      }
      if (len > max_) {
        failed_ = true;
        return FramingError{11, fmt::format("received message larger than max ({} vs. {})", len, max_)};
      }
      body_len_ = len;
      body_.clear();
      body_.reserve(len);  // within the cap checked above
      in_body_ = true;
    }
    const std::size_t take = std::min(body_len_ - body_.size(), bytes.size());
    body_.insert(body_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    offset_ += take;
    bytes = bytes.subspan(take);
    if (body_.size() == body_len_) {
      out.push_back(Message{std::move(body_), offset_});
      body_ = {};
      in_body_ = false;
    }
  }
  return std::nullopt;
}

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size() + 3);
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    clean.push_back(c);
  }
  std::size_t pad = 0;
  while (!clean.empty() && clean.back() == '=' && pad < 2) {
    clean.pop_back();
    ++pad;
  }
  if (clean.size() % 4 == 1) return std::nullopt;
  std::size_t added = 0;
  while (clean.size() % 4 != 0) {
    clean.push_back('=');
    ++added;
  }
  if (clean.empty()) return std::string();
  if (clean.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that padding stands for.
  const std::size_t trailing = added;
  if (static_cast<std::size_t>(n) < trailing) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - trailing);
  return out;
}

std::int32_t status_from_http(std::uint32_t http_status) noexcept {
  switch (http_status) {
    case 400:
      return 13;  // Internal
    case 401:
      return 16;  // Unauthenticated
    case 403:
      return 7;  // PermissionDenied
    case 404:
      return 12;  // Unimplemented
    case 429:
    case 502:
    case 503:
    case 504:
      return 14;  // Unavailable
    default:
      return 2;  // Unknown
  }
}

}  // namespace vantrel::grpc::framing
