#include "util/trust.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <mutex>
#include <new>
#include <utility>

#include "observability/log.hpp"
#include "util/fork.hpp"
#include "util/openssl_error.hpp"
#include "util/tls_gate.hpp"

// The streaming service's test host and the pin of its key are build
// settings like the production host names (which the configuration holds);
// their defaults never match: a name under ".invalid" and no pin.
#ifndef VANTREL_STREAMING_TEST_HOST
#define VANTREL_STREAMING_TEST_HOST "stream-test.vantrel.invalid"
#endif
// The flat-file service's two hosts, build settings with the same kind of
// defaults.
#ifndef VANTREL_FLATFILE_HOST_1
#define VANTREL_FLATFILE_HOST_1 "flatfiles-1.vantrel.invalid"
#endif
#ifndef VANTREL_FLATFILE_HOST_2
#define VANTREL_FLATFILE_HOST_2 "flatfiles-2.vantrel.invalid"
#endif
#ifndef VANTREL_SPKI_SHA256_PIN
#define VANTREL_SPKI_SHA256_PIN ""
#endif

namespace vantrel::util::trust {

namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<const InstalledTrust> policy;  // guarded by mutex
};

// Never destroyed (a reconnecting I/O thread may still read the policy while
// exit runs), and made in place, so that nothing can fail here.
Installed& installed_state() noexcept {
  alignas(Installed) static unsigned char storage[sizeof(Installed)];
  static Installed& state = []() -> Installed& {
    auto& made = *::new (storage) Installed();
    // The policy stays installed in a forked child; only the lock is made anew.
    fork::renew_in_child(made.mutex);
    return made;
  }();
  return state;
}

// Every CERTIFICATE block of one PEM text; an empty list or a broken block
// is an error.
std::expected<std::vector<X509*>, std::string> parse_pem(const std::string& pem) {
  const tls_gate::Token token;
  std::vector<X509*> certs;
  auto fail = [&certs](std::string text) {
    for (X509* c : certs) X509_free(c);
    return std::unexpected(std::move(text));
  };
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return fail(util::openssl_error_text("no certificate found"));
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  const unsigned long last = ERR_peek_last_error();
  BIO_free(bio);
  // Reading stops with "no start line" at the end of the text; anything else
  // is a broken block.
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return fail(util::openssl_error_text("no certificate found"));
  }
  ERR_clear_error();
  if (certs.empty()) return fail("no certificate found");
  return certs;
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Why the pinning part of a policy cannot be installed, or nullopt.
std::optional<std::string> pinning_refusal(const TrustPolicy& policy) {
  for (std::size_t i = 0; i < policy.streaming_hosts.size(); ++i) {
    if (policy.streaming_hosts[i].empty()) return fmt::format("streaming host {} is empty", i + 1);
  }
  for (std::size_t i = 0; i < policy.flatfile_hosts.size(); ++i) {
    if (policy.flatfile_hosts[i].empty()) return fmt::format("flat-file host {} is empty", i + 1);
  }
  for (std::size_t i = 0; i < policy.flatfile_endpoints.size(); ++i) {
    const auto& ep = policy.flatfile_endpoints[i];
    bool listed = false;
    for (const auto& h : policy.flatfile_hosts) listed = listed || h == ep.host;
    if (!listed) return fmt::format("flat-file endpoint {} names a host that is not a pinned flat-file host", i + 1);
  }
  if (policy.spki_sha256_pin && !usable_pin(policy.spki_sha256_pin)) {
    return std::string("the SPKI SHA-256 pin is all zeros");
  }
  if (!policy.streaming_hosts.empty() && !policy.spki_sha256_pin) {
    return std::string("pinned streaming hosts need an SPKI SHA-256 pin");
  }
  if (!policy.flatfile_hosts.empty() && !policy.spki_sha256_pin) {
    return std::string("pinned flat-file hosts need an SPKI SHA-256 pin");
  }
  if (policy.streaming_hosts.empty() && policy.flatfile_hosts.empty() && policy.spki_sha256_pin) {
    return std::string("an SPKI SHA-256 pin needs at least one pinned host");
  }
  return std::nullopt;
}

}  // namespace

bool usable_pin(const std::optional<SpkiPin>& pin) noexcept {
  if (!pin) return false;
  std::uint8_t any = 0;
  for (std::uint8_t b : *pin) any = static_cast<std::uint8_t>(any | b);
  return any != 0;
}

