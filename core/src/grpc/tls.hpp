#pragma once
// The TLS client configuration of the market-data channels.
//
// Guarantees:
// - Trusts exactly the root anchors built into the program (the Mozilla set
//   that Debian's ca-certificates package ships, embedded at build time) plus
//   the extra roots of the in-process trust seam (util/trust.hpp) installed
//   when the configuration is built; never the operating system's store, no
//   revocation lists.
// - TLS 1.2 and 1.3 only, the server's chain and host name (or IP address)
//   always verified, no client certificate, ALPN offers "h2" alone.
// - Immutable once built; shared by every channel of one connect.

#include <cstddef>
#include <expected>
#include <memory>

#include <asio/ssl/context.hpp>

#include "error.hpp"

namespace vantrel::grpc::channel {

struct TlsConfig {
  explicit TlsConfig(asio::ssl::context ctx) : context(std::move(ctx)) {}
  // The context is freed inside a token of the TLS gate (util/tls_gate.hpp):
  // SSL_CTX_free gives back what it holds in OpenSSL's shared tables.
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  // Only read after construction (SSL objects take their own reference).
  mutable asio::ssl::context context;
  std::size_t trusted_roots = 0;  // anchors in the store: built-in plus extra
};

// Builds the configuration. Fails with a Tls error only when OpenSSL refuses
// a setting or a built-in root does not parse.
std::expected<std::shared_ptr<const TlsConfig>, error::Error> build_tls_config();

// The number of built-in root anchors.
std::size_t builtin_root_count() noexcept;

}  // namespace vantrel::grpc::channel
