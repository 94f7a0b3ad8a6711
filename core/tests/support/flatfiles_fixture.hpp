#pragma once
// What the tests that talk to the fake flat-file service share: a suite
// fixture around one fake, the scripts that get a connection to the point
// of a request, a configuration that retries at once, the texts of the
// errors they expect, and the checks of what a pull left on disk.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "config/flatfiles.hpp"
#include "fake_flatfiles.hpp"
#include "util/trust.hpp"

namespace vantrel::test {

namespace flatfile {

// The login as the fake answers it by default: LOGIN, METADATA, SESSION_TOKEN.
inline nlohmann::json login_ok() {
  return nlohmann::json::array(
      {{{"op", "login"}}, {{"op", "metadata"}, {"text", "bundle"}}, {{"op", "session_token"}}});
}

// A script: login, wait for the request, then `steps`.
inline nlohmann::json serve(std::initializer_list<nlohmann::json> steps) {
  nlohmann::json s = login_ok();
  s.push_back({{"op", "expect"}, {"code", 217}});
  for (const auto& step : steps) s.push_back(step);
  return s;
}

// Millisecond backoff, so retry cases cost no wall time, and limits no
// healthy transfer from the fake reaches. Jitter stays on, as in
// production: the retry paths under test are the ones users get.
inline config::flatfiles::FlatFilesConfig fast_config(std::uint32_t attempts = 1) {
  config::flatfiles::FlatFilesConfig c;
  c.initial_backoff = util::Duration::from_millis(1);
  c.max_backoff = util::Duration::from_millis(5);
  c.connect_timeout_secs = 5;
  c.read_timeout_secs = 20;
  c.max_attempts = attempts;
  c.jitter = true;
  return c;
}

// The error a DISCONNECTED with this RemoveReason ordinal becomes, as tag() gives it.
inline std::string auth_rejected(std::uint16_t ordinal) {
  return fmt::format("other: FLATFILES unavailable: market-data auth rejected (RemoveReason ord={})", ordinal);
}

// Permission bits only: what a created file was given, umask included.
inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every regular file below `dir`, relative and sorted, so a stray
// temporary or scratch file anywhere fails an equality check.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace flatfile

// A suite sharing one fake flat-file service, started once for the suite
// (it is a subprocess with its own keys); reset before each test, with the
// walk over its listeners a, b, c and d installed as the trust policy, and
// production trust restored after it. A suite with more to set up once
// calls these from its own SetUpTestSuite and TearDownTestSuite.
class FakeFlatFilesSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeFlatFiles(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    fake_->reset();
    fake_->install_walk({"a", "b", "c", "d"});
  }
  void TearDown() override { util::trust::restore_production_trust(); }

  inline static FakeFlatFiles* fake_ = nullptr;
};

}  // namespace vantrel::test