std::optional<SpkiPin> parse_spki_pin(std::string_view hex) noexcept {
  SpkiPin pin{};
  if (hex.size() != pin.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < pin.size(); ++i) {
    const int hi = hex_digit(hex[2 * i]);
    const int lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    pin[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return pin;
}

std::string spki_pin_hex(const SpkiPin& pin) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(pin.size() * 2);
  for (std::uint8_t b : pin) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

PinnedHosts production_streaming_pinning(std::vector<std::string> production_hosts) {
  PinnedHosts out;
  out.hosts = std::move(production_hosts);
  out.hosts.emplace_back(VANTREL_STREAMING_TEST_HOST);
  auto pin = parse_spki_pin(VANTREL_SPKI_SHA256_PIN);
  if (usable_pin(pin)) out.pin = pin;
  out.production = true;
  return out;
}

PinnedHosts streaming_pinning(std::vector<std::string> production_hosts) {
  if (auto installed = current_trust_policy(); installed && !installed->policy().streaming_hosts.empty()) {
    return PinnedHosts{installed->policy().streaming_hosts, installed->policy().spki_sha256_pin, false};
  }
  return production_streaming_pinning(std::move(production_hosts));
}

PinnedHosts production_flatfile_pinning() {
  PinnedHosts out;
  out.hosts = {std::string(VANTREL_FLATFILE_HOST_1), std::string(VANTREL_FLATFILE_HOST_2)};
  auto pin = parse_spki_pin(VANTREL_SPKI_SHA256_PIN);
  if (usable_pin(pin)) out.pin = pin;
  out.production = true;
  return out;
}

PinnedHosts flatfile_pinning() {
  if (auto installed = current_trust_policy(); installed && !installed->policy().flatfile_hosts.empty()) {
    return PinnedHosts{installed->policy().flatfile_hosts, installed->policy().spki_sha256_pin, false};
  }
  return production_flatfile_pinning();
}

std::vector<PinnedEndpoint> flatfile_endpoints() {
  if (auto installed = current_trust_policy(); installed && !installed->policy().flatfile_endpoints.empty()) {
    return installed->policy().flatfile_endpoints;
  }
  return {{VANTREL_FLATFILE_HOST_1, 12000},
          {VANTREL_FLATFILE_HOST_1, 12001},
          {VANTREL_FLATFILE_HOST_2, 12000},
          {VANTREL_FLATFILE_HOST_2, 12001}};
}

InstalledTrust::~InstalledTrust() {
  const tls_gate::Token token;
  for (void* c : roots_) X509_free(static_cast<X509*>(c));
}

bool InstalledTrust::add_roots_to(x509_store_st* store) const noexcept {
  if (store == nullptr) return false;
  const tls_gate::Token token;
  for (void* c : roots_) {
    if (X509_STORE_add_cert(store, static_cast<X509*>(c)) != 1) {
      // The same root added twice is not a failure.
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        return false;
      }
      ERR_clear_error();
    }
  }
  return true;
}

std::expected<void, error::Error> install_trust_policy(TrustPolicy policy) {
  if (policy.extra_root_pems.empty() && policy.streaming_hosts.empty() && policy.flatfile_hosts.empty() &&
      !policy.spki_sha256_pin) {
    return std::unexpected(error::Error::config_invalid(
        "trust_policy", "a trust policy must name at least one root certificate or pinned host"));
  }
  if (auto refusal = pinning_refusal(policy)) {
    return std::unexpected(error::Error::config_invalid("trust_policy", std::move(*refusal)));
  }
  std::shared_ptr<InstalledTrust> installed(new InstalledTrust());
  for (std::size_t i = 0; i < policy.extra_root_pems.size(); ++i) {
    auto certs = parse_pem(policy.extra_root_pems[i]);
    if (!certs) {
      return std::unexpected(error::Error::config_invalid(
          "trust_policy", fmt::format("root certificate {} is not a valid PEM certificate: {}", i + 1, certs.error())));
    }
    for (X509* c : *certs) installed->roots_.push_back(c);
  }
  installed->policy_ = std::move(policy);
  const std::size_t roots = installed->roots_.size();
  const std::size_t pinned = installed->policy_.streaming_hosts.size();
  const std::size_t flatfile = installed->policy_.flatfile_hosts.size();
  // The policy it replaces is freed once the lock is let go: its roots'
  // freeing is a step of TLS work (util/tls_gate.hpp), and a step in
  // progress may be waiting for the lock (a channel's TLS configuration).
  std::shared_ptr<const InstalledTrust> replaced;
  {
    Installed& state = installed_state();
    std::lock_guard lock(state.mutex);
    replaced = std::exchange(state.policy, std::move(installed));
  }
  replaced.reset();
  VANTREL_WARN("vantrel::util::trust",
               "non-production trust policy installed: test roots or pinned test hosts are trusted",
               observability::log::field("extra_roots", roots), observability::log::field("streaming_hosts", pinned),
               observability::log::field("flatfile_hosts", flatfile));
  return {};
}

void restore_production_trust() noexcept {
  std::shared_ptr<const InstalledTrust> old;
  Installed& state = installed_state();
  std::lock_guard lock(state.mutex);
  old = std::exchange(state.policy, nullptr);
}

std::shared_ptr<const InstalledTrust> current_trust_policy() noexcept {
  Installed& state = installed_state();
  std::lock_guard lock(state.mutex);
  return state.policy;
}

}  // namespace vantrel::util::trust
