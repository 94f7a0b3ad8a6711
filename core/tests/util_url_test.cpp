#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "util/url.hpp"

namespace util_url_test {

using namespace vantrel;

TEST(UtilUrl, LoggableUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:pw@auth.example.com:8443/identity/terminal/auth_user?token=x#frag",
       "https://auth.example.com:8443/identity/terminal/auth_user"},
      {"http://127.0.0.1:9/p", "http://127.0.0.1:9/p"},
      {"https://h/p\n", "https://h/p\\n"},
      {"https://h/p@q#x", "https://h/p@q"},
      {"user:pw@h/p?token=x", "user:pw@h/p"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::loggable_url(in), out);
}

}  // namespace util_url_test
