// Price conversion over arrays of mixed price types, against the baseline of
// a plain integer-to-double conversion of the same values.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zelko/types/price.hpp"

namespace {

using vantrel::zelko::types::price::Price;

const std::vector<Price>& mixed_prices() {
  static const std::vector<Price> prices = [] {
    // Mostly two-decimal quotes, some whole-number, tiny and large scales,
    // and "no price".
    constexpr std::uint8_t types[] = {8, 8, 8, 8, 8, 8, 7, 10, 6, 0, 9, 12, 8, 4, 1, 19};
    std::vector<Price> v;
    v.reserve(1 << 16);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < (1u << 16); ++i) {
      x = x * 1'664'525u + 1'013'904'223u;
      v.push_back(Price{static_cast<std::int32_t>(x >> 8), types[i % std::size(types)]});
    }
    return v;
  }();
  return prices;
}

void BM_PriceToF64(benchmark::State& state) {
  const auto& prices = mixed_prices();
  for (auto _ : state) {
    double sum = 0;
    for (const Price& p : prices) sum += p.to_f64();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * prices.size()));
}
BENCHMARK(BM_PriceToF64);

void BM_PriceTryToF64(benchmark::State& state) {
  const auto& prices = mixed_prices();
  for (auto _ : state) {
    double sum = 0;
    for (const Price& p : prices) {
      if (const auto d = p.try_to_f64()) sum += *d;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * prices.size()));
}
BENCHMARK(BM_PriceTryToF64);

void BM_PriceIntToDoubleBaseline(benchmark::State& state) {
  const auto& prices = mixed_prices();
  for (auto _ : state) {
    double sum = 0;
    for (const Price& p : prices) sum += static_cast<double>(p.value);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * prices.size()));
}
BENCHMARK(BM_PriceIntToDoubleBaseline);

}  // namespace
