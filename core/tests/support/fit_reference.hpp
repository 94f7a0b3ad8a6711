#pragma once
// The FIT reader as the format defines it, one nibble at a time: the oracle
// every decoder of fit::FitReader is held to, by the unit tests and by the
// differential fuzz target.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantrel::test {

// What one call of read_changes gives for the row at the start of `bytes`,
// with `n` entries that read `untouched` before the call.
struct FitReference {
  std::vector<std::int32_t> values;
  std::size_t count = 0;
  std::size_t pos = 0;
  bool valid = false;
  bool skipped = false;
};

inline FitReference fit_reference_read(std::span<const std::uint8_t> bytes, std::size_t n, std::int32_t untouched) {
  FitReference r;
  r.values.assign(n, untouched);
  if (bytes.empty()) return r;
  if (bytes[0] == 0xCE) {
    r.skipped = true;
    r.pos = bytes.size();
    for (std::size_t i = 1; i < bytes.size(); ++i) {
      if ((bytes[i] >> 4) == 0xD || (bytes[i] & 0x0F) == 0xD) {
        r.pos = i + 1;
        r.valid = true;
        break;
      }
    }
    return r;
  }
  std::size_t index = 0;
  std::uint32_t magnitude = 0;
  std::size_t digits = 0;
  bool negative = false;
  bool overflow = false;
  const auto store = [&] {
    if (index < n) r.values[index] = static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (const std::uint8_t nibble : {static_cast<std::uint8_t>(bytes[i] >> 4), static_cast<std::uint8_t>(bytes[i] & 0x0F)}) {
      if (nibble <= 9) {
        if (digits < 10) {
          magnitude = magnitude * 10u + nibble;
          ++digits;
        } else {
          overflow = true;
        }
      } else if (nibble == 0xB || nibble == 0xC) {
        store();
        ++index;
        magnitude = 0, digits = 0, negative = false;
        if (nibble == 0xC) {
          for (; index < 5; ++index) {
            if (index < n) r.values[index] = 0;
          }
        }
      } else if (nibble == 0xD) {
        store();
        r.count = index + 1;
        r.pos = i + 1;
        r.valid = !overflow;
        return r;
      } else if (nibble == 0xE) {
        negative = true;
      }
    }
  }
  r.pos = bytes.size();
  if (digits == 0 && !negative) {
    r.count = index;
  } else {
    store();
    r.count = index + 1;
  }
  return r;
}

}  // namespace vantrel::test
