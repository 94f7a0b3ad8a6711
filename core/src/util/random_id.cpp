#include "util/random_id.hpp"

#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/random.h>

#include "util/tls_gate.hpp"

namespace vantrel::util::random_id {

namespace {

bool fill_from_kernel(std::span<unsigned char> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void fill_random(std::span<unsigned char> out) noexcept {
  // OpenSSL's DRBG: no draw once the exit has closed the gate.
  const tls_gate::Token token;
  while (!out.empty()) {
    // RAND_bytes takes an int length; draw in chunks so any span size works.
    std::size_t chunk = out.size() > static_cast<std::size_t>(INT_MAX) ? static_cast<std::size_t>(INT_MAX) : out.size();
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      if (!fill_from_kernel(out.first(chunk))) {
        // Both secure sources failed; nothing sound is left to draw from.
        // Retrying keeps the guarantee instead of returning weak bytes.
        continue;
      }
    }
    out = out.subspan(chunk);
  }
}

std::uint64_t random_u64() noexcept {
  unsigned char bytes[8];
  fill_random(bytes);
  std::uint64_t v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

std::uint64_t uniform_u64(std::uint64_t lo, std::uint64_t hi) noexcept {
  if (hi <= lo) return lo;
  const std::uint64_t span = hi - lo;
  if (span == UINT64_MAX) return random_u64();
  const std::uint64_t n = span + 1;
  // Reject the lowest (2^64 mod n) values so every residue is equally likely.
  const std::uint64_t threshold = (0 - n) % n;
  for (;;) {
    std::uint64_t x = random_u64();
    if (x >= threshold) return lo + x % n;
  }
}

std::string random_id_hex() {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char bytes[16];
  fill_random(bytes);
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::expected<std::string_view, std::string_view> validate_uuid_format(std::string_view text) noexcept {
  if (text.size() != 36) return std::unexpected(std::string_view("uuid length must be 36"));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::unexpected(std::string_view("uuid hyphen offset"));
      continue;
    }
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::unexpected(std::string_view("uuid non-hex char"));
  }
  return text;
}

}  // namespace vantrel::util::random_id
