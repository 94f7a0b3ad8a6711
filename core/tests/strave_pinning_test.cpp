// Certificate pinning of the streaming connection: the trust seam that
// supplies test names and pins, and the verifier on its own (names, pins,
// handshake signatures), checked against the fake streaming service's
// certificates and keys made here. Connecting with it is
// strave_connection_test.cpp's.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/environment.hpp"
#include "observability/log.hpp"
#include "strave/pinning.hpp"
#include "support/fake_strave.hpp"
#include "support/pins.hpp"
#include "util/trust.hpp"

namespace strave_pinning_test {

using namespace vantrel;
namespace pinning = strave::pinning;
namespace vlog = observability::log;

namespace {

// DER of the first certificate of a PEM file.
std::vector<std::uint8_t> der_of_pem_file(const std::string& path) {
  const std::string pem = test::read_text_file(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::vector<std::uint8_t> der;
  if (cert == nullptr) return der;
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert, &out);
  if (len > 0) der.assign(out, out + len);
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

// A key and a certificate of it, made here, for signature checks.
struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  std::vector<std::uint8_t> der;
  KeyAndCert(const KeyAndCert&) = delete;
  explicit KeyAndCert(EVP_PKEY* k) : key(k) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("signer"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    const bool ed = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
    X509_sign(cert, key, ed ? nullptr : EVP_sha256());
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert, &out);
    der.assign(out, out + len);
    OPENSSL_free(out);
    X509_free(cert);
  }
  ~KeyAndCert() { EVP_PKEY_free(key); }

  // Signs `message` with the given digest (nullptr for Ed25519) and padding.
  std::vector<std::uint8_t> sign(const std::string& message, const EVP_MD* md, int padding = 0) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, md, nullptr, key);
    if (padding == RSA_PKCS1_PSS_PADDING) {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md);
    }
    std::size_t len = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    EVP_DigestSign(ctx, nullptr, &len, data, message.size());
    std::vector<std::uint8_t> sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, data, message.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// --- the trust seam ----------------------------------------------------------

TEST(StravePinningPolicy, RefusesPlaceholdersAndSwitchesStreamingToTheTestNames) {
  util::trust::restore_production_trust();
  util::trust::SpkiPin pin{};
  pin[31] = 1;
  const util::trust::SpkiPin zeros{};
  struct Case {
    const char* name;
    util::trust::TrustPolicy policy;
    bool accepted;
    const char* message;  // the refusal's text after "trust_policy: "
  };
  const std::vector<Case> cases = {
      {"nothing at all", {{}, {}, std::nullopt}, false, "a trust policy must name at least one root certificate or pinned host"},
      {"hosts without a pin", {{}, {"127.0.0.1"}, std::nullopt}, false, "pinned streaming hosts need an SPKI SHA-256 pin"},
      {"hosts with an all-zero pin", {{}, {"127.0.0.1"}, zeros}, false, "the SPKI SHA-256 pin is all zeros"},
      {"a pin without hosts", {{}, {}, pin}, false, "an SPKI SHA-256 pin needs at least one pinned host"},
      {"an all-zero pin without hosts", {{}, {}, zeros}, false, "the SPKI SHA-256 pin is all zeros"},
      {"an empty host", {{}, {"127.0.0.1", ""}, pin}, false, "streaming host 2 is empty"},
      {"hosts and a pin", {{}, {"127.0.0.1", "localhost"}, pin}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::trust::restore_production_trust();
    vlog::ScopedCapture capture(vlog::Level::Trace);
    auto r = util::trust::install_trust_policy(c.policy);
    ASSERT_EQ(r.has_value(), c.accepted);
    const auto events = capture.events_with_target("vantrel::util::trust");
    const auto active = util::trust::streaming_pinning(config::build_settings::prod_streaming_hosts());
    if (c.accepted) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, vlog::Level::Warn);
      EXPECT_FALSE(active.production);
      EXPECT_EQ(active.hosts, c.policy.streaming_hosts);
      EXPECT_EQ(active.pin, c.policy.spki_sha256_pin);
    } else {
      const auto* cfg = r.error().get_if<error::Error::Config>();
      ASSERT_NE(cfg, nullptr);
      EXPECT_EQ(cfg->message, std::string("trust_policy: ") + c.message);
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(util::trust::current_trust_policy(), nullptr);
      EXPECT_TRUE(active.production);
    }
  }
  util::trust::restore_production_trust();
}

TEST(StravePinningPolicy, ProductionNamesNeverResolveAndThereIsNoPin) {
  util::trust::restore_production_trust();
  const auto production = util::trust::streaming_pinning(config::build_settings::prod_streaming_hosts());
  EXPECT_TRUE(production.production);
  ASSERT_EQ(production.hosts.size(), 3u);
  for (const auto& h : production.hosts) {
    EXPECT_TRUE(h.ends_with(".invalid")) << h;
  }
  EXPECT_FALSE(production.pin.has_value());
}

