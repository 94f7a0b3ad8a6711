// The live path's decoding on its own, as the I/O thread runs it: TRADE
// frames for stock and option contracts, each contract's first row whole and
// its later rows as deltas (trailing unchanged fields left out), the way a
// server writes a full-trade stream, decoded straight into the ring's slots.
// The frames lie back to back in one buffer, as a socket read leaves them;
// every kRunFrames frames the staged events are flushed (one socket read's
// worth) and handed back at once, so the ring laps without a consumer
// thread. No socket, no TLS: what is measured is the decoder's cost per
// frame, free of the other thread's timing, which suits callgrind too.
//
//   BM_DecodeTrades/<contracts>   frames/s
//
// Run pinned, e.g. taskset -c 4 build/cpp/bench/bench_live_decode.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "strave/clock.hpp"
#include "strave/contract_map.hpp"
#include "strave/decode.hpp"
#include "strave/delta.hpp"
#include "strave/events.hpp"
#include "strave/protocol/contract.hpp"
#include "strave/ring.hpp"
#include "support/fit_row.hpp"

namespace {

using namespace vantrel::strave;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint8_t kContract = 20;
constexpr std::uint8_t kTrade = 22;
constexpr std::size_t kFrames = 1 << 20;
constexpr std::size_t kRunFrames = 1024;
constexpr std::size_t kRingSlots = 1 << 16;
constexpr std::int64_t kPriceType = 8;
constexpr std::int64_t kDate = 20261218;

void put_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The CONTRACT payload of id `cid`: the first half stocks, the rest calls
// and puts of one root at rising strikes.
Bytes contract_payload(std::int32_t cid, std::int32_t stocks) {
  using protocol::contract::Contract;
  Contract c = Contract::stock(cid <= stocks ? "S" + std::to_string(cid) : std::string("OPTX"));
  if (cid > stocks) {
    const std::int32_t n = cid - stocks;
    c.sec_type = vantrel::zelko::types::enums::SecType::Option;
    c.expiration = 20270115;
    c.is_call = n % 2 == 1;
    c.strike_thousandths = 100'000 + 5'000 * (n / 2);
  }
  Bytes out;
  put_be32(out, static_cast<std::uint32_t>(cid));
  c.encode_unchecked_into(out);
  return out;
}

struct Frame {
  std::uint8_t code;
  std::size_t at;  // the payload's offset in the stream buffer
  std::size_t size;
};

// The trade frames of `contracts` contracts, back to back, and where each
// payload lies.
struct Stream {
  Bytes bytes;
  std::vector<Frame> frames;
};

Stream trade_stream(std::int32_t contracts) {
  std::mt19937 rng(20261218);
  std::vector<std::vector<std::int64_t>> last(static_cast<std::size_t>(contracts) + 1);
  Stream s;
  const auto add = [&](const Bytes& payload) {
    s.bytes.push_back(static_cast<std::uint8_t>(payload.size()));
    s.bytes.push_back(kTrade);
    s.frames.push_back({kTrade, s.bytes.size(), payload.size()});
    s.bytes.insert(s.bytes.end(), payload.begin(), payload.end());
  };
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (std::size_t i = 0; i < kFrames; ++i) {
    const auto cid = static_cast<std::int32_t>(i < static_cast<std::size_t>(contracts) ? i + 1 : pick(1, contracts));
    auto& previous = last[static_cast<std::size_t>(cid)];
    const std::int64_t base = cid > contracts / 2 ? 500 + 37 * cid : 15'000 + 211 * cid;
    std::vector<std::int64_t> row = {previous.empty() ? 34'200'000 : previous[0] + pick(0, 3),
                                     previous.empty() ? 0 : previous[1] + 1,
                                     pick(1, 1000),
                                     std::vector<int>{0, 0, 0, 12, 37}[static_cast<std::size_t>(pick(0, 4))],
                                     base + pick(-50, 50),
                                     pick(1, 20),
                                     kPriceType,
                                     kDate};
    std::vector<std::int64_t> fields = {cid};
    if (previous.empty()) {
      fields.insert(fields.end(), row.begin(), row.end());
    } else {
      std::vector<std::int64_t> deltas;
      for (std::size_t f = 0; f < row.size(); ++f) deltas.push_back(row[f] - previous[f]);
      while (!deltas.empty() && deltas.back() == 0) deltas.pop_back();
      fields.insert(fields.end(), deltas.begin(), deltas.end());
    }
    add(vantrel::test::fit_row(fields));
    previous = row;
  }
  // The slack a read buffer has past its last frame.
  s.bytes.resize(s.bytes.size() + 64, 0);
  return s;
}

void BM_DecodeTrades(benchmark::State& state) {
  const auto contracts = static_cast<std::int32_t>(state.range(0));
  const Stream stream = trade_stream(contracts);
  std::uint64_t decoded = 0;
  for (auto _ : state) {
    auto parts = ring::build_poller_producer<events::StreamEvent>(kRingSlots, nullptr);
    if (!parts) {
      state.SkipWithError("ring");
      return;
    }
    auto& ring = *parts->poller.reader.ring;
    ring::StreamGuardedProducer producer(std::move(parts->producer),
                                         ring::ProducerShared{std::make_shared<std::atomic<std::uint64_t>>(0), {}, {}, {}});
    std::atomic<bool> authenticated{true};
    std::atomic<bool> stop{false};
    decode::ContractMap map;
    delta::DeltaState delta;
    const clock::ManualClock clock{std::chrono::steady_clock::time_point(1000s),
                                   std::chrono::system_clock::time_point(1'700'000'000s)};
    producer.producer().retain(map.storage());
    decode::EventCounts counts;
    for (std::int32_t cid = 1; cid <= contracts; ++cid) {
      const Bytes payload = contract_payload(cid, contracts / 2);
      if (!decode::decode_frame(kContract, payload, authenticated, map, stop, delta, clock)) {
        state.SkipWithError("contract");
        return;
      }
    }
    const std::uint8_t* const base = stream.bytes.data();
    const std::size_t end = stream.bytes.size();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < stream.frames.size(); ++i) {
      const Frame& f = stream.frames[i];
      auto r = decode::decode_frame_staged(f.code, {base + f.at, f.size}, authenticated, map, stop, delta, clock,
                                           producer, counts, end - f.at - f.size);
      if (r) {
        state.SkipWithError("a trade frame gave a result of its own");
        return;
      }
      if ((i + 1) % kRunFrames == 0 || i + 1 == stream.frames.size()) {
        counts.flush();
        producer.flush();
        ring.consumer_cursor.store(ring.producer_cursor.load());
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    decoded += static_cast<std::uint64_t>(ring.producer_cursor.load() + 1);
  }
  if (decoded != kFrames * state.iterations()) state.SkipWithError("events lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_DecodeTrades)->Arg(1)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
