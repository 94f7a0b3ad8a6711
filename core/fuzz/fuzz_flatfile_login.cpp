// Walks arbitrary bytes as the flat-file service's replies to a login, frame
// by frame, the way the session's reply loop reads them. Checks that the loop
// ends within its reply limit, that a login is accepted only after both a
// METADATA bundle and SESSION_TOKEN or CONNECTED, that the bundle is valid
// UTF-8 whatever the payload, and that every refusal displays.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "flatfiles/framing.hpp"
#include "flatfiles/session.hpp"
#include "fuzz_support.hpp"

namespace ff = vantrel::flatfiles;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  ff::session::LoginReplies replies;
  bool saw_metadata = false;
  bool saw_established = false;
  for (int i = 0; i < ff::session::LoginReplies::kMaxReplies; ++i) {
    if (rest.size() < ff::framing::kHeaderLen) return 0;  // the read would end with "early eof"
    auto header = ff::framing::decode_header(rest.first<ff::framing::kHeaderLen>());
    rest = rest.subspan(ff::framing::kHeaderLen);
    if (!header) {
      (void)header.error().to_string();
      return 0;
    }
    if (header->payload_len > ff::framing::kMaxFramePayload) std::abort();
    if (header->payload_len > rest.size()) return 0;
    const auto payload = rest.first(header->payload_len);
    rest = rest.subspan(header->payload_len);
    saw_metadata = saw_metadata || header->msg_code == ff::framing::METADATA;
    saw_established = saw_established || header->msg_code == ff::framing::SESSION_TOKEN ||
                      header->msg_code == ff::framing::CONNECTED;
    auto verdict = replies.take(header->msg_code, payload);
    if (!verdict) continue;
    if (!*verdict) {
      if (verdict->error().to_string().empty()) std::abort();
      return 0;
    }
    if (!saw_metadata || !saw_established) std::abort();
    const std::string& bundle = **verdict;
    if (!vantrel::fuzz::valid_utf8(bundle)) std::abort();
    return 0;
  }
  if (replies.exhausted().to_string().empty()) std::abort();
  return 0;
}
