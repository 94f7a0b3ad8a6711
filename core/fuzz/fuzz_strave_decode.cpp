// Decodes arbitrary frames with one session's state, as the I/O loop does:
// the input is a run of (code, length, payload) records. Checks that the
// decoder never fails or crashes, that data events always carry a contract,
// that Unparseable is only produced by tick codes, that the contract map
// only ever holds contracts of real security types, and that the I/O
// thread's road (decode_frame_staged, each tick made in its ring slot over
// what the slot held a lap before) gives the events decode_frame gives.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <variant>

#include "strave/clock.hpp"
#include "strave/decode.hpp"
#include "strave/delta.hpp"
#include "strave/events.hpp"
#include "strave/ring.hpp"
#include "zelko/types/enums.hpp"

namespace {

using namespace vantrel::strave;

// Whether two data events carry the same fields and name the same contract
// (an index market value's price moves by a random step, so not its price).
bool same_data(const events::StreamData& a, const events::StreamData& b) {
  if (a.value.index() != b.value.index() || a.ms_of_day() != b.ms_of_day() || a.date() != b.date() ||
      a.received_at_ns() != b.received_at_ns() || !a.contract() || !b.contract() ||
      a.contract()->to_string() != b.contract()->to_string()) {
    return false;
  }
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.value);
        if constexpr (std::is_same_v<T, events::StreamData::Quote>) {
          return x.bid_size == y.bid_size && x.bid_exchange == y.bid_exchange && x.bid == y.bid &&
                 x.bid_condition == y.bid_condition && x.ask_size == y.ask_size && x.ask_exchange == y.ask_exchange &&
                 x.ask == y.ask && x.ask_condition == y.ask_condition;
        } else if constexpr (std::is_same_v<T, events::StreamData::Trade>) {
          return x.sequence == y.sequence && x.condition == y.condition && x.size == y.size &&
                 x.exchange == y.exchange && x.price == y.price;
        } else if constexpr (std::is_same_v<T, events::StreamData::OpenInterest>) {
          return x.open_interest == y.open_interest;
        } else if constexpr (std::is_same_v<T, events::StreamData::Ohlcvc>) {
          return x.open == y.open && x.high == y.high && x.low == y.low && x.close == y.close &&
                 x.volume == y.volume && x.count == y.count;
        } else if constexpr (std::is_same_v<T, events::StreamData::MarketValue>) {
          return x.market_bid == y.market_bid && x.market_ask == y.market_ask && x.market_price == y.market_price;
        } else {
          return true;
        }
      },
      a.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::atomic<bool> authenticated{false};
  std::atomic<bool> stop{false};
  decode::ContractMap contracts;
  delta::DeltaState state;
  clock::ManualClock clock;

  // The same frames on the staged road, with a session state of its own and
  // a small ring handed back after every frame, so that it laps.
  auto parts = ring::build_poller_producer<events::StreamEvent>(64, nullptr);
  if (!parts) std::abort();
  auto& ring = *parts->poller.reader.ring;
  ring::StreamGuardedProducer producer(std::move(parts->producer),
                                       ring::ProducerShared{std::make_shared<std::atomic<std::uint64_t>>(0), {}, {}, {}});
  std::atomic<bool> staged_authenticated{false};
  std::atomic<bool> staged_stop{false};
  decode::ContractMap staged_contracts;
  delta::DeltaState staged_state;
  producer.producer().retain(staged_contracts.storage());
  decode::EventCounts counts;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t code = data[at];
    const std::size_t len = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::span<const std::uint8_t> payload(data + at + 2, len);
    at += 2 + len;
    clock.advance(std::chrono::milliseconds(code));
    const auto ev = decode::decode_frame(code, payload, authenticated, contracts, stop, state, clock);
    const std::int64_t before = producer.producer().next_sequence();
    staged_contracts.set_position(before);
    const auto staged = decode::decode_frame_staged(code, payload, staged_authenticated, staged_contracts, staged_stop,
                                                    staged_state, clock, producer, counts);
    staged_contracts.collect(producer.producer().next_sequence(), ring.capacity);
    producer.flush();
    const bool in_slot = producer.producer().next_sequence() != before;
    if (in_slot) {
      // A tick's event, in its slot: decode_frame made the same one.
      const auto& slot = ring.slot(before);
      if (staged || slot.tag != ring::RingTag::Data || !slot.event || !slot.event->data() || !ev || !ev->data() ||
          !same_data(*ev->data(), *slot.event->data())) {
        std::abort();
      }
    } else if (ev.has_value() != staged.has_value() || (ev && ev->value.index() != staged->value.index())) {
      std::abort();
    }
    ring.consumer_cursor.store(ring.producer_cursor.load());
    if (!ev) {
      // Only a binary ERROR frame or a skip row produce nothing.
      if (code != 11 && !(code >= 21 && code <= 25 && state.skip_row)) std::abort();
      continue;
    }
    if (ev->unparseable() && !(code >= 21 && code <= 25)) std::abort();
    if (const auto* d = ev->data()) {
      if (!(code >= 21 && code <= 25) || !d->contract()) std::abort();
      (void)d->kind_name();
      const auto event = ev->to_event();
      if (!event || !event->data()) std::abort();
    }
    if (const auto* c = ev->control()) (void)c->name();
    contracts.for_each([](std::int32_t, const events::ContractRef& contract) {
      if (!contract || contract->sec_type == vantrel::zelko::types::enums::SecType::Unknown) std::abort();
    });
  }
  return 0;
}
