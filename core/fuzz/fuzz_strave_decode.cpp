// Decodes arbitrary frames with one session's state, as the I/O loop does:
// the input is a run of (code, length, payload) records. Checks that the
// decoder never fails or crashes, that data events always carry a contract,
// that Unparseable is only produced by tick codes, and that the contract map
// only ever holds contracts of real security types.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "strave/clock.hpp"
#include "strave/decode.hpp"
#include "strave/delta.hpp"
#include "strave/events.hpp"
#include "zelko/types/enums.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::strave;
  std::atomic<bool> authenticated{false};
  std::atomic<bool> stop{false};
  decode::ContractMap contracts;
  delta::DeltaState state;
  clock::ManualClock clock;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t code = data[at];
    const std::size_t len = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::span<const std::uint8_t> payload(data + at + 2, len);
    at += 2 + len;
    clock.advance(std::chrono::milliseconds(code));
    const auto ev = decode::decode_frame(code, payload, authenticated, contracts, stop, state, clock);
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
