// The one rule of a host's DNS name, over the table every connector runs and
// the edges of the rule.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_names.hpp"
#include "util/net.hpp"

namespace vantrel::util::net::util_net_test {
namespace {

TEST(UtilNet, JudgesAHostNameByOneRule) {
  std::vector<test::HostNameCase> cases = test::host_name_cases();
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  cases.insert(cases.end(), {
      {"one label", "md", nullptr},
      {"digits and hyphens inside labels", "md-1.2x.example-test.com", nullptr},
      {"upper case", "MD.Example.TEST", nullptr},
      {"63-character label", label63 + ".test", nullptr},
      {"253 bytes", name253, nullptr},
      {"253 bytes and the trailing dot", name253 + ".", nullptr},
      {"254 bytes", name253 + "b", "name longer than 253 bytes"},
      {"a last label of digits and letters", "host.123a", nullptr},
      {"a number in an inner label", "10.host", nullptr},
      {"empty", "", "empty name"},
      {"only a dot", ".", "empty name"},
      {"two trailing dots", "localhost..", "empty label"},
      {"leading dot", ".example", "empty label"},
      {"leading hyphen", "-md.example", "label starts or ends with a hyphen"},
      {"trailing hyphen", "md-.example", "label starts or ends with a hyphen"},
      {"space", "md example.com", "invalid character in label"},
      {"non-ASCII", "caf\xc3\xa9.example", "invalid character in label"},
      {"URL text", "https://s.example", "invalid character in label"},
      {"bracketed address", "[::1]", "invalid character in label"},
      {"short IPv4 form", "127.1", "last label is numeric"},
      {"one number", "2130706433", "last label is numeric"},
      {"hexadecimal last label", "127.0.0.0x1", "last label is numeric"},
      {"hexadecimal number", "0X7F000001", "last label is numeric"},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto problem = dns_name_problem(c.name);
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem.has_value()) << *problem;
      EXPECT_TRUE(is_dns_name(c.name));
    } else {
      ASSERT_TRUE(problem.has_value());
      EXPECT_EQ(*problem, c.problem);
      EXPECT_FALSE(is_dns_name(c.name));
    }
  }
}

}  // namespace
}  // namespace vantrel::util::net::util_net_test
