// libcurl's one initialisation: with the wiping memory functions when this
// library comes first, and with a single DEBUG line when the host process
// initialised libcurl before it. Each case needs a process of its own, since
// libcurl is initialised once per process. The wiping itself is what the
// secret scan (tests/secret_scan) checks after a login.

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "auth/curl_memory.hpp"
#include "observability/log.hpp"

namespace auth_curl_memory_test {

namespace {

namespace vlog = vantrel::observability::log;
using vantrel::auth::curl_memory::initialise_libcurl;

TEST(AuthCurlMemoryDeathTest, AnEarlierInitialisationByTheHostIsLoggedOnceAtDebug) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool host_first;     // the host initialises libcurl before the library does
    std::size_t logged;  // DEBUG lines over three of the library's calls
  };
  for (const Case c : {Case{"the host first", true, 1}, Case{"the library first", false, 0}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          vlog::ScopedCapture capture(vlog::Level::Trace);
          bool ok = true;
          if (c.host_first) ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
          ok = ok && initialise_libcurl() == CURLE_OK && initialise_libcurl() == CURLE_OK;
          // A host initialising after the library changes nothing.
          if (!c.host_first) ok = ok && curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
          ok = ok && initialise_libcurl() == CURLE_OK;
          std::size_t logged = 0;
          for (const auto& e : capture.events_with_target("vantrel::auth::curl_memory")) {
            logged += e.level == vlog::Level::Debug &&
                              e.message ==
                                  "libcurl was initialised before this library; its buffers are freed without wiping"
                          ? 1
                          : 0;
          }
          std::fprintf(stderr, "ok=%d logged=%zu\n", ok ? 1 : 0, logged);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), fmt::format("ok=1 logged={}\n", c.logged));
  }
}

}  // namespace

}  // namespace auth_curl_memory_test
