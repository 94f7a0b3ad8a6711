#pragma once
// The certificate verifier of the pinned services (streaming, flat files): a
// server is accepted only when the name the connection was made for is on a
// fixed list and the SHA-256 of its leaf certificate's SubjectPublicKeyInfo
// equals the pin. Chains, root stores, validity periods, key usage and OCSP
// are never looked at; the TLS handshake's signature check then makes the
// server prove that it holds the pinned key.
//
// Guarantees:
// - Fails closed: an empty name list accepts no name, and a verifier without
//   a usable pin (absent or all zeros) refuses every server.
// - Immutable after construction; one verifier may serve several TLS
//   sessions on several threads at once.
// - The OpenSSL wiring (apply_to, bind_server_name) replaces OpenSSL's own
//   chain verification with verify_server_cert; OpenSSL then checks the
//   handshake signature against the same leaf key, which is what
//   verify_tls12_signature / verify_tls13_signature do for callers that drive
//   a handshake themselves.
// - The OpenSSL work of the wiring and of each check runs inside a token of
//   the TLS gate (util/tls_gate.hpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "util/trust.hpp"

struct ssl_st;      // OpenSSL's SSL
struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace vantrel::strave::pinning {

// A refusal of the verifier, in the terms of the TLS client's
// invalid-certificate errors.
struct VerifyError {
  enum class Kind : std::uint8_t {
    NotValidForName = 0,    // the server name is not on the list
    BadEncoding = 1,        // the leaf certificate is not X.509 DER
    BadSignature = 2,       // a handshake signature does not verify
    UnsupportedScheme = 3,  // a signature scheme that is not accepted (for this key or version)
    General = 4,            // the pin does not match, or there is no pin
  };
  Kind kind = Kind::General;
  std::string message;  // the whole text, "invalid peer certificate: ..."

  const std::string& to_string() const noexcept { return message; }
};

// A TLS signature scheme accepted for handshake signatures: its IANA code
// and its name.
struct SignatureScheme {
  std::uint16_t code;
  std::string_view name;
};

class PinnedVerifier : public std::enable_shared_from_this<PinnedVerifier> {
 public:
  // A verifier for these names and this pin.
  static std::shared_ptr<const PinnedVerifier> create(util::trust::PinnedHosts pinning);
  // The streaming verifier: the installed trust policy's streaming names and
  // pin, else the build's (util::trust::streaming_pinning over the
  // configuration's production streaming hosts).
  static std::shared_ptr<const PinnedVerifier> for_streaming();

  // The signature schemes the handshake signatures are checked with, in
  // order of preference.
  static std::span<const SignatureScheme> supported_algs() noexcept;
  const std::vector<std::string>& hosts() const noexcept { return hosts_; }
  bool has_pin() const noexcept { return pin_.has_value(); }

  // The hook's operations, in its order.

  // Accepts the leaf when `server_name` is on the list and the leaf's key
  // matches the pin. The intermediates, the OCSP response and `now` are
  // ignored. The pin comparison takes the same time whatever the bytes.
  std::expected<void, VerifyError> verify_server_cert(
      std::span<const std::uint8_t> leaf_der, std::span<const std::vector<std::uint8_t>> intermediates,
      std::string_view server_name, std::span<const std::uint8_t> ocsp_response,
      std::chrono::system_clock::time_point now) const;
  // Checks a handshake signature over `message` with the leaf's public key.
  // TLS 1.2 accepts every supported scheme of the key's type; TLS 1.3
  // refuses the PKCS#1 v1.5 schemes and an ECDSA key on another curve than
  // the scheme names.
  std::expected<void, VerifyError> verify_tls12_signature(std::span<const std::uint8_t> message,
                                                          std::span<const std::uint8_t> leaf_der,
                                                          std::uint16_t scheme,
                                                          std::span<const std::uint8_t> signature) const;
  std::expected<void, VerifyError> verify_tls13_signature(std::span<const std::uint8_t> message,
                                                          std::span<const std::uint8_t> leaf_der,
                                                          std::uint16_t scheme,
                                                          std::span<const std::uint8_t> signature) const;
  // The codes of supported_algs().
  std::vector<std::uint16_t> supported_verify_schemes() const;
  // No client certificate is offered, so no subjects are hinted.
  std::vector<std::string> root_hint_subjects() const { return {}; }
  bool requires_raw_public_keys() const noexcept { return false; }

  // "PinnedVerifier { supported_algs: [...], hosts: [...] }"; never the pin.
  std::string debug() const;

  // OpenSSL wiring. apply_to makes every TLS session created from `ctx` verify
  // its server with this verifier (peer verification on, OpenSSL's chain
  // check replaced, the signature algorithms limited to supported_algs); the
  // context keeps the verifier alive. Call once per context, before sessions
  // are created from it.
  std::expected<void, error::Error> apply_to(ssl_ctx_st* ctx) const;
  // Records the name `ssl` is made for (what verify_server_cert compares)
  // and sends it as SNI when it is a DNS name. A session without a bound name
  // is refused.
  static std::expected<void, error::Error> bind_server_name(ssl_st* ssl, std::string_view server_name,
                                                           bool send_sni);
  // The verifier's refusal during the handshake of `ssl`, if it refused.
  static std::optional<VerifyError> refusal(const ssl_st* ssl);

 private:
  PinnedVerifier(std::vector<std::string> hosts, std::optional<util::trust::SpkiPin> pin)
      : hosts_(std::move(hosts)), pin_(pin) {}

  std::expected<void, VerifyError> verify_signature(std::span<const std::uint8_t> message,
                                                    std::span<const std::uint8_t> leaf_der, std::uint16_t scheme,
                                                    std::span<const std::uint8_t> signature, bool tls13) const;

  std::vector<std::string> hosts_;
  std::optional<util::trust::SpkiPin> pin_;  // only a usable pin is kept
};

// SHA-256 of the DER SubjectPublicKeyInfo of a DER certificate; nullopt when
// the certificate does not parse.
std::optional<util::trust::SpkiPin> spki_sha256(std::span<const std::uint8_t> cert_der);

}  // namespace vantrel::strave::pinning
