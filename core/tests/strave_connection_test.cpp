// The streaming connection: host order, the walk over hosts, certificate
// pinning and the trust seam that supplies test names and pins, the stream's
// reads and writes; against the fake streaming service over real TLS.

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/environment.hpp"
#include "observability/log.hpp"
#include "strave/connection.hpp"
#include "strave/framing.hpp"
#include "strave/pinning.hpp"
#include "support/fake_strave.hpp"
#include "support/host_names.hpp"
#include "util/trust.hpp"

namespace strave_connection_test {

using namespace vantrel;
using namespace std::chrono_literals;
namespace conn = strave::connection;
namespace pinning = strave::pinning;
namespace vlog = observability::log;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "vantrel::strave::connection";

config::HostList hosts_of(std::initializer_list<std::pair<const char*, std::uint16_t>> list) {
  config::HostList out;
  for (const auto& [h, p] : list) out.push_back(config::HostPort{h, p});
  return out;
}

std::vector<std::uint16_t> ports_of(const config::HostList& hosts) {
  std::vector<std::uint16_t> out;
  for (const auto& h : hosts) out.push_back(h.port);
  return out;
}

const error::Error::Stream* stream_error(const error::Error& e) { return e.get_if<error::Error::Stream>(); }

std::string addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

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

// The pin with the bits of one byte inverted: a key that differs from the
// pinned one in that byte alone.
util::trust::SpkiPin flipped(util::trust::SpkiPin pin, std::size_t at) {
  pin[at] = static_cast<std::uint8_t>(~pin[at]);
  return pin;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// --- host order --------------------------------------------------------------

TEST(StraveConnection, OrdersHostsWithThePreferredFirst) {
  const auto four = hosts_of({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
  struct Case {
    const char* name;
    config::HostList hosts;
    std::optional<std::size_t> preferred;
    std::vector<std::uint16_t> expected;
  };
  const std::vector<Case> cases = {
      {"preferred in the middle", four, 2, {3, 1, 2, 4}},
      {"preferred last", four, 3, {4, 1, 2, 3}},
      {"preferred first", four, 0, {1, 2, 3, 4}},
      {"preferred past the end", four, 4, {1, 2, 3, 4}},
      {"no preference", four, std::nullopt, {1, 2, 3, 4}},
      {"empty list", {}, 0, {}},
      {"one host", hosts_of({{"x", 9}}), 0, {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ordered = conn::order_hosts(c.hosts, c.preferred);
    EXPECT_EQ(ports_of(ordered), c.expected);
    if (c.preferred && *c.preferred < c.hosts.size()) {
      EXPECT_EQ(ordered.front().host, c.hosts[*c.preferred].host);
    }
  }
}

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
      {"the pinned key's digest with its first byte flipped", {"127.0.0.1"}, flipped(fake_->pin(), 0), &good,
       "127.0.0.1", K::General, mismatch},
      {"the pinned key's digest with a middle byte flipped", {"127.0.0.1"}, flipped(fake_->pin(), 16), &good,
       "127.0.0.1", K::General, mismatch},
      {"the pinned key's digest with its last byte flipped", {"127.0.0.1"}, flipped(fake_->pin(), 31), &good,
       "127.0.0.1", K::General, mismatch},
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

// --- connecting to the fake ----------------------------------------------------

class StraveConnect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new test::FakeStrave(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    fake_->reset();
    trust_fake({"127.0.0.1"});
  }
  void TearDown() override { util::trust::restore_production_trust(); }

  static void trust_fake(std::vector<std::string> hosts, std::optional<util::trust::SpkiPin> pin = std::nullopt) {
    util::trust::TrustPolicy policy;
    policy.streaming_hosts = std::move(hosts);
    policy.spki_sha256_pin = pin ? *pin : fake_->pin();
    ASSERT_TRUE(util::trust::install_trust_policy(std::move(policy)).has_value());
  }

  static std::uint16_t port(const char* listener) { return fake_->port(listener); }

  static std::expected<conn::Connection, error::Error> connect(const config::HostList& hosts,
                                                               std::chrono::nanoseconds connect_timeout = 5s,
                                                               std::chrono::nanoseconds read_timeout = 10s,
                                                               const std::atomic<bool>* flag = nullptr) {
    static const std::atomic<bool> never{false};
    return conn::connect_to_servers(hosts, connect_timeout, read_timeout, 10s, conn::KeepAlive{},
                                    flag != nullptr ? *flag : never);
  }

  // The fake's records of one listener, once none is mid-handshake.
  static std::vector<json> records_of(const std::string& listener, std::size_t at_least) {
    std::vector<json> out;
    fake_->wait_for([&](const json& all) {
      out.clear();
      for (const auto& c : all) {
        if (c.at("listener") == listener) out.push_back(c);
      }
      if (out.size() < at_least) return false;
      for (const auto& c : out) {
        if (c.at("handshake") == "pending") return false;
      }
      return true;
    });
    return out;
  }

  static test::FakeStrave* fake_;
};
test::FakeStrave* StraveConnect::fake_ = nullptr;

TEST_F(StraveConnect, PinnedServersAreAcceptedOverEitherTlsVersion) {
  struct Case {
    const char* listener;
    const char* version;  // the negotiated one; empty: either
  };
  // An expired certificate carrying the pinned key is accepted: dates are
  // not looked at.
  const std::vector<Case> cases = {{"good", ""}, {"tls12", "TLSv1.2"}, {"tls13", "TLSv1.3"}, {"expired", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listener);
    auto r = connect(hosts_of({{"127.0.0.1", port(c.listener)}}));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->server, addr(port(c.listener)));
    EXPECT_EQ(r->stream->server(), r->server);
    if (*c.version != '\0') {
      EXPECT_EQ(r->stream->protocol_version(), c.version);
    }
    // The stream carries frames both ways: the default script answers a
    // CREDENTIALS frame with METADATA.
    const std::string creds = "user";
    ASSERT_TRUE(strave::framing::write_raw_frame(*r->stream, 0, bytes_of(creds)).has_value());
    std::vector<std::uint8_t> payload;
    auto frame = strave::framing::read_frame_into_with_stall_timeout(*r->stream, payload, 5s);
    ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
    ASSERT_NE(frame->frame(), nullptr);
    EXPECT_EQ(frame->frame()->code, 3);
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "default permissions");
    const auto records = records_of(c.listener, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("handshake"), "ok");
    // An address is never sent as a server name.
    EXPECT_TRUE(records[0].at("sni").is_null());
    ASSERT_EQ(records[0].at("frames").size(), 1u);
    EXPECT_EQ(records[0].at("frames")[0].at("code"), 0);
    EXPECT_EQ(records[0].at("frames")[0].at("payload"), "75736572");
  }
}

TEST_F(StraveConnect, RefusedServersNeverReceiveAByte) {
  const std::string mismatch =
      "invalid peer certificate: SPKI pin mismatch: presented leaf SubjectPublicKeyInfo did not match the expected "
      "Orvalis pin for host \"127.0.0.1\"";
  struct Case {
    const char* name;
    const char* listener;
    std::vector<std::string> trusted;         // empty: production trust
    std::optional<util::trust::SpkiPin> pin;  // none: the fake's own
    std::string detail;                       // what the handshake error carries
  };
  const std::vector<Case> cases = {
      {"another key", "foreign", {"127.0.0.1"}, std::nullopt, mismatch},
      {"a pin off in its first byte", "good", {"127.0.0.1"}, flipped(fake_->pin(), 0), mismatch},
      {"a pin off in a middle byte", "good", {"127.0.0.1"}, flipped(fake_->pin(), 16), mismatch},
      {"a pin off in its last byte", "good", {"127.0.0.1"}, flipped(fake_->pin(), 31), mismatch},
      {"name not on the list", "good", {"localhost"}, std::nullopt,
       "invalid peer certificate: certificate not valid for name \"127.0.0.1\""},
      {"production names", "good", {}, std::nullopt,
       "invalid peer certificate: certificate not valid for name \"127.0.0.1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    util::trust::restore_production_trust();
    if (!c.trusted.empty()) trust_fake(c.trusted, c.pin);
    auto r = connect(hosts_of({{"127.0.0.1", port(c.listener)}}));
    ASSERT_FALSE(r.has_value());
    const auto* s = stream_error(r.error());
    ASSERT_NE(s, nullptr) << r.error().to_string();
    EXPECT_EQ(s->kind, error::StreamErrorKind::ConnectionRefused);
    EXPECT_EQ(s->message, "TLS handshake with " + addr(port(c.listener)) + " failed: " + c.detail);
    const auto records = records_of(c.listener, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("handshake"), "failed");
    EXPECT_EQ(records[0].at("received_bytes"), 0);
    EXPECT_TRUE(records[0].at("frames").empty());
  }
}

TEST_F(StraveConnect, ADnsNameIsSentAsTheServerNameAndMatchedAsWritten) {
  // Only the first resolved address is tried, and the fake listens on
  // 127.0.0.1 alone.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  ASSERT_EQ(::getaddrinfo("localhost", "1", &hints, &found), 0);
  const bool v4_first = found->ai_family == AF_INET &&
                        reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  ::freeaddrinfo(found);
  if (!v4_first) GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 first here";
  struct Case {
    const char* name;
    std::vector<std::string> trusted;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"name on the list", {"localhost"}, true},
      {"only the address on the list", {"127.0.0.1"}, false},
      {"the name in other letter case", {"LOCALHOST"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    util::trust::restore_production_trust();
    trust_fake(c.trusted);
    auto r = connect(hosts_of({{"localhost", port("good")}}));
    ASSERT_EQ(r.has_value(), c.accepted) << (r ? r->server : r.error().to_string());
    if (c.accepted) {
      EXPECT_EQ(r->server, "localhost:" + std::to_string(port("good")));
    } else {
      const auto* s = stream_error(r.error());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->message, "TLS handshake with localhost:" + std::to_string(port("good")) +
                                " failed: invalid peer certificate: certificate not valid for name \"localhost\"");
    }
    const auto records = records_of("good", 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("sni"), "localhost");
    EXPECT_EQ(records[0].at("handshake"), c.accepted ? "ok" : "failed");
  }
}

TEST_F(StraveConnect, AServerNameTheRuleRefusesIsRefusedBeforeAnyTraffic) {
  const std::atomic<bool> never{false};
  for (const auto& c : test::host_name_cases()) {
    SCOPED_TRACE(c.label);
    fake_->reset();
    const auto verifier = pinning::PinnedVerifier::create({{c.name}, fake_->pin(), false});
    auto r = conn::try_connect({c.name, port("good")}, 5s, 10s, 10s, conn::KeepAlive{}, never, verifier);
    const std::string refusal = "invalid TLS server name '" + c.name + "': ";
    if (c.problem == nullptr) {
      // Past the name check: connected, or failed further on.
      if (r) continue;
      const auto* s = stream_error(r.error());
      EXPECT_TRUE(s == nullptr || !s->message.starts_with(refusal)) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const auto* s = stream_error(r.error());
    ASSERT_NE(s, nullptr) << r.error().to_string();
    EXPECT_EQ(s->kind, error::StreamErrorKind::ConnectionRefused);
    EXPECT_EQ(s->message, refusal + c.problem);
    EXPECT_TRUE(records_of("good", 0).empty());
  }
}

TEST_F(StraveConnect, AMissingOrAllZeroPinRefusesEveryHandshake) {
  const std::atomic<bool> never{false};
  for (const auto& pin : {std::optional<util::trust::SpkiPin>{}, std::optional<util::trust::SpkiPin>{util::trust::SpkiPin{}}}) {
    SCOPED_TRACE(pin ? "all zeros" : "none");
    for (const char* listener : {"good", "tls12", "expired"}) {
      SCOPED_TRACE(listener);
      fake_->reset();
      const auto verifier = pinning::PinnedVerifier::create({{"127.0.0.1"}, pin, false});
      auto r = conn::try_connect({"127.0.0.1", port(listener)}, 5s, 10s, 10s, conn::KeepAlive{}, never, verifier);
      ASSERT_FALSE(r.has_value());
      const auto* s = stream_error(r.error());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->message, "TLS handshake with " + addr(port(listener)) +
                                " failed: invalid peer certificate: no SPKI pin is configured; refusing host \"127.0.0.1\"");
      const auto records = records_of(listener, 1);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].at("handshake"), "failed");
      EXPECT_EQ(records[0].at("received_bytes"), 0);
    }
  }
}

TEST_F(StraveConnect, WalksPastFailingHostsToTheFirstGoodOne) {
  const std::uint16_t closed1 = test::unused_port();
  const std::uint16_t closed2 = test::unused_port();
  vlog::ScopedCapture capture(vlog::Level::Trace);
  auto r = connect(hosts_of({{"127.0.0.1", closed1}, {"127.0.0.1", port("foreign")}, {"127.0.0.1", closed2},
                             {"127.0.0.1", port("good2")}, {"127.0.0.1", port("good")}}));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->server, addr(port("good2")));
  std::vector<std::string> attempted;
  std::vector<std::string> failed;
  std::vector<std::string> connected;
  for (const auto& ev : capture.events_with_target(kTarget)) {
    const auto* server = ev.field("server");
    ASSERT_NE(server, nullptr) << ev.message;
    const std::string s = vlog::to_string(*server);
    if (ev.message == "attempting STRAVE connection" && ev.level == vlog::Level::Debug) attempted.push_back(s);
    if (ev.message == "STRAVE connection failed" && ev.level == vlog::Level::Warn) {
      failed.push_back(s);
      ASSERT_NE(ev.field("error"), nullptr);
    }
    if (ev.message == "STRAVE connected" && ev.level == vlog::Level::Info) connected.push_back(s);
  }
  const std::vector<std::string> tried = {addr(closed1), addr(port("foreign")), addr(closed2), addr(port("good2"))};
  EXPECT_EQ(attempted, tried);
  EXPECT_EQ(failed, std::vector<std::string>(tried.begin(), tried.end() - 1));
  EXPECT_EQ(connected, std::vector<std::string>{addr(port("good2"))});
  // The host after the good one is never touched.
  EXPECT_TRUE(records_of("good", 0).empty());
}

TEST_F(StraveConnect, AWalkThatFailsEverywhereReportsTheLastHostsError) {
  struct Case {
    const char* name;
    config::HostList hosts;
    std::function<void(const error::Error&)> check;
  };
  const std::uint16_t closed = test::unused_port();
  const std::vector<Case> cases = {
      {"handshake failure last", hosts_of({{"127.0.0.1", closed}, {"127.0.0.1", port("foreign")}}),
       [&](const error::Error& e) {
         const auto* s = stream_error(e);
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->message.rfind("TLS handshake with " + addr(port("foreign")) + " failed: ", 0), 0u) << s->message;
       }},
      {"refused connect last", hosts_of({{"127.0.0.1", port("foreign")}, {"127.0.0.1", closed}}),
       [](const error::Error& e) {
         const auto* io = e.get_if<error::Error::Io>();
         ASSERT_NE(io, nullptr) << e.to_string();
         EXPECT_EQ(io->error.kind, error::IoErrorKind::ConnectionRefused);
       }},
      {"no servers", {}, [](const error::Error& e) {
         const auto* s = stream_error(e);
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->kind, error::StreamErrorKind::ConnectionRefused);
         EXPECT_EQ(s->message, "no servers configured");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vlog::ScopedCapture capture(vlog::Level::Trace);
    auto r = connect(c.hosts);
    ASSERT_FALSE(r.has_value());
    c.check(r.error());
    std::size_t warns = 0;
    std::size_t attempts = 0;
    for (const auto& ev : capture.events_with_target(kTarget)) {
      warns += ev.level == vlog::Level::Warn && ev.message == "STRAVE connection failed";
      attempts += ev.message == "attempting STRAVE connection";
    }
    EXPECT_EQ(warns, c.hosts.size());
    EXPECT_EQ(attempts, c.hosts.size());
  }
}

TEST_F(StraveConnect, AHostThatNeverAcceptsTimesOutAndTheWalkGoesOn) {
  vlog::ScopedCapture capture(vlog::Level::Warn);
  auto r = connect(hosts_of({{"127.0.0.1", port("blackhole")}, {"127.0.0.1", port("good")}}), 200ms);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->server, addr(port("good")));
  const auto warns = capture.events_with_target(kTarget);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(vlog::to_string(*warns[0].field("server")), addr(port("blackhole")));
  EXPECT_EQ(vlog::to_string(*warns[0].field("error")), error::Error(error::Error::Io{error::IoError::from_errno(ETIMEDOUT)}).to_string());
}

