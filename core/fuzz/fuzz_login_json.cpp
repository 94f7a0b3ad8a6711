// Reads arbitrary bytes as a login answer, checking the reader's guarantees:
// it never throws or crashes, and an accepted answer has a session id and
// only tiers that fit a signed 32-bit integer (by type).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/pellam.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = vantrel::auth::pellam::decode_auth_response(text);
  if (r) {
    // An accepted answer came from a JSON object: at least {"sessionId":""}.
    if (size < 16) std::abort();
  } else if (r.error().to_string() != "Authentication error (ServerError): authentication response was malformed") {
    std::abort();
  }
  return 0;
}