TEST(StravePinningPolicy, PinTextRoundTripsAndRefusesMalformedText) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  const auto pin = util::trust::parse_spki_pin(hex);
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ((*pin)[1], 0x11);
  EXPECT_EQ((*pin)[31], 0xff);
  std::string lower = hex;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(util::trust::spki_pin_hex(*pin), lower);
  for (const std::string& bad : {std::string(""), hex.substr(2), hex + "00", "zz" + hex.substr(2), " " + hex.substr(1)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(util::trust::parse_spki_pin(bad).has_value());
  }
  EXPECT_FALSE(util::trust::usable_pin(std::nullopt));
  EXPECT_FALSE(util::trust::usable_pin(util::trust::SpkiPin{}));
  EXPECT_TRUE(util::trust::usable_pin(pin));
}

// --- the verifier on its own -------------------------------------------------

class StraveVerifier : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new test::FakeStrave("good,foreign"); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  static std::string cert_path(const char* name) { return fake_->ready().at("dir").get<std::string>() + "/" + name; }
  static test::FakeStrave* fake_;
};
test::FakeStrave* StraveVerifier::fake_ = nullptr;

TEST_F(StraveVerifier, AcceptsOnlyAListedNameWithThePinnedKey) {
  const auto good = der_of_pem_file(cert_path("good.pem"));
  const auto expired = der_of_pem_file(cert_path("expired.pem"));
  const auto foreign = der_of_pem_file(cert_path("foreign.pem"));
  ASSERT_FALSE(good.empty());
  ASSERT_EQ(pinning::spki_sha256(good), fake_->pin());
  ASSERT_EQ(pinning::spki_sha256(expired), fake_->pin());
  ASSERT_EQ(pinning::spki_sha256(foreign), fake_->foreign_pin());
  std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  const std::string weird = "we\"ird\\host\n";
  const std::string mismatch =
      "invalid peer certificate: SPKI pin mismatch: presented leaf SubjectPublicKeyInfo did not match the expected "
      "Orvalis pin for host \"127.0.0.1\"";
  util::trust::SpkiPin zeros{};
  using K = pinning::VerifyError::Kind;
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    std::optional<util::trust::SpkiPin> pin;
    const std::vector<std::uint8_t>* leaf;
    std::string server_name;
    std::optional<K> refused;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"listed name, pinned key", {"stream.test", "127.0.0.1"}, fake_->pin(), &good, "127.0.0.1", std::nullopt, ""},
      {"expired certificate of the pinned key", {"127.0.0.1"}, fake_->pin(), &expired, "127.0.0.1", std::nullopt, ""},
      {"another key", {"127.0.0.1"}, fake_->pin(), &foreign, "127.0.0.1", K::General,
       "invalid peer certificate: SPKI pin mismatch: presented leaf SubjectPublicKeyInfo did not match the expected "
       "Orvalis pin for host \"127.0.0.1\""},
      {"the pinned key's digest with its first byte flipped", {"127.0.0.1"}, test::flipped(fake_->pin(), 0),
       &good, "127.0.0.1", K::General, mismatch},
      {"the pinned key's digest with a middle byte flipped", {"127.0.0.1"}, test::flipped(fake_->pin(), 16),
       &good, "127.0.0.1", K::General, mismatch},
      {"the pinned key's digest with its last byte flipped", {"127.0.0.1"}, test::flipped(fake_->pin(), 31),
       &good, "127.0.0.1", K::General, mismatch},
      {"name in quotes with escapes", {weird}, fake_->pin(), &foreign, weird, K::General,
       "invalid peer certificate: SPKI pin mismatch: presented leaf SubjectPublicKeyInfo did not match the expected "
       "Orvalis pin for host \"we\\\"ird\\\\host\\n\""},
      {"name not listed", {"localhost"}, fake_->pin(), &good, "127.0.0.1", K::NotValidForName,
       "invalid peer certificate: certificate not valid for name \"127.0.0.1\""},
      {"names compare byte for byte", {"Stream.Test"}, fake_->pin(), &good, "stream.test", K::NotValidForName,
       "invalid peer certificate: certificate not valid for name \"stream.test\""},
      {"empty list", {}, fake_->pin(), &good, "127.0.0.1", K::NotValidForName,
       "invalid peer certificate: certificate not valid for name \"127.0.0.1\""},
      {"not a certificate", {"127.0.0.1"}, fake_->pin(), &truncated, "127.0.0.1", K::BadEncoding,
       "invalid peer certificate: BadEncoding"},
      {"no pin", {"127.0.0.1"}, std::nullopt, &good, "127.0.0.1", K::General,
       "invalid peer certificate: no SPKI pin is configured; refusing host \"127.0.0.1\""},
      {"all-zero pin", {"127.0.0.1"}, zeros, &good, "127.0.0.1", K::General,
       "invalid peer certificate: no SPKI pin is configured; refusing host \"127.0.0.1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verifier = pinning::PinnedVerifier::create({c.hosts, c.pin, false});
    const auto r = verifier->verify_server_cert(*c.leaf, {}, c.server_name, {}, std::chrono::system_clock::now());
    ASSERT_EQ(r.has_value(), !c.refused.has_value());
    if (c.refused) {
      EXPECT_EQ(r.error().kind, *c.refused);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST_F(StraveVerifier, ExtraRootsAloneLeaveStreamingOnTheProductionNames) {
  util::trust::restore_production_trust();
  ASSERT_TRUE(util::trust::install_trust_policy({{test::read_text_file(fake_->ready().at("ca_pem").get<std::string>())}}));
  const auto active = util::trust::streaming_pinning(config::build_settings::prod_streaming_hosts());
  EXPECT_TRUE(active.production);
  EXPECT_EQ(active.hosts, util::trust::production_streaming_pinning(config::build_settings::prod_streaming_hosts()).hosts);
  util::trust::restore_production_trust();
}

TEST_F(StraveVerifier, DescribesItselfWithoutThePinAndOffersNoHints) {
  const auto verifier = pinning::PinnedVerifier::create({{"a.test", "b.test"}, fake_->pin(), false});
  const std::string debug = verifier->debug();
  EXPECT_EQ(debug.rfind("PinnedVerifier { supported_algs: [", 0), 0u) << debug;
  EXPECT_NE(debug.find("hosts: [\"a.test\", \"b.test\"]"), std::string::npos) << debug;
  EXPECT_EQ(debug.find(util::trust::spki_pin_hex(fake_->pin())), std::string::npos);
  EXPECT_TRUE(verifier->root_hint_subjects().empty());
  EXPECT_FALSE(verifier->requires_raw_public_keys());
  const auto schemes = verifier->supported_verify_schemes();
  ASSERT_EQ(schemes.size(), pinning::PinnedVerifier::supported_algs().size());
  for (std::size_t i = 0; i < schemes.size(); ++i) {
    EXPECT_EQ(schemes[i], pinning::PinnedVerifier::supported_algs()[i].code);
  }
}

TEST(StraveVerifierSignatures, ChecksHandshakeSignaturesWithTheLeafKey) {
  const KeyAndCert p256(EVP_EC_gen("P-256"));
  const KeyAndCert p384(EVP_EC_gen("P-384"));
  const KeyAndCert ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  const KeyAndCert rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  const std::string message = "the handshake transcript";
  const auto verifier = pinning::PinnedVerifier::create({{"x"}, std::nullopt, false});
  using K = pinning::VerifyError::Kind;
  struct Case {
    const char* name;
    const KeyAndCert* key;
    std::uint16_t scheme;
    std::vector<std::uint8_t> signature;
    bool tls13;
    std::optional<K> refused;
  };
  auto tampered = p256.sign(message, EVP_sha256());
  tampered.back() ^= 0x01;
  const std::vector<Case> cases = {
      {"P-256 under TLS 1.3", &p256, 0x0403, p256.sign(message, EVP_sha256()), true, std::nullopt},
      {"P-256 under TLS 1.2", &p256, 0x0403, p256.sign(message, EVP_sha256()), false, std::nullopt},
      {"tampered signature", &p256, 0x0403, tampered, true, K::BadSignature},
      {"P-256 key named as P-384 under TLS 1.3", &p256, 0x0503, p256.sign(message, EVP_sha384()), true,
       K::UnsupportedScheme},
      {"P-256 key with SHA-384 under TLS 1.2", &p256, 0x0503, p256.sign(message, EVP_sha384()), false, std::nullopt},
      {"P-384 under TLS 1.3", &p384, 0x0503, p384.sign(message, EVP_sha384()), true, std::nullopt},
      {"Ed25519", &ed, 0x0807, ed.sign(message, nullptr), true, std::nullopt},
      {"RSA-PSS", &rsa, 0x0804, rsa.sign(message, EVP_sha256(), RSA_PKCS1_PSS_PADDING), true, std::nullopt},
      {"RSA PKCS#1 under TLS 1.2", &rsa, 0x0401, rsa.sign(message, EVP_sha256(), RSA_PKCS1_PADDING), false,
       std::nullopt},
      {"RSA PKCS#1 under TLS 1.3", &rsa, 0x0401, rsa.sign(message, EVP_sha256(), RSA_PKCS1_PADDING), true,
       K::UnsupportedScheme},
      {"scheme of another key type", &rsa, 0x0403, p256.sign(message, EVP_sha256()), false, K::UnsupportedScheme},
      {"unknown scheme", &p256, 0x0201, p256.sign(message, EVP_sha256()), false, K::UnsupportedScheme},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = c.tls13 ? verifier->verify_tls13_signature(bytes_of(message), c.key->der, c.scheme, c.signature)
                           : verifier->verify_tls12_signature(bytes_of(message), c.key->der, c.scheme, c.signature);
    ASSERT_EQ(r.has_value(), !c.refused.has_value()) << (r ? "" : r.error().message);
    if (c.refused) {
      EXPECT_EQ(r.error().kind, *c.refused);
    }
  }
}

}  // namespace strave_pinning_test