TEST_F(StraveConnect, AServerSilentInTheHandshakeFailsAfterTheReadTimeout) {
  auto r = connect(hosts_of({{"127.0.0.1", port("silent")}}), 5s, 200ms);
  ASSERT_FALSE(r.has_value());
  const auto* s = stream_error(r.error());
  ASSERT_NE(s, nullptr) << r.error().to_string();
  EXPECT_EQ(s->kind, error::StreamErrorKind::ConnectionRefused);
  EXPECT_EQ(s->message, "TLS handshake with " + addr(port("silent")) + " failed: " + error::IoError::from_errno(ETIMEDOUT).message);
  // It did get the client's hello.
  EXPECT_TRUE(fake_->wait_for([](const json& all) {
    for (const auto& c : all) {
      if (c.at("listener") == "silent" && c.at("received_bytes").get<int>() > 0) return true;
    }
    return false;
  }));
}

TEST_F(StraveConnect, TheShutdownFlagEndsTheWalkWhereverItWaits) {
  struct Case {
    const char* name;
    const char* listener;
    const char* seen_by;  // set the flag once the fake records this listener's connection; nullptr: before the call
    std::chrono::milliseconds after;  // or this long after the call began
  };
  const std::vector<Case> cases = {
      {"before the call", "good", nullptr, 0ms},
      {"during a TCP connect that never completes", "blackhole", nullptr, 150ms},
      {"during a handshake the server never answers", "silent", "silent", 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    std::atomic<bool> flag{c.after == 0ms && c.seen_by == nullptr};
    std::thread setter;
    if (!flag.load()) {
      setter = std::thread([&] {
        if (c.seen_by != nullptr) {
          fake_->wait_for([&](const json& all) {
            for (const auto& rec : all) {
              if (rec.at("listener") == c.seen_by) return true;
            }
            return false;
          });
        } else {
          std::this_thread::sleep_for(c.after);
        }
        flag.store(true);
      });
    }
    vlog::ScopedCapture capture(vlog::Level::Trace);
    // Limits far beyond any test's patience: only the flag can end these waits.
    auto r = connect(hosts_of({{"127.0.0.1", port(c.listener)}, {"127.0.0.1", port("good")}}), 120s, 120s, &flag);
    if (setter.joinable()) setter.join();
    ASSERT_FALSE(r.has_value());
    const auto* s = stream_error(r.error());
    ASSERT_NE(s, nullptr) << r.error().to_string();
    EXPECT_EQ(s->kind, error::StreamErrorKind::Disconnected);
    EXPECT_EQ(s->message, "connection aborted: client shutting down");
    // No host after the interrupted one is tried, and no failure is logged.
    std::size_t attempts = 0;
    for (const auto& ev : capture.events_with_target(kTarget)) {
      attempts += ev.message == "attempting STRAVE connection";
      EXPECT_NE(ev.message, "STRAVE connection failed");
      EXPECT_NE(ev.message, "STRAVE connected");
    }
    EXPECT_EQ(attempts, c.seen_by == nullptr && c.after == 0ms ? 0u : 1u);
    EXPECT_TRUE(records_of("good", 0).empty());
  }
}

TEST_F(StraveConnect, TheSocketCarriesNoDelayAndTheKeepAliveSettings) {
  const std::atomic<bool> never{false};
  const conn::KeepAlive keepalive{7, 3, 4};
  vlog::ScopedCapture capture(vlog::Level::Warn);
  auto r = conn::connect_to_servers(hosts_of({{"127.0.0.1", port("good")}}), 5s, 10s, 10s, keepalive, never);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(capture.events_with_target(kTarget).empty());
  const int fd = r->stream->native_handle();
  ASSERT_GE(fd, 0);
  struct Opt {
    const char* name;
    int level;
    int option;
    int expected;
  };
  for (const auto& o : {Opt{"no-delay", IPPROTO_TCP, TCP_NODELAY, 1}, Opt{"keep-alive", SOL_SOCKET, SO_KEEPALIVE, 1},
                        Opt{"idle", IPPROTO_TCP, TCP_KEEPIDLE, 7}, Opt{"interval", IPPROTO_TCP, TCP_KEEPINTVL, 3},
                        Opt{"probes", IPPROTO_TCP, TCP_KEEPCNT, 4}}) {
    SCOPED_TRACE(o.name);
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(::getsockopt(fd, o.level, o.option, &value, &len), 0);
    EXPECT_EQ(value, o.expected);
  }
  EXPECT_EQ(r->stream->read_timeout(), std::chrono::nanoseconds(10s));
  EXPECT_EQ(r->stream->write_timeout(), std::chrono::nanoseconds(10s));
}

TEST_F(StraveConnect, AKeepAliveThePlatformRefusesStillGivesAUsableConnection) {
  const std::atomic<bool> never{false};
  // Linux takes idle times of 1 to 32767 seconds only.
  for (const auto& keepalive : {conn::KeepAlive{0, 2, 2}, conn::KeepAlive{40000, 2, 2}}) {
    SCOPED_TRACE(keepalive.idle_secs);
    fake_->reset();
    vlog::ScopedCapture capture(vlog::Level::Warn);
    auto r = conn::connect_to_servers(hosts_of({{"127.0.0.1", port("good")}}), 5s, 10s, 10s, keepalive, never);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const auto warns = capture.events_with_target(kTarget);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].message, "failed to arm TCP keepalive on STRAVE socket; relying on application-level timeouts only");
    ASSERT_NE(warns[0].field("error"), nullptr);
    const std::string creds = "user";
    ASSERT_TRUE(strave::framing::write_raw_frame(*r->stream, 0, bytes_of(creds)).has_value());
    std::vector<std::uint8_t> payload;
    auto frame = strave::framing::read_frame_into_with_stall_timeout(*r->stream, payload, 5s);
    ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
    ASSERT_NE(frame->frame(), nullptr);
    EXPECT_EQ(frame->frame()->code, 3);
  }
}

