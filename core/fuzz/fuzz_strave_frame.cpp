// Reads streaming frames from arbitrary bytes until the stream ends or the
// reader fails, delivering the bytes in pieces whose sizes the input picks,
// with timed-out and interrupted reads mixed in. Checks what the I/O loop
// relies on: a frame never claims more payload than was read, every byte is
// consumed exactly once (so the stream stays aligned), a read ends in a frame,
// a skip, Eof or an error, and the stall rule ends every stalled frame.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "strave/clock.hpp"
#include "strave/framing.hpp"
#include "fuzz_support.hpp"

using vantrel::error::IoErrorKind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  vantrel::strave::clock::ManualClock clock;
  vantrel::fuzz::FuzzByteReader reader(std::span<const std::uint8_t>(data + 1, size - 1), data[0], clock);
  std::vector<std::uint8_t> payload;
  std::size_t frames_bytes = 0;
  for (std::size_t reads = 0; reads < 100000; ++reads) {
    const std::size_t before = reader.consumed();
    auto r = vantrel::strave::framing::read_frame_into_with_stall_timeout(reader, payload,
                                                                          std::chrono::milliseconds(100), clock);
    if (!r) {
      (void)r.error().to_string();
      // An idle timeout before a frame leaves the stream where it was.
      if (r.error().is<vantrel::error::Error::Io>() && reader.consumed() != before) {
        const auto* io = r.error().get_if<vantrel::error::Error::Io>();
        if (io->error.kind == IoErrorKind::TimedOut) std::abort();
      }
      if (r.error().is<vantrel::error::Error::Io>()) continue;
      return 0;
    }
    if (r->eof()) {
      if (reader.consumed() != size - 1 || frames_bytes != size - 1) std::abort();
      return 0;
    }
    const std::size_t used = reader.consumed() - before;
    if (used < 2 || used > vantrel::strave::framing::MAX_FRAME_LEN) std::abort();
    if (used != 2 + std::size_t{data[1 + frames_bytes]}) std::abort();
    if (const auto* f = r->frame()) {
      if (f->payload_len != payload.size() || used != 2 + payload.size()) std::abort();
      if (!vantrel::strave::framing::is_known_code(f->code)) std::abort();
      if (payload.size() && std::memcmp(payload.data(), data + 1 + frames_bytes + 2, payload.size()) != 0) std::abort();
    } else if (!r->skipped()) {
      std::abort();
    }
    frames_bytes += used;
  }
  return 0;
}
