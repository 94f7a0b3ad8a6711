// Runs every FIT decoder this CPU has over arbitrary bytes to the end and
// holds each to the nibble-wise reference of the tests: row by row with a
// 12-entry array (as streaming uses) and a 1-entry one, then many rows a
// call into one array, each with the data alone and with end-of-row bytes
// after it that may be loaded but never decoded. Every row's count, values,
// position and flags must be the reference's, and no write may land past
// the entries handed in.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "../tests/support/fit_reference.hpp"
#include "zelko/codec/fit.hpp"

namespace {

namespace fit = vantrel::zelko::codec::fit;

constexpr std::int32_t GUARD = 0x7E57AB1E;
constexpr std::size_t GUARDS = 4;

void check(bool ok) {
  if (!ok) std::abort();
}

// The reference rows of `bytes`, each with its end as an offset into them.
std::vector<vantrel::test::FitReference> reference_rows(std::span<const std::uint8_t> bytes, std::size_t n) {
  std::vector<vantrel::test::FitReference> rows;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto row = vantrel::test::fit_reference_read(bytes.subspan(pos), n, GUARD);
    pos += row.pos;
    row.pos = pos;
    rows.push_back(std::move(row));
  }
  return rows;
}

void row_by_row(const fit::FitReader& start, const std::vector<vantrel::test::FitReference>& rows, std::size_t n) {
  fit::FitReader reader = start;
  std::vector<std::int32_t> buf(n + GUARDS);
  for (const auto& want : rows) {
    std::fill(buf.begin(), buf.end(), GUARD);
    const std::size_t count = reader.read_changes(std::span(buf).first(n));
    check(count == want.count && reader.pos() == want.pos && reader.row_valid() == want.valid &&
          reader.row_skipped() == want.skipped);
    check(std::equal(want.values.begin(), want.values.end(), buf.begin()));
    check(std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(n), buf.end(), [](std::int32_t v) { return v == GUARD; }));
  }
  check(reader.at_end());
  std::fill(buf.begin(), buf.end(), GUARD);
  check(reader.read_changes(std::span(buf).first(n)) == 0 && !reader.row_valid() && !reader.row_skipped());
  check(std::all_of(buf.begin(), buf.end(), [](std::int32_t v) { return v == GUARD; }));
}

void in_batches(const fit::FitReader& start, const std::vector<vantrel::test::FitReference>& rows, std::size_t n,
                std::size_t batch) {
  fit::FitReader reader = start;
  std::vector<std::int32_t> buf(batch * n + GUARDS);
  std::vector<fit::RowOutcome> outcomes(batch);
  std::size_t row = 0;
  while (true) {
    std::fill(buf.begin(), buf.end(), GUARD);
    const std::size_t read = reader.read_rows(std::span(buf).first(batch * n), n, outcomes);
    check(read == std::min(batch, rows.size() - row));
    for (std::size_t r = 0; r < read; ++r, ++row) {
      const auto& want = rows[row];
      check(outcomes[r].count == want.count && outcomes[r].valid == want.valid && outcomes[r].skipped == want.skipped);
      check(std::equal(want.values.begin(), want.values.end(), buf.begin() + static_cast<std::ptrdiff_t>(r * n)));
    }
    check(std::all_of(buf.end() - static_cast<std::ptrdiff_t>(GUARDS), buf.end(),
                      [](std::int32_t v) { return v == GUARD; }));
    if (read == 0) break;
    check(reader.pos() == rows[row - 1].pos && reader.row_valid() == rows[row - 1].valid &&
          reader.row_skipped() == rows[row - 1].skipped);
  }
  check(row == rows.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  std::vector<std::uint8_t> padded(bytes.begin(), bytes.end());
  padded.insert(padded.end(), fit::WINDOW_BYTES, 0xDD);
  const std::size_t batch = 1 + size % 7;
  for (const std::size_t n : {std::size_t{12}, std::size_t{1}}) {
    const auto rows = reference_rows(bytes, n);
    for (const fit::Decoder decoder :
         {fit::Decoder::Portable, fit::Decoder::Sse2, fit::Decoder::Ssse3, fit::Decoder::Avx2,
         fit::Decoder::Avx512}) {
      if (!fit::decoder_available(decoder)) continue;
      for (const fit::FitReader& reader : {fit::FitReader(bytes, 0, decoder),
                                           fit::FitReader(std::span(padded).first(size), fit::WINDOW_BYTES, decoder)}) {
        row_by_row(reader, rows, n);
        in_batches(reader, rows, n, batch);
      }
    }
  }
  return 0;
}
