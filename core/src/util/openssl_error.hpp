#pragma once
// Error texts read from OpenSSL's tables: a step of OpenSSL work, inside a
// token of the TLS gate (util/tls_gate.hpp). Every text the library makes of
// an error code or of OpenSSL's error queue comes from here: a code's own
// message() reads those tables outside any token whenever the code turns out
// to be one of OpenSSL's, which the exit may have freed meanwhile.

#include <openssl/err.h>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

#include <string>
#include <string_view>
#include <system_error>

#include "util/tls_gate.hpp"

namespace vantrel::util {

// The text of the oldest error OpenSSL queued on this thread, or `when_none`
// when it queued none; the queue is emptied.
inline std::string openssl_error_text(std::string_view when_none) {
  const tls_gate::Token token;
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(when_none);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The text of an error code: for one of OpenSSL's, read from its tables.
inline std::string error_text(const std::error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return ec.message();
  const tls_gate::Token token;
  return ec.message();
}

}  // namespace vantrel::util
