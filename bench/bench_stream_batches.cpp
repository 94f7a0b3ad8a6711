// The live path's Arrow batch consumer on its own: a producer thread floods
// a private event ring with trades, the benchmark thread drains it in runs
// into a batch sink (as the batch dispatcher does) and a reader thread takes
// the finished batches off the queue. No network, no decoding: what is
// measured is the consumer's cost per event.
//
//   BM_StreamBatches/<batch size>/<contracts>   events/s; the trades cycle
//   over that many contracts (1: one long run of equal symbols; 100: a new
//   contract every row, stocks and options alternating).
//   BM_BatchBuilder/<batch size>/<contracts>    the same trades through the
//   batch builder alone, on one thread.
//
// Run pinned, e.g. taskset -c 4-6 build/cpp/bench/bench_stream_batches.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "strave/batch_reader.hpp"
#include "strave/events.hpp"
#include "strave/protocol/contract.hpp"
#include "strave/ring.hpp"
#include "strave/ring_consumer.hpp"

namespace {

using namespace vantrel::strave;
namespace br = batch_reader;
using protocol::contract::Contract;

constexpr std::uint64_t kEvents = 1 << 22;
constexpr std::uint64_t kRingSlots = 1 << 17;

std::vector<std::shared_ptr<const Contract>> contracts(std::size_t n) {
  std::vector<std::shared_ptr<const Contract>> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      out.push_back(std::make_shared<const Contract>(Contract::stock("SYM" + std::to_string(i))));
    } else {
      Contract c;
      c.symbol = std::make_shared<const std::string>("OPT" + std::to_string(i));
      c.sec_type = vantrel::zelko::types::enums::SecType::Option;
      c.expiration = 20260116;
      c.is_call = i % 4 == 1;
      c.strike_thousandths = static_cast<std::int32_t>(100000 + i * 5000);
      out.push_back(std::make_shared<const Contract>(std::move(c)));
    }
  }
  return out;
}

events::StreamEvent trade(std::uint64_t i, const std::shared_ptr<const Contract>& contract) {
  events::StreamData::Trade t;
  t.ms_of_day = static_cast<std::int32_t>(i % 86400000);
  t.sequence = static_cast<std::int32_t>(i);
  t.size = 100;
  t.price = 150.25;
  t.date = 20240315;
  t.received_at_ns = i;
  t.contract = events::ContractRef::borrow(contract);
  return events::StreamEvent{events::StreamData{std::move(t)}};
}

// Trade i made in its ring slot, as the live decoder makes its events
// (put_data in strave/decode.cpp): once the slot holds a trade, its fields
// are overwritten in place.
ring::RingTag place_trade(std::optional<events::StreamEvent>& slot, std::uint64_t i,
                          const std::shared_ptr<const Contract>& contract) noexcept {
  events::StreamData::Trade* t = nullptr;
  if (slot) {
    if (auto* d = std::get_if<events::StreamData>(&slot->value)) t = std::get_if<events::StreamData::Trade>(&d->value);
  }
  if (t == nullptr) {
    auto& made = slot.emplace(events::StreamEvent{events::StreamData{events::StreamData::Trade{}}});
    t = &std::get<events::StreamData::Trade>(std::get<events::StreamData>(made.value).value);
  }
  t->ms_of_day = static_cast<std::int32_t>(i % 86400000);
  t->sequence = static_cast<std::int32_t>(i);
  t->condition = 0;
  t->size = 100;
  t->exchange = 0;
  t->price = 150.25;
  t->date = 20240315;
  t->received_at_ns = i;
  t->contract = events::ContractRef::borrow(contract);
  return ring::RingTag::Data;
}

void BM_StreamBatches(benchmark::State& state) {
  const auto batch_size = static_cast<std::size_t>(state.range(0));
  const auto pool = contracts(static_cast<std::size_t>(state.range(1)));
  std::uint64_t rows_seen = 0;
  for (auto _ : state) {
    auto parts = ring::build_poller_producer<events::StreamEvent>(kRingSlots, nullptr, 0);
    if (!parts) {
      state.SkipWithError("ring");
      return;
    }
    ring::StreamConsumer consumer(std::move(parts->poller), std::nullopt, nullptr, nullptr);
    auto shared = std::make_shared<br::Shared>(4);
    br::BatchSink sink(shared, batch_size, std::chrono::hours(1), br::Backpressure::block());
    br::RecordBatchStream reader(shared, nullptr);
    std::atomic<std::uint64_t> rows{0};
    std::thread take([&] {
      for (;;) {
        br::Poll p = reader.wait_next_batch(std::chrono::seconds(5));
        if (auto* b = std::get_if<vantrel::arrow::RecordBatch>(&p)) {
          rows.fetch_add(static_cast<std::uint64_t>(b->num_rows()), std::memory_order_relaxed);
          continue;
        }
        if (std::holds_alternative<br::EndOfStream>(p)) return;
      }
    });
    const auto start = std::chrono::steady_clock::now();
    // The producer stages each event in its slot and publishes a run with
    // one cursor store, as the I/O thread does. Building each event apart
    // and moving it in, one publish per event, held the producer to about
    // the consumer's own rate (a ring found full for millions of attempts
    // per round one day, empty the next), so it measured the pair.
    std::thread produce([&, producer = std::move(parts->producer)]() mutable {
      for (std::uint64_t i = 0; i < kEvents; ++i) {
        const std::shared_ptr<const Contract>& contract = pool[i % pool.size()];
        while (!producer.try_stage_in_place(
            [&](std::optional<events::StreamEvent>& slot) noexcept { return place_trade(slot, i, contract); })) {
          producer.flush();
          ring::spin_hint();
        }
      }
      producer.release();
    });
    for (;;) {
      const ring::PollOutcome out = consumer.poll_batch_scoped(
          [&](const events::StreamEvent& e) { sink.on_run_event(e); }, [&](ring::DrainPass& pass) { sink.run(pass); });
      if (ring::is_terminal(out.status)) break;
    }
    sink.finish();
    take.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    produce.join();
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    rows_seen += rows.load();
  }
  if (rows_seen != kEvents * state.iterations()) state.SkipWithError("rows lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_StreamBatches)
    ->ArgsProduct({{4096, 65536}, {1, 100}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The batch builder alone, on one thread: a batch's worth of trades
// appended and the batch finished, again and again. The part of the
// consumer's cost that is the builder's, free of the threads' timing.
void BM_BatchBuilder(benchmark::State& state) {
  const auto batch_size = static_cast<std::size_t>(state.range(0));
  const auto pool = contracts(static_cast<std::size_t>(state.range(1)));
  std::vector<events::StreamEvent> rows;
  rows.reserve(batch_size);
  for (std::size_t i = 0; i < batch_size; ++i) rows.push_back(trade(i, pool[i % pool.size()]));
  auto builder = batch_schema::StreamBatchBuilder::with_capacity_and_schema(batch_size);
  for (auto _ : state) {
    for (const events::StreamEvent& e : rows) builder.append_data(std::get<events::StreamData>(e.value));
    auto batch = builder.finish();
    if (!batch || !*batch || (*batch)->num_rows() != static_cast<std::int64_t>(batch_size)) {
      state.SkipWithError("batch");
      return;
    }
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch_size));
}
BENCHMARK(BM_BatchBuilder)->ArgsProduct({{4096, 65536}, {1, 100}})->Unit(benchmark::kMicrosecond);

}  // namespace
