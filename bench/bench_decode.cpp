// Decoding a realistic trade response, against zstd decompression of the
// same chunks as the baseline. The chunks (length-prefixed serialized
// ResponseData messages) are prepared by bench/decode_bench.py, which passes
// their path in VANTREL_BENCH_DECODE_DATA and runs the Python parse beside.
//
//   BM_ZstdOnly     decompression of every chunk, nothing else
//   BM_FullDecode   the buffered path's collector: collect_stream_typed<TradeTick>
//                   over a MemorySource of the chunks (decompression, table
//                   decode, the typed fold and the band), driven to its end
//                   by the runtime's blocking driver
//   BM_FetchPeak    one BM_FullDecode fetch, for the memory it takes: the
//                   peak resident size during the fetch above the size at
//                   its start, against the bytes of the rows it returns
// Both timed ones report rows/s; BM_FullDecode also reports the process's
// peak RSS.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "korvi/decode/decode_generated.hpp"
#include "korvi/decode/transport.hpp"
#include "korvi/stream.hpp"
#include "runtime/blocking.hpp"

namespace {

using namespace vantrel;

struct Data {
  std::vector<std::vector<std::uint8_t>> chunks;  // serialized ResponseData
  std::vector<proto::ResponseData> decoded;       // for the baseline
  std::size_t rows = 0;
  std::size_t max_payload = 0;
};

const Data& data() {
  static const Data d = [] {
    Data d;
    const char* path = std::getenv("VANTREL_BENCH_DECODE_DATA");
    if (!path) {
      std::fprintf(stderr, "set VANTREL_BENCH_DECODE_DATA (bench/decode_bench.py does)\n");
      std::exit(2);
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t p = 0; p + 4 <= all.size();) {
      const std::size_t n = all[p] | (all[p + 1] << 8) | (all[p + 2] << 16) | (std::size_t{all[p + 3]} << 24);
      p += 4;
      d.chunks.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(p),
                            all.begin() + static_cast<std::ptrdiff_t>(p + n));
      p += n;
    }
    for (const auto& c : d.chunks) {
      auto r = proto::decode_response_data(c);
      if (!r) std::exit(3);
      d.max_payload = std::max<std::size_t>(d.max_payload, static_cast<std::size_t>(r->original_size));
      auto table = korvi::decode::transport::decode_data_table(proto::ResponseData(*r));
      if (!table) std::exit(4);
      d.rows += table->row_count();
      d.decoded.push_back(std::move(*r));
    }
    return d;
  }();
  return d;
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t n = std::char_traits<char>::length(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  }
  return 0;
}

long peak_rss_kib() { return status_kib("VmHWM:"); }

// Resets VmHWM to the current resident size; false where the kernel does
// not allow it.
bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

void BM_ZstdOnly(benchmark::State& state) {
  const Data& d = data();
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[d.max_payload]);
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& r : d.decoded) {
      total += ZSTD_decompressDCtx(ctx.get(), out.get(), d.max_payload, r.compressed_data.data(),
                                   r.compressed_data.size());
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(d.rows), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FullDecode(benchmark::State& state) {
  const Data& d = data();
  namespace stream = korvi::stream;
  for (auto _ : state) {
    // The source's chunks are copied outside the timed region: a real
    // stream hands them over as they arrive.
    state.PauseTiming();
    std::vector<proto::ResponseData> chunks(d.decoded.begin(), d.decoded.end());
    auto source = stream::MemorySource::of_chunks(std::move(chunks), 4'194'304);
    state.ResumeTiming();
    bool received = false;
    auto band = runtime::run_blocking(
        stream::collect_stream_typed<zelko::types::tick::TradeTick>(std::move(source), received));
    if (!band) {
      state.SkipWithError(band.error().to_string().c_str());
      break;
    }
    if (band->rows.size() != d.rows) state.SkipWithError("row count");
    benchmark::DoNotOptimize(band->rows);
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(d.rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kib());
}

void BM_FetchPeak(benchmark::State& state) {
  const Data& d = data();
  namespace stream = korvi::stream;
  for (auto _ : state) {
    std::vector<proto::ResponseData> chunks(d.decoded.begin(), d.decoded.end());
    auto source = stream::MemorySource::of_chunks(std::move(chunks), 4'194'304);
    // Freed heap of earlier runs would otherwise pad the starting size.
    ::malloc_trim(0);
    if (!reset_peak_rss()) {
      state.SkipWithError("cannot reset the peak resident size");
      break;
    }
    const long start = status_kib("VmRSS:");
    bool received = false;
    auto band = runtime::run_blocking(
        stream::collect_stream_typed<zelko::types::tick::TradeTick>(std::move(source), received));
    const long peak = peak_rss_kib();
    if (!band) {
      state.SkipWithError(band.error().to_string().c_str());
      break;
    }
    const double rows_kib = static_cast<double>(band->rows.size() * sizeof(band->rows[0])) / 1024.0;
    state.counters["peak_added_kib"] = static_cast<double>(peak - start);
    state.counters["rows_kib"] = rows_kib;
    state.counters["peak_over_rows"] = static_cast<double>(peak - start) / rows_kib;
  }
}

BENCHMARK(BM_ZstdOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FullDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FetchPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
