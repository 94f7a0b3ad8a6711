#include "util/trust.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "observability/log.hpp"

namespace vantrel::util::trust {

namespace {

std::mutex g_mutex;
std::shared_ptr<const InstalledTrust> g_installed;  // guarded by g_mutex

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no certificate found";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Every CERTIFICATE block of one PEM text; an empty list or a broken block
// is an error.
std::expected<std::vector<X509*>, std::string> parse_pem(const std::string& pem) {
  std::vector<X509*> certs;
  auto fail = [&certs](std::string text) {
    for (X509* c : certs) X509_free(c);
    return std::unexpected(std::move(text));
  };
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return fail(openssl_error_text());
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  const unsigned long last = ERR_peek_last_error();
  BIO_free(bio);
  // Reading stops with "no start line" at the end of the text; anything else
  // is a broken block.
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return fail(openssl_error_text());
  }
  ERR_clear_error();
  if (certs.empty()) return fail("no certificate found");
  return certs;
}

}  // namespace

InstalledTrust::~InstalledTrust() {
  for (void* c : roots_) X509_free(static_cast<X509*>(c));
}

bool InstalledTrust::add_roots_to(x509_store_st* store) const noexcept {
  if (store == nullptr) return false;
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
  if (policy.extra_root_pems.empty()) {
    return std::unexpected(error::Error::config_invalid("trust_policy", "a trust policy must name at least one root certificate"));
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
  {
    std::lock_guard lock(g_mutex);
    g_installed = std::move(installed);
  }
  VANTREL_WARN("vantrel::util::trust", "non-production trust policy installed: extra root certificates are trusted",
               observability::log::field("extra_roots", roots));
  return {};
}

void restore_production_trust() noexcept {
  std::shared_ptr<const InstalledTrust> old;
  std::lock_guard lock(g_mutex);
  old = std::exchange(g_installed, nullptr);
}

std::shared_ptr<const InstalledTrust> current_trust_policy() noexcept {
  std::lock_guard lock(g_mutex);
  return g_installed;
}

}  // namespace vantrel::util::trust
