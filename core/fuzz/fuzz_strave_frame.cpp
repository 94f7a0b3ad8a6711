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

namespace {

using vantrel::error::IoError;
using vantrel::error::IoErrorKind;

// The first input byte seeds the piece sizes and the injected errors; the
// rest is the stream.
class FuzzReader final : public vantrel::strave::framing::ByteReader {
 public:
  FuzzReader(std::span<const std::uint8_t> bytes, std::uint8_t seed, vantrel::strave::clock::ManualClock& clock)
      : bytes_(bytes), seed_(seed | 1u), clock_(clock) {}

  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buf) override {
    seed_ = static_cast<std::uint8_t>(seed_ * 37u + 11u);
    if (seed_ % 7 == 0) {
      clock_.advance(std::chrono::milliseconds(25));
      return std::unexpected(IoError{IoErrorKind::TimedOut, "timed out"});
    }
    if (seed_ % 11 == 0) return std::unexpected(IoError{IoErrorKind::Interrupted, "interrupted"});
    if (at_ == bytes_.size()) return 0;
    const std::size_t piece = std::min<std::size_t>({buf.size(), bytes_.size() - at_, std::size_t{seed_ % 9u} + 1});
    std::memcpy(buf.data(), bytes_.data() + at_, piece);
    at_ += piece;
    return piece;
  }

  std::size_t consumed() const noexcept { return at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  std::uint8_t seed_;
  vantrel::strave::clock::ManualClock& clock_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  vantrel::strave::clock::ManualClock clock;
  FuzzReader reader(std::span<const std::uint8_t>(data + 1, size - 1), data[0], clock);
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
