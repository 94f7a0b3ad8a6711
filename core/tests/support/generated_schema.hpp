#pragma once
// The schema the fake market-data peer decodes requests with.

#include <filesystem>
#include <string>

namespace vantrel::test {

// Its path; empty when the build has not generated it.
inline std::string schema_path() {
  const std::string p = std::string(VANTREL_TEST_GENERATED_PROTO_DIR) + "/beta_endpoints.proto";
  return std::filesystem::exists(p) ? p : std::string();
}

}  // namespace vantrel::test
