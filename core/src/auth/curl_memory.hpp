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

#include <curl/curl.h>

namespace vantrel::auth::curl_memory {

// CURLE_OK, or the code libcurl's initialisation failed with.
CURLcode initialise_libcurl() noexcept;

}  // namespace vantrel::auth::curl_memory
