// FIT row decoding over a realistic buffer: many rows of eight fields that
// are mostly small deltas against the previous row, with the occasional
// zero-filled or skipped row, by each decoder this CPU has: a benchmark's
// name says which (BM_FitReadRows/Ssse3), and the one the process would
// choose is labelled `chosen`. The nibble scan is the baseline: the least
// any decoder must do to find the row ends.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zelko/codec/fit.hpp"

namespace {

namespace fit = vantrel::zelko::codec::fit;
using fit::FitReader;

constexpr std::size_t ROWS = 1'000'000;
constexpr std::size_t FIELDS = 8;

class NibbleWriter {
 public:
  void put(std::uint8_t nibble) {
    if (high_) {
      out_.push_back(static_cast<std::uint8_t>(nibble << 4));
    } else {
      out_.back() = static_cast<std::uint8_t>(out_.back() | nibble);
    }
    high_ = !high_;
  }
  void field(std::int64_t v) {
    if (v < 0) put(0xE);
    std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    std::array<std::uint8_t, 20> digits{};
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<std::uint8_t>(m % 10);
      m /= 10;
    } while (m != 0);
    while (n > 0) put(digits[--n]);
  }
  void end_row() {
    put(0xD);
    if (!high_) put(0xF);  // pad to a whole byte; the reader never reads it
  }
  void raw(std::uint8_t byte) { out_.push_back(byte); }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
  bool high_ = true;
};

// Deterministic so every run measures the same bytes.
struct SplitMix {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

const std::vector<std::uint8_t>& encoded_rows() {
  static const std::vector<std::uint8_t> bytes = [] {
    NibbleWriter w;
    SplitMix rng{42};
    // A first absolute row: contract id, ms of day, sizes, prices, date.
    const std::int64_t first[FIELDS] = {1234, 34'200'000, 100, 1, 12'345, 50, 8, 20'240'614};
    for (std::size_t f = 0; f < FIELDS; ++f) {
      w.field(first[f]);
      if (f + 1 < FIELDS) w.put(0xB);
    }
    w.end_row();
    for (std::size_t r = 1; r < ROWS; ++r) {
      const std::uint64_t kind = rng.next() % 100;
      if (kind == 0) {  // a skipped row
        w.raw(0xCE);
        w.raw(0x12);
        w.raw(0x3D);
        continue;
      }
      if (kind < 5) {  // only the first field changed, the rest zero-filled
        w.field(0);
        w.put(0xC);
        w.field(static_cast<std::int64_t>(rng.next() % 1000));
        w.end_row();
        continue;
      }
      for (std::size_t f = 0; f < FIELDS; ++f) {
        const std::uint64_t x = rng.next();
        std::int64_t delta = static_cast<std::int64_t>(x % 41) - 20;
        if (x % 97 == 0) delta = static_cast<std::int64_t>(x % 2'000'000'000) - 1'000'000'000;
        if (f == 0 || f == 7) delta = 0;  // contract id and date rarely move
        if (delta != 0) w.field(delta);
        if (f + 1 < FIELDS) w.put(0xB);
      }
      w.end_row();
    }
    return w.take();
  }();
  return bytes;
}

// Every row's fields, read many rows a call, as a block is read.
void BM_FitReadRows(benchmark::State& state, fit::Decoder decoder) {
  if (decoder == fit::best_decoder()) state.SetLabel("chosen");
  const auto& bytes = encoded_rows();
  constexpr std::size_t BATCH = 256;
  constexpr std::size_t STRIDE = 12;
  std::vector<std::int32_t> values(BATCH * STRIDE);
  std::array<fit::RowOutcome, BATCH> outcomes{};
  std::size_t rows = 0;
  for (auto _ : state) {
    FitReader reader(bytes, 0, decoder);
    std::int64_t sum = 0;
    while (!reader.at_end()) {
      const std::size_t n = reader.read_rows(values, STRIDE, outcomes);
      for (std::size_t r = 0; r < n; ++r) sum += static_cast<std::int64_t>(outcomes[r].count) + values[r * STRIDE + 1];
      rows += n;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The same rows one call a row, as a streaming frame's row is read.
void BM_FitReadRowsOneByOne(benchmark::State& state, fit::Decoder decoder) {
  if (decoder == fit::best_decoder()) state.SetLabel("chosen");
  const auto& bytes = encoded_rows();
  std::array<std::int32_t, 12> values{};
  std::size_t rows = 0;
  for (auto _ : state) {
    FitReader reader(bytes, 0, decoder);
    std::int64_t sum = 0;
    while (!reader.at_end()) {
      const std::size_t n = reader.read_changes(values);
      sum += static_cast<std::int64_t>(n) + values[1];
      ++rows;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Both loops once per decoder the CPU has.
[[maybe_unused]] const bool REGISTERED = [] {
  for (const fit::Decoder decoder :
       {fit::Decoder::Portable, fit::Decoder::Sse2, fit::Decoder::Ssse3, fit::Decoder::Avx2,
        fit::Decoder::Avx512}) {
    if (!fit::decoder_available(decoder)) continue;
    const std::string name = fit::decoder_name(decoder);
    for (const auto& [loop, run] : {std::pair{"BM_FitReadRows/", &BM_FitReadRows},
                                    std::pair{"BM_FitReadRowsOneByOne/", &BM_FitReadRowsOneByOne}}) {
      benchmark::RegisterBenchmark((loop + name).c_str(), run, decoder)->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

void BM_FitNibbleScanBaseline(benchmark::State& state) {
  const auto& bytes = encoded_rows();
  std::size_t rows = 0;
  for (auto _ : state) {
    std::size_t ends = 0;
    for (const std::uint8_t b : bytes) ends += ((b >> 4) == 0xD) | ((b & 0xF) == 0xD);
    benchmark::DoNotOptimize(ends);
    rows += ends;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FitNibbleScanBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
