#include "strave/pinning.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "config/environment.hpp"
#include "util/openssl_error.hpp"
#include "util/quote.hpp"
#include "util/tls_gate.hpp"

namespace vantrel::strave::pinning {

namespace {

enum class KeyType : std::uint8_t { Ec, Rsa, Ed25519 };

struct SchemeInfo {
  SignatureScheme scheme;
  KeyType key;
  const EVP_MD* (*digest)();  // nullptr: the scheme hashes internally (Ed25519)
  const char* curve;          // the EC group the scheme requires in TLS 1.3, else nullptr
  bool pss;
  bool pkcs1;  // PKCS#1 v1.5: TLS 1.2 only
};

// In order of preference.
constexpr std::array<SchemeInfo, 10> kSchemes{{
    {{0x0503, "ecdsa_secp384r1_sha384"}, KeyType::Ec, &EVP_sha384, "secp384r1", false, false},
    {{0x0403, "ecdsa_secp256r1_sha256"}, KeyType::Ec, &EVP_sha256, "prime256v1", false, false},
    {{0x0603, "ecdsa_secp521r1_sha512"}, KeyType::Ec, &EVP_sha512, "secp521r1", false, false},
    {{0x0807, "ed25519"}, KeyType::Ed25519, nullptr, nullptr, false, false},
    {{0x0806, "rsa_pss_rsae_sha512"}, KeyType::Rsa, &EVP_sha512, nullptr, true, false},
    {{0x0805, "rsa_pss_rsae_sha384"}, KeyType::Rsa, &EVP_sha384, nullptr, true, false},
    {{0x0804, "rsa_pss_rsae_sha256"}, KeyType::Rsa, &EVP_sha256, nullptr, true, false},
    {{0x0601, "rsa_pkcs1_sha512"}, KeyType::Rsa, &EVP_sha512, nullptr, false, true},
    {{0x0501, "rsa_pkcs1_sha384"}, KeyType::Rsa, &EVP_sha384, nullptr, false, true},
    {{0x0401, "rsa_pkcs1_sha256"}, KeyType::Rsa, &EVP_sha256, nullptr, false, true},
}};

const std::array<SignatureScheme, kSchemes.size()> kSupported = [] {
  std::array<SignatureScheme, kSchemes.size()> out{};
  for (std::size_t i = 0; i < kSchemes.size(); ++i) out[i] = kSchemes[i].scheme;
  return out;
}();

const SchemeInfo* find_scheme(std::uint16_t code) noexcept {
  for (const auto& s : kSchemes) {
    if (s.scheme.code == code) return &s;
  }
  return nullptr;
}

VerifyError refuse(VerifyError::Kind kind, std::string detail) {
  return VerifyError{kind, "invalid peer certificate: " + detail};
}

struct X509Deleter {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr parse_der(std::span<const std::uint8_t> der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) return nullptr;
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes after the certificate are not a certificate either.
  if (cert && p != der.data() + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

std::optional<util::trust::SpkiPin> spki_of(X509* cert) {
  X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert);
  if (spki == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(spki, &der);
  if (len <= 0 || der == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  util::trust::SpkiPin digest{};
  SHA256(der, static_cast<std::size_t>(len), digest.data());
  OPENSSL_free(der);
  return digest;
}

// Per-connection state kept on the SSL object.
struct SessionState {
  std::string server_name;
  std::optional<VerifyError> refusal;
};

void free_ctx_verifier(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<const PinnedVerifier>*>(ptr);
}

void free_session_state(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SessionState*>(ptr);
}

struct ExIndices {
  int ctx = -1;
  int ssl = -1;
};

const ExIndices& ex_indices() {
  static const ExIndices indices = [] {
    ExIndices out;
    out.ctx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_ctx_verifier);
    out.ssl = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_session_state);
    return out;
  }();
  return indices;
}

// OpenSSL's certificate-verification hook: the whole chain check is ours.
int verify_callback(X509_STORE_CTX* store, void*) noexcept {
  try {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    const auto& idx = ex_indices();
    auto* state = static_cast<SessionState*>(SSL_get_ex_data(ssl, idx.ssl));
    auto* holder = static_cast<std::shared_ptr<const PinnedVerifier>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), idx.ctx));
    if (state == nullptr || holder == nullptr || !*holder) {
      if (state != nullptr) state->refusal = refuse(VerifyError::Kind::General, "no server name bound to the session");
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char* der = nullptr;
    const int len = leaf != nullptr ? i2d_X509(leaf, &der) : -1;
    std::vector<std::uint8_t> leaf_der;
    if (len > 0 && der != nullptr) leaf_der.assign(der, der + len);
    OPENSSL_free(der);
    ERR_clear_error();
    auto verdict = (*holder)->verify_server_cert(leaf_der, {}, state->server_name, {}, std::chrono::system_clock::now());
    if (!verdict) {
      const bool name = verdict.error().kind == VerifyError::Kind::NotValidForName;
      state->refusal = std::move(verdict.error());
      X509_STORE_CTX_set_error(store, name ? X509_V_ERR_HOSTNAME_MISMATCH : X509_V_ERR_CERT_REJECTED);
      return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  } catch (...) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
}

std::string sigalgs_list() {
  std::string out;
  for (const auto& s : kSchemes) {
    if (!out.empty()) out.push_back(':');
    out.append(s.scheme.name);
  }
  return out;
}


}  // namespace

std::optional<util::trust::SpkiPin> spki_sha256(std::span<const std::uint8_t> cert_der) {
  X509Ptr cert = parse_der(cert_der);
  if (!cert) return std::nullopt;
  return spki_of(cert.get());
}

std::shared_ptr<const PinnedVerifier> PinnedVerifier::create(util::trust::PinnedHosts pinning) {
  std::optional<util::trust::SpkiPin> pin;
  if (util::trust::usable_pin(pinning.pin)) pin = pinning.pin;
  return std::shared_ptr<const PinnedVerifier>(new PinnedVerifier(std::move(pinning.hosts), pin));
}

std::shared_ptr<const PinnedVerifier> PinnedVerifier::for_streaming() {
  return create(util::trust::streaming_pinning(config::build_settings::prod_streaming_hosts()));
}

std::span<const SignatureScheme> PinnedVerifier::supported_algs() noexcept { return kSupported; }

std::vector<std::uint16_t> PinnedVerifier::supported_verify_schemes() const {
  std::vector<std::uint16_t> out;
  out.reserve(kSupported.size());
  for (const auto& s : kSupported) out.push_back(s.code);
  return out;
}

std::expected<void, VerifyError> PinnedVerifier::verify_server_cert(
    std::span<const std::uint8_t> leaf_der, std::span<const std::vector<std::uint8_t>>, std::string_view server_name,
    std::span<const std::uint8_t>, std::chrono::system_clock::time_point) const {
  const util::tls_gate::Token token;
  bool listed = false;
  for (const auto& host : hosts_) listed = listed || host == server_name;
  if (!listed) {
    return std::unexpected(refuse(VerifyError::Kind::NotValidForName,
                                  fmt::format("certificate not valid for name {}", util::quoted(server_name))));
  }
  X509Ptr cert = parse_der(leaf_der);
  if (!cert) return std::unexpected(refuse(VerifyError::Kind::BadEncoding, "BadEncoding"));
  const auto digest = spki_of(cert.get());
  if (!digest) return std::unexpected(refuse(VerifyError::Kind::BadEncoding, "BadEncoding"));
  if (!pin_) {
    return std::unexpected(refuse(VerifyError::Kind::General,
                                  fmt::format("no SPKI pin is configured; refusing host {}", util::quoted(server_name))));
  }
  // Every byte is compared, so the time taken says nothing about where the
  // first difference lies.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < digest->size(); ++i) diff = static_cast<std::uint8_t>(diff | ((*digest)[i] ^ (*pin_)[i]));
  if (diff != 0) {
    return std::unexpected(refuse(
        VerifyError::Kind::General,
        fmt::format("SPKI pin mismatch: presented leaf SubjectPublicKeyInfo did not match the expected Orvalis pin for host {}",
                    util::quoted(server_name))));
  }
  return {};
}

std::expected<void, VerifyError> PinnedVerifier::verify_tls12_signature(std::span<const std::uint8_t> message,
                                                                        std::span<const std::uint8_t> leaf_der,
                                                                        std::uint16_t scheme,
                                                                        std::span<const std::uint8_t> signature) const {
  return verify_signature(message, leaf_der, scheme, signature, false);
}

std::expected<void, VerifyError> PinnedVerifier::verify_tls13_signature(std::span<const std::uint8_t> message,
                                                                        std::span<const std::uint8_t> leaf_der,
                                                                        std::uint16_t scheme,
                                                                        std::span<const std::uint8_t> signature) const {
  return verify_signature(message, leaf_der, scheme, signature, true);
}

std::expected<void, VerifyError> PinnedVerifier::verify_signature(std::span<const std::uint8_t> message,
                                                                  std::span<const std::uint8_t> leaf_der,
                                                                  std::uint16_t scheme,
                                                                  std::span<const std::uint8_t> signature,
                                                                  bool tls13) const {
  const util::tls_gate::Token token;
  const SchemeInfo* info = find_scheme(scheme);
  if (info == nullptr || (tls13 && info->pkcs1)) {
    return std::unexpected(
        refuse(VerifyError::Kind::UnsupportedScheme, fmt::format("unsupported signature scheme 0x{:04x}", scheme)));
  }
  X509Ptr cert = parse_der(leaf_der);
  if (!cert) return std::unexpected(refuse(VerifyError::Kind::BadEncoding, "BadEncoding"));
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr) {
    ERR_clear_error();
    return std::unexpected(refuse(VerifyError::Kind::BadEncoding, "BadEncoding"));
  }
  const int base = EVP_PKEY_get_base_id(key);
  bool key_fits = false;
  switch (info->key) {
    case KeyType::Ec: key_fits = base == EVP_PKEY_EC; break;
    case KeyType::Rsa: key_fits = base == EVP_PKEY_RSA; break;
    case KeyType::Ed25519: key_fits = base == EVP_PKEY_ED25519; break;
  }
  if (key_fits && tls13 && info->curve != nullptr) {
    char group[64] = {};
    std::size_t group_len = 0;
    key_fits = EVP_PKEY_get_group_name(key, group, sizeof group, &group_len) == 1 &&
               std::string_view(group, group_len) == info->curve;
    ERR_clear_error();
  }
  if (!key_fits) {
    return std::unexpected(refuse(VerifyError::Kind::UnsupportedScheme,
                                  fmt::format("signature scheme {} does not fit the certificate's key", info->scheme.name)));
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) throw std::bad_alloc();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(md, &pctx, info->digest != nullptr ? info->digest() : nullptr, nullptr, key) == 1;
  if (ok && info->pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, info->digest()) == 1;
  } else if (ok && info->pkcs1) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  }
  ok = ok && EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  ERR_clear_error();
  if (!ok) return std::unexpected(refuse(VerifyError::Kind::BadSignature, "BadSignature"));
  return {};
}

