#include "grpc/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "util/crypto_provider.hpp"
#include "util/openssl_error.hpp"
#include "util/tls_gate.hpp"
#include "util/trust.hpp"

namespace vantrel::grpc::channel {

namespace detail {
extern const char* const kBuiltinRootPems[];
extern const std::size_t kBuiltinRootCount;
}  // namespace detail

namespace {

error::Error tls_error(std::string what) {
  const std::string queued = util::openssl_error_text("");
  if (!queued.empty()) {
    what += ": ";
    what += queued;
  }
  return error::Error::Tls{error::TlsError{std::move(what)}};
}

}  // namespace

std::size_t builtin_root_count() noexcept { return detail::kBuiltinRootCount; }

TlsConfig::~TlsConfig() {
  const util::tls_gate::Token token;
  // The member is left without its SSL_CTX, which goes with `freed` here.
  asio::ssl::context freed(std::move(context));
}

std::expected<std::shared_ptr<const TlsConfig>, error::Error> build_tls_config() {
  const util::tls_gate::Token token;
  util::install_crypto_provider();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return std::unexpected(tls_error("cannot create the TLS context"));
  // asio's context takes ownership of the SSL_CTX.
  asio::ssl::context ctx(raw);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1) {
    return std::unexpected(tls_error("the TLS client refused the protocol versions"));
  }
  static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
  if (SSL_CTX_set_alpn_protos(raw, kAlpn, sizeof kAlpn) != 0) {
    return std::unexpected(tls_error("the TLS client refused the ALPN list"));
  }
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  // Decrypted records are wiped once read: a request or response may carry
  // the session id.
  SSL_CTX_set_options(raw, SSL_OP_CLEANSE_PLAINTEXT);

  // A fresh store: nothing of the operating system's is ever loaded.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return std::unexpected(tls_error("cannot create the trust store"));
  SSL_CTX_set_cert_store(raw, store);  // the context owns the store now

  std::size_t count = 0;
  for (std::size_t i = 0; i < detail::kBuiltinRootCount; ++i) {
    const char* pem = detail::kBuiltinRootPems[i];
    BIO* bio = BIO_new_mem_buf(pem, static_cast<int>(std::strlen(pem)));
    if (bio == nullptr) return std::unexpected(tls_error("cannot read a built-in root"));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) return std::unexpected(tls_error("a built-in root does not parse"));
    const int ok = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (ok != 1) return std::unexpected(tls_error("the trust store refused a built-in root"));
    ++count;
  }
  if (auto policy = util::trust::current_trust_policy()) {
    if (!policy->add_roots_to(store)) return std::unexpected(tls_error("the trust store refused an extra root"));
    count += policy->root_count();
  }
  ERR_clear_error();
  auto config = std::make_shared<TlsConfig>(std::move(ctx));
  config->trusted_roots = count;
  return std::shared_ptr<const TlsConfig>(std::move(config));
}

}  // namespace vantrel::grpc::channel
