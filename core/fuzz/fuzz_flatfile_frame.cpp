// Walks arbitrary bytes as a sequence of flat-file frames: every header is
// decoded (the 64 MiB cap checked before any payload is taken), each frame
// classified as the download driver would, and DISCONNECTED payloads read
// for their ordinal. Checks that an accepted header never announces more
// than the cap and that classification never fails on a data frame of the
// attempt's own id.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "flatfiles/download.hpp"
#include "flatfiles/framing.hpp"

namespace ff = vantrel::flatfiles;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  const std::uint64_t attempt_id = size > 0 ? data[0] : 0;
  std::uint64_t received = 0;
  while (rest.size() >= ff::framing::kHeaderLen) {
    auto header = ff::framing::decode_header(rest.first<ff::framing::kHeaderLen>());
    rest = rest.subspan(ff::framing::kHeaderLen);
    if (!header) return 0;
    if (header->payload_len > ff::framing::kMaxFramePayload) std::abort();
    if (header->payload_len > rest.size()) return 0;
    ff::framing::FlatFrame frame;
    frame.msg_code = header->msg_code;
    frame.request_id = header->request_id;
    frame.payload.assign(rest.begin(), rest.begin() + header->payload_len);
    rest = rest.subspan(header->payload_len);
    (void)ff::framing::disconnect_ordinal(frame.payload);
    auto action = ff::download::classify_stream_frame(frame, attempt_id, received);
    const bool own_data = (frame.msg_code == ff::framing::FLAT_FILE || frame.msg_code == ff::framing::FLAT_FILE_END) &&
                          frame.request_id == static_cast<std::int64_t>(attempt_id);
    if (own_data && !action) std::abort();
    if (action && *action == ff::download::FrameAction::Data) received += frame.payload.size();
  }
  return 0;
}