std::string PinnedVerifier::debug() const {
  std::string out = "PinnedVerifier { supported_algs: [";
  for (std::size_t i = 0; i < kSupported.size(); ++i) {
    if (i > 0) out += ", ";
    out += kSupported[i].name;
  }
  out += "], hosts: [";
  for (std::size_t i = 0; i < hosts_.size(); ++i) {
    if (i > 0) out += ", ";
    out += util::quoted(hosts_[i]);
  }
  out += "] }";
  return out;
}

std::expected<void, error::Error> PinnedVerifier::apply_to(ssl_ctx_st* ctx) const {
  if (ctx == nullptr) return std::unexpected(error::Error(error::Error::Tls{{"no TLS context to configure"}}));
  const util::tls_gate::Token token;
  const auto& idx = ex_indices();
  if (idx.ctx < 0 || idx.ssl < 0) {
    return std::unexpected(error::Error(error::Error::Tls{{"cannot register the pinned verifier with OpenSSL"}}));
  }
  if (SSL_CTX_set1_sigalgs_list(ctx, sigalgs_list().c_str()) != 1) {
    return std::unexpected(error::Error(error::Error::Tls{{"cannot set the signature algorithms: " + util::openssl_error_text("unknown error")}}));
  }
  auto holder = std::make_unique<std::shared_ptr<const PinnedVerifier>>(shared_from_this());
  // A context configured twice keeps the newer verifier; the older holder is
  // released here, since OpenSSL frees only the value present at the end.
  auto* old = static_cast<std::shared_ptr<const PinnedVerifier>*>(SSL_CTX_get_ex_data(ctx, idx.ctx));
  if (SSL_CTX_set_ex_data(ctx, idx.ctx, holder.get()) != 1) {
    return std::unexpected(error::Error(error::Error::Tls{{"cannot attach the pinned verifier: " + util::openssl_error_text("unknown error")}}));
  }
  holder.release();
  delete old;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &verify_callback, nullptr);
  return {};
}

