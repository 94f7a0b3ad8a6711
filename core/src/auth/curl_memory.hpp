#pragma once
// libcurl's memory, wiped as it goes back: the login request and its answer
// (the password or API key, the terminal key, the session id) pass through
// libcurl's own buffers, which it would free as they are.
//
// Guarantees:
// - initialise_libcurl initialises libcurl once per process; every later
//   call, from any thread, returns the first call's result at once.
// - When this library is the first to initialise libcurl, every block
//   libcurl frees, and every block a realloc of its moves away from, is
//   zeroed over its whole usable size before it goes back to malloc. Its
//   malloc, calloc and strdup are the C library's.
// - When the host process initialised libcurl before, libcurl keeps the
//   host's memory functions: that is logged once, at DEBUG, and logins go on
//   with libcurl's buffers unwiped.
//
// What the functions reach: libcurl's own blocks only (its connection,
// request and answer buffers, the header lines, the copies it makes of
// them), not those of the libraries it calls, which allocate for
// themselves.
// - OpenSSL: the login has it cleanse every decrypted record
//   (SSL_OP_CLEANSE_PLAINTEXT, pellam.cpp).
// - nghttp2: out of reach. libcurl 7.88 opens its HTTP/2 session with
//   nghttp2_session_client_new2, on nghttp2's default allocator, and has no
//   option to hand it another (that takes nghttp2_session_client_new3 and
//   an nghttp2_mem, which libcurl never calls). Over HTTP/2, nghttp2's copy
//   of the terminal-key header (the request's and its HPACK table's) and
//   its frame buffers holding the JSON body with the password or API key
//   would go back to malloc unwiped; so the login asks for HTTP/1.1 alone,
//   whatever the server offers (pellam.cpp). The market-data channels keep
//   their HTTP/2: their nghttp2 sessions are this library's, on a wiping
//   allocator (grpc/wiping_allocator.hpp).

#include <curl/curl.h>

namespace vantrel::auth::curl_memory {

// CURLE_OK, or the code libcurl's initialisation failed with.
CURLcode initialise_libcurl() noexcept;

}  // namespace vantrel::auth::curl_memory