// --- the stream ------------------------------------------------------------------

TEST_F(StraveConnect, TheStreamReportsHowTheServerEndedIt) {
  struct Case {
    const char* name;
    json steps;
    std::size_t bytes;  // what arrives before the end
    std::optional<error::IoErrorKind> error;  // nullopt: a clean end (a read of 0)
  };
  const std::vector<Case> cases = {
      {"close alert", json::array({{{"op", "frame"}, {"code", 3}, {"text", "abc"}}, {{"op", "close"}}}), 5, std::nullopt},
      {"socket closed without the alert", json::array({{{"op", "frame"}, {"code", 3}, {"text", "abc"}}, {{"op", "abort"}}}), 5,
       error::IoErrorKind::UnexpectedEof},
      {"reset", json::array({{{"op", "frame"}, {"code", 3}, {"text", "abc"}}, {{"op", "sleep"}, {"seconds", 0.2}}, {{"op", "reset"}}}), 5,
       error::IoErrorKind::ConnectionReset},
      {"cut inside a frame",
       json::array({{{"op", "cut"}, {"after", 3}, {"steps", json::array({{{"op", "metadata"}, {"text", "abcdef"}}})}}}), 3,
       error::IoErrorKind::UnexpectedEof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    fake_->script(json::array({c.steps}));
    auto r = connect(hosts_of({{"127.0.0.1", port("good")}}));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    std::size_t total = 0;
    std::expected<std::size_t, error::IoError> last = std::size_t{0};
    std::array<std::uint8_t, 64> buf{};
    for (int i = 0; i < 100; ++i) {
      last = r->stream->read_some(buf);
      if (!last || *last == 0) break;
      total += *last;
    }
    EXPECT_EQ(total, c.bytes);
    if (c.error) {
      ASSERT_FALSE(last.has_value());
      EXPECT_EQ(last.error().kind, *c.error) << last.error().message;
    } else {
      ASSERT_TRUE(last.has_value()) << last.error().message;
      EXPECT_EQ(*last, 0u);
    }
  }
}

TEST_F(StraveConnect, AReadThatTimesOutLeavesTheStreamUsable) {
  fake_->script(json::array({json::array({{{"op", "expect"}, {"code", 0}}})}));
  auto r = connect(hosts_of({{"127.0.0.1", port("good")}}));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto& stream = *r->stream;
  std::array<std::uint8_t, 16> buf{};
  for (int i = 0; i < 5; ++i) {
    auto idle = stream.read_some_for(buf, 20ms);
    ASSERT_FALSE(idle.has_value());
    EXPECT_EQ(idle.error().kind, error::IoErrorKind::WouldBlock);
  }
  const std::string hello = "hello";
  ASSERT_TRUE(strave::framing::write_raw_frame(stream, 0, bytes_of(hello)).has_value());
  fake_->push(json::array({{{"op", "ping"}, {"hex", "00"}}, {{"op", "metadata"}, {"text", "ok"}}}));
  std::vector<std::uint8_t> payload;
  stream.set_read_timeout(5s);
  std::vector<int> codes;
  for (int i = 0; i < 2; ++i) {
    auto frame = strave::framing::read_frame_into_with_stall_timeout(stream, payload, 5s);
    ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
    ASSERT_NE(frame->frame(), nullptr);
    codes.push_back(frame->frame()->code);
  }
  EXPECT_EQ(codes, (std::vector<int>{10, 3}));
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "ok");
}

TEST_F(StraveConnect, AServerThatStopsReadingMakesWritesFailAfterTheWriteTimeout) {
  fake_->script(json::array({json::array({{{"op", "pause_reading"}}})}));
  const std::atomic<bool> never{false};
  auto r = conn::connect_to_servers(hosts_of({{"127.0.0.1", port("good")}}), 5s, 10s, 100ms, conn::KeepAlive{}, never);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  std::vector<std::uint8_t> block(64 * 1024, 0x42);
  std::optional<error::IoError> failure;
  // Loopback buffers hold a few MiB at most; the bound only guards the loop.
  for (int i = 0; i < 4096 && !failure; ++i) {
    auto w = r->stream->write_all(block);
    if (!w) failure = w.error();
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, error::IoErrorKind::WouldBlock) << failure->message;
  auto again = r->stream->write_all(block);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, error::IoErrorKind::NotConnected);
}

}  // namespace strave_connection_test
