// Fuzzes what the gRPC transport parses from peer bytes: the status details
// (google.rpc.Status / RetryInfo), the message framing, and the trailer
// codings (grpc-message, grpc-status-details-bin, http_status_code).
//
// The first byte picks the target; the rest is the input. For the framing,
// the input is fed in chunks whose sizes come from the input itself.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>

#include "grpc/framing.hpp"
#include "grpc/status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::grpc;
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  std::span<const std::uint8_t> in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (selector % 4) {
    case 0: {
      const auto hint = status::retry_hint_from_details(in);
      if (hint && hint->nanos > 999'999'999u) __builtin_trap();
      break;
    }
    case 1: {
      framing::MessageAssembler assembler(selector < 128 ? 64 : 4096);
      std::deque<framing::Message> out;
      std::size_t pos = 0;
      std::uint64_t total = 0;
      while (pos < in.size()) {
        const std::size_t chunk = 1 + in[pos] % 97;
        const std::size_t n = chunk < in.size() - pos ? chunk : in.size() - pos;
        if (assembler.push(in.subspan(pos, n), out)) break;
        pos += n;
      }
      for (const auto& m : out) {
        if (m.body.size() > (selector < 128 ? 64u : 4096u)) __builtin_trap();
        if (m.end_offset < total) __builtin_trap();
        total = m.end_offset;
      }
      break;
    }
    case 2:
      (void)framing::percent_decode(text);
      (void)framing::base64_decode(text);
      break;
    default:
      (void)status::parse_http_status(text);
      break;
  }
  return 0;
}
