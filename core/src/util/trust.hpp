#pragma once
// The in-process trust seam: extra root certificates that the library's TLS
// clients trust beside the system store, for tests that run real TLS peers
// with their own certificate authority.
//
// Guarantees:
// - Installed only by a call in the process (the tests, the Python module's
//   private testing submodule); never read from an environment variable, a
//   .env key or a configuration property.
// - A policy only adds trust: verification of the peer's chain and name stays
//   on, and the system store stays in use. There is no switch to turn
//   verification off.
// - An empty policy, or one whose certificates do not all parse, is refused:
//   a placeholder fails closed.
// - Each successful installation logs exactly one WARN event (target
//   "vantrel::util::trust"), since any installed policy is not production.
// - Thread-safe. Connections take a snapshot when they start; a later
//   installation affects only later connections.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace vantrel::util::trust {

// What a non-production deployment trusts in addition to the defaults. A
// struct so that it can grow (pinned host lists for streaming and flat files
// will join it).
struct TrustPolicy {
  // PEM texts; each holds one or more "CERTIFICATE" blocks.
  std::vector<std::string> extra_root_pems;
};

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
// Config error (field "trust_policy") when it has no certificate or one does
// not parse.
std::expected<void, error::Error> install_trust_policy(TrustPolicy policy);

// Back to production trust (the system store only).
void restore_production_trust() noexcept;

// The installed policy, or nullptr under production trust.
std::shared_ptr<const InstalledTrust> current_trust_policy() noexcept;

}  // namespace vantrel::util::trust
