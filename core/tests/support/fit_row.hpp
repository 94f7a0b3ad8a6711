#pragma once
// Tick rows as the streaming service writes them, for tests that feed a
// decoder directly (bytes) or script the fake streaming service (hex). The
// library only reads FIT, so the rows are written out here nibble by
// nibble: a fixture that reads like the encoding it exercises.

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::test {

// A FIT row: each value as an optional minus nibble and its decimal digits,
// values separated by end-of-field, the row closed by end-of-row; an odd
// nibble count is padded after the end mark.
inline std::vector<std::uint8_t> fit_row(const std::vector<std::int64_t>& values) {
  std::vector<std::uint8_t> nibbles;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::int64_t v = values[i];
    if (v < 0) {
      nibbles.push_back(0xE);
      v = -v;
    }
    for (char d : std::to_string(v)) nibbles.push_back(static_cast<std::uint8_t>(d - '0'));
    nibbles.push_back(i + 1 == values.size() ? 0xD : 0xB);
  }
  if (nibbles.size() % 2) nibbles.push_back(0xF);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < nibbles.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibbles[i] << 4 | nibbles[i + 1]));
  }
  return out;
}

// The same row as the lowercase hex the fake's scripts take.
inline std::string fit_row_hex(const std::vector<std::int64_t>& values) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : fit_row(values)) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace vantrel::test
