#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "observability/log.hpp"
#include "util/trust.hpp"

namespace util_trust_test {

using namespace vantrel;
namespace vlog = observability::log;

namespace {

// A throw-away self-signed certificate in PEM form.
std::string self_signed_pem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vantrel test root"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

}  // namespace

TEST(UtilTrust, RefusesPlaceholdersAndInstallsRealRoots) {
  util::trust::restore_production_trust();
  const std::string pem = self_signed_pem();
  // A certificate block cut short: its DER cannot be read.
  const std::string broken = pem.substr(0, pem.size() / 2) + "\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::vector<std::string> pems;
    bool accepted;
    std::size_t roots;
  };
  const std::vector<Case> cases = {
      {"no root", {}, false, 0},
      {"empty text", {""}, false, 0},
      {"not pem", {"hello"}, false, 0},
      {"broken block", {broken}, false, 0},
      {"one good, one bad", {pem, "junk"}, false, 0},
      {"one root", {pem}, true, 1},
      {"two roots in one text", {pem + pem}, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::trust::restore_production_trust();
    vlog::ScopedCapture capture(vlog::Level::Trace);
    auto r = util::trust::install_trust_policy({c.pems});
    EXPECT_EQ(r.has_value(), c.accepted);
    const auto installed = util::trust::current_trust_policy();
    EXPECT_EQ(installed != nullptr, c.accepted);
    const auto events = capture.events_with_target("vantrel::util::trust");
    if (c.accepted) {
      EXPECT_EQ(installed->root_count(), c.roots);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, vlog::Level::Warn);
    } else {
      const auto* cfg = r.error().get_if<error::Error::Config>();
      ASSERT_NE(cfg, nullptr);
      EXPECT_EQ(cfg->message.rfind("trust_policy: ", 0), 0u) << cfg->message;
      EXPECT_TRUE(events.empty());
    }
  }
  util::trust::restore_production_trust();
  EXPECT_EQ(util::trust::current_trust_policy(), nullptr);
}

}  // namespace util_trust_test
