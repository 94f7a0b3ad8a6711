#pragma once

// One table of host names for every check of a DNS name: the rule itself and
// each connector, which refuses a bad name before it resolves or sends
// anything.

#include <string>
#include <vector>

namespace vantrel::test {

struct HostNameCase {
  const char* label;
  std::string name;
  const char* problem;  // why the name is refused; nullptr when it is accepted
};

// The accepted names resolve on any machine with a hosts file, or fail only
// at resolution.
inline const std::vector<HostNameCase>& host_name_cases() {
  static const std::vector<HostNameCase> cases = {
      {"valid", "localhost", nullptr},
      {"trailing dot", "localhost.", nullptr},
      {"numeric last label", "host.123", "last label is numeric"},
      {"empty label", "a..b", "empty label"},
      {"64-character label", std::string(64, 'a') + ".test", "label longer than 63 bytes"},
      {"underscore", "x_y.example", "invalid character in label"},
  };
  return cases;
}

}  // namespace vantrel::test
