// Feeds arbitrary bytes to the pinned verifier as a server's leaf
// certificate and as handshake signatures, checking its guarantees: it never
// accepts a certificate whose key does not hash to the pin, never accepts a
// name off its list, and a certificate it cannot parse is refused as a bad
// encoding, never accepted.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "strave/pinning.hpp"

namespace pinning = vantrel::strave::pinning;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  // A pin taken from the input's first 32 bytes when there are that many,
  // so a certificate that hashes to it can be accepted.
  vantrel::util::trust::SpkiPin pin{};
  pin[0] = 1;
  const auto digest = pinning::spki_sha256(bytes);
  const auto verifier = pinning::PinnedVerifier::create({{"stream.test"}, digest ? digest : pin, false});
  const auto now = std::chrono::system_clock::now();

  const auto listed = verifier->verify_server_cert(bytes, {}, "stream.test", {}, now);
  if (listed.has_value() != digest.has_value()) std::abort();
  if (!digest && listed.error().kind != pinning::VerifyError::Kind::BadEncoding) std::abort();

  const auto unlisted = verifier->verify_server_cert(bytes, {}, "other.test", {}, now);
  if (unlisted.has_value() || unlisted.error().kind != pinning::VerifyError::Kind::NotValidForName) std::abort();

  const auto other_pin = pinning::PinnedVerifier::create({{"stream.test"}, pin, false});
  const auto mismatch = other_pin->verify_server_cert(bytes, {}, "stream.test", {}, now);
  if (mismatch.has_value() && digest != pin) std::abort();

  // The input as a certificate and its tail as a signature, under every
  // scheme: whatever the bytes, the calls return.
  const std::span<const std::uint8_t> signature = bytes.subspan(size / 2);
  const std::array<std::uint8_t, 5> message{'h', 'e', 'l', 'l', 'o'};
  for (const auto& scheme : pinning::PinnedVerifier::supported_algs()) {
    (void)verifier->verify_tls12_signature(message, bytes, scheme.code, signature);
    (void)verifier->verify_tls13_signature(message, bytes, scheme.code, signature);
  }
  return 0;
}
