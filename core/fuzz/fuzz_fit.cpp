// Runs FitReader over arbitrary bytes to the end, with a 12-entry array (as
// streaming uses) and a 1-entry array, checking the reader's guarantees:
// pos only moves forward and stays within the data, every call before the
// end moves it, and no write lands past the array handed in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zelko/codec/fit.hpp"

namespace {

constexpr std::int32_t GUARD = 0x7E57AB1E;

template <std::size_t N>
void run(std::span<const std::uint8_t> bytes) {
  vantrel::zelko::codec::fit::FitReader reader(bytes);
  // N entries for the reader, then guards it must never touch.
  std::array<std::int32_t, N + 4> buf{};
  std::size_t prev = reader.pos();
  while (true) {
    buf.fill(GUARD);
    const bool was_at_end = reader.at_end();
    const std::size_t count = reader.read_changes(std::span(buf).template first<N>());
    const std::size_t pos = reader.pos();
    if (pos > bytes.size() || pos < prev) std::abort();
    for (std::size_t i = N; i < buf.size(); ++i) {
      if (buf[i] != GUARD) std::abort();
    }
    // At most one field per nibble read, plus the zero fill up to index 4
    // and the field closed by the end.
    if (count > 2 * (pos - prev) + 5) std::abort();
    if (reader.row_skipped() && count != 0) std::abort();
    if (was_at_end) {
      if (count != 0 || reader.row_valid() || reader.row_skipped() || pos != prev) std::abort();
      break;
    }
    if (pos == prev) std::abort();
    prev = pos;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  run<12>(bytes);
  run<1>(bytes);
  return 0;
}
