#pragma once
// The in-process trust seam: extra root certificates that the library's TLS
// clients trust beside the system store, and the names and key pin that the
// pinned connections (streaming) accept, for tests that run real TLS peers
// with their own certificates.
//
// Guarantees:
// - Installed only by a call in the process (the tests, the Python module's
//   private testing submodule); never read from an environment variable, a
//   .env key or a configuration property.
// - Extra roots only add trust: verification of the peer's chain and name
//   stays on, and the system store stays in use. There is no switch to turn
//   verification off.
// - Pinned connections accept a server only by a name on their list and the
//   SHA-256 of its leaf key. Without a policy that names pinned hosts they use
//   the production names and pin, which are build settings: by default the
//   names are under ".invalid" and there is no pin, so nothing matches.
// - A placeholder fails closed: a policy that trusts nothing, one whose
//   certificates do not all parse, pinned hosts without a pin (or with an
//   all-zero one), a pin without hosts, or an empty host name are refused.
// - Each successful installation logs exactly one WARN event (target
//   "vantrel::util::trust"), since any installed policy is not production.
// - Thread-safe. Connections take a snapshot when they start; a later
//   installation affects only later connections.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace vantrel::util::trust {

// SHA-256 of the DER SubjectPublicKeyInfo of a server's leaf certificate.
using SpkiPin = std::array<std::uint8_t, 32>;

// One host and port of a pinned service, in walk order.
struct PinnedEndpoint {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const PinnedEndpoint&, const PinnedEndpoint&) = default;
};

// What a non-production deployment trusts in place of, or beside, the
// defaults. A policy may carry extra roots, pinning data, or both.
struct TrustPolicy {
  // PEM texts; each holds one or more "CERTIFICATE" blocks.
  std::vector<std::string> extra_root_pems;
  // Server names the streaming connections accept, compared byte for byte
  // with the name a connection was made for (a DNS name, or an IP address in
  // its text form). When empty, streaming keeps the production names and pin.
  std::vector<std::string> streaming_hosts = {};
  // The one key pin of every pinned service; required with pinned hosts.
  std::optional<SpkiPin> spki_sha256_pin = std::nullopt;
  // Server names the flat-file connections accept (as streaming_hosts), and
  // the ordered endpoints the flat-file download walks. Each endpoint's host
  // must be one of flatfile_hosts. When flatfile_hosts is empty, flat files
  // keep the production names, endpoints and pin; when it is set without
  // endpoints, the production endpoints are walked (and refused by name).
  std::vector<std::string> flatfile_hosts = {};
  std::vector<PinnedEndpoint> flatfile_endpoints = {};
};

// The names a pinned service accepts and the pin their key must match. A
// missing pin accepts no server.
struct PinnedHosts {
  std::vector<std::string> hosts;
  std::optional<SpkiPin> pin;
  bool production = true;  // false when an installed policy supplied them
};

// True for a pin that can match: present and not all zeros.
bool usable_pin(const std::optional<SpkiPin>& pin) noexcept;

// 64 hexadecimal digits (either case) as a pin; nullopt for anything else.
std::optional<SpkiPin> parse_spki_pin(std::string_view hex) noexcept;
// The pin as 64 lower-case hexadecimal digits.
std::string spki_pin_hex(const SpkiPin& pin);

// The build's streaming names (`production_hosts`, the service's production
// hosts as the caller's configuration holds them, then the build's test host)
// and pin. The pin is absent unless the build sets 64 hexadecimal digits that
// are not all zeros.
PinnedHosts production_streaming_pinning(std::vector<std::string> production_hosts);

// The streaming names and pin of the installed policy when it names streaming
// hosts, else the production ones (as production_streaming_pinning).
PinnedHosts streaming_pinning(std::vector<std::string> production_hosts);

// The build's two flat-file host names and the pin (the same pin as
// streaming: one key serves every pinned service).
PinnedHosts production_flatfile_pinning();

// The flat-file names and pin of the installed policy when it names
// flat-file hosts, else the production ones.
PinnedHosts flatfile_pinning();

// The endpoints a flat-file download walks, in order: the installed
// policy's when it names any, else the production four (first host on
// 12000 and 12001, then the second host on 12000 and 12001).
std::vector<PinnedEndpoint> flatfile_endpoints();

// An installed policy with its certificates parsed once.
class InstalledTrust {
 public:
  ~InstalledTrust();
  InstalledTrust(const InstalledTrust&) = delete;
  InstalledTrust& operator=(const InstalledTrust&) = delete;

  const TrustPolicy& policy() const noexcept { return policy_; }
  std::size_t root_count() const noexcept { return roots_.size(); }

  // Adds the extra roots to `store` (the system roots already in it stay).
  // Returns false when OpenSSL refuses one; never throws.
  bool add_roots_to(x509_store_st* store) const noexcept;

 private:
  friend std::expected<void, error::Error> install_trust_policy(TrustPolicy policy);
  InstalledTrust() = default;

  TrustPolicy policy_;
  std::vector<void*> roots_;  // X509*, owned
};

// Installs `policy` process-wide, replacing an earlier one. Refused with a
// Config error (field "trust_policy") when it trusts nothing (no certificate
// and no pinned host), a certificate does not parse, pinned hosts come
// without a usable pin, a pin comes without hosts, or a host name is empty.
std::expected<void, error::Error> install_trust_policy(TrustPolicy policy);

// Back to production trust (the system store only).
void restore_production_trust() noexcept;

// The installed policy, or nullptr under production trust.
std::shared_ptr<const InstalledTrust> current_trust_policy() noexcept;

}  // namespace vantrel::util::trust
