// Runs the streaming login wait over arbitrary bytes delivered in pieces,
// with timed-out reads that move an injected clock, and parses the same
// bytes as a REQ_RESPONSE payload. Checks that the wait always ends with a
// verdict or an error that displays, that only the control
// frames the session keeps are handed on, that accepted permissions are
// valid UTF-8, and that a REQ_RESPONSE is accepted only whole with a known
// result, its id read big-endian.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "strave/clock.hpp"
#include "strave/framing.hpp"
#include "strave/io_loop/login.hpp"
#include "strave/protocol/wire.hpp"
#include "fuzz_support.hpp"

namespace {

namespace events = vantrel::strave::events;


void check_req_response(std::span<const std::uint8_t> bytes) {
  auto parsed = vantrel::strave::protocol::wire::parse_req_response(bytes);
  if (!parsed) {
    (void)parsed.error().to_string();
    return;
  }
  if (bytes.size() < 8) std::abort();
  const auto id = static_cast<std::int32_t>((std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                            (std::uint32_t{bytes[2]} << 8) | bytes[3]);
  if (parsed->req_id != id || static_cast<int>(parsed->result) > 3) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  check_req_response(bytes);

  vantrel::strave::clock::ManualClock clock;
  // Interrupted reads end a login wait at once: left out, so the bytes get
  // further.
  vantrel::fuzz::FuzzByteReader reader(bytes, data[0], clock, /*interrupts=*/false);
  std::vector<events::StreamControl> control;
  const std::atomic<bool> shutdown{false};
  constexpr auto kTimeout = std::chrono::seconds(2);
  auto outcome = vantrel::strave::io_loop::login::wait_for_login(reader, control, kTimeout, &shutdown, clock);
  for (const auto& c : control) {
    const bool kept = std::holds_alternative<events::StreamControl::Connected>(c.value) ||
                      std::holds_alternative<events::StreamControl::Ping>(c.value) ||
                      std::holds_alternative<events::StreamControl::ReconnectedServer>(c.value) ||
                      std::holds_alternative<events::StreamControl::Restart>(c.value);
    if (!kept) std::abort();
  }
  if (!outcome) {
    if (outcome.error().to_string().empty()) std::abort();
    return 0;
  }
  if (const auto* accepted = std::get_if<vantrel::strave::io_loop::login::Accepted>(&*outcome)) {
    if (!vantrel::fuzz::valid_utf8(accepted->permissions)) std::abort();
  }
  return 0;
}
