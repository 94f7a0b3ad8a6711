#pragma once

#include <openssl/err.h>

#include <string>
#include <string_view>

namespace vantrel::util {

// The text of the oldest error OpenSSL queued on this thread, or `when_none`
// when it queued none; the queue is emptied.
inline std::string openssl_error_text(std::string_view when_none) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(when_none);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace vantrel::util