std::expected<void, error::Error> PinnedVerifier::bind_server_name(ssl_st* ssl, std::string_view server_name,
                                                                  bool send_sni) {
  if (ssl == nullptr) return std::unexpected(error::Error(error::Error::Tls{{"no TLS session to configure"}}));
  const util::tls_gate::Token token;
  const auto& idx = ex_indices();
  auto state = std::make_unique<SessionState>();
  state->server_name = std::string(server_name);
  auto* old = static_cast<SessionState*>(SSL_get_ex_data(ssl, idx.ssl));
  if (SSL_set_ex_data(ssl, idx.ssl, state.get()) != 1) {
    return std::unexpected(error::Error(error::Error::Tls{{"cannot bind the server name: " + util::openssl_error_text("unknown error")}}));
  }
  delete old;
  const SessionState* bound = state.release();
  if (send_sni && SSL_set_tlsext_host_name(ssl, bound->server_name.c_str()) != 1) {
    return std::unexpected(error::Error(error::Error::Tls{{"cannot set the server name: " + util::openssl_error_text("unknown error")}}));
  }
  return {};
}

std::optional<VerifyError> PinnedVerifier::refusal(const ssl_st* ssl) {
  if (ssl == nullptr) return std::nullopt;
  const auto* state = static_cast<const SessionState*>(SSL_get_ex_data(ssl, ex_indices().ssl));
  if (state == nullptr) return std::nullopt;
  return state->refusal;
}

}  // namespace vantrel::strave::pinning
