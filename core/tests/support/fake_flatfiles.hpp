#pragma once
// Runs the fake flat-file service (tests/peers/fake_flatfiles.py) as a
// subprocess on 127.0.0.1 and drives its control API over the wire, and
// builds flat files with tests/peers/flatfile_blob.py. See the peers'
// docstrings for listeners, scripts and connection records.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/creds.hpp"
#include "fake_strave.hpp"
#include "subprocess.hpp"
#include "util/trust.hpp"

namespace vantrel::test {

// The credentials the fake checks the CREDENTIALS frame against.
inline auth::creds::Credentials flatfile_test_credentials() {
  return auth::creds::Credentials::create("flatfiles-test@example.com", "ff-test-password");
}

class FakeFlatFiles {
 public:
  FakeFlatFiles() : proc_({VANTREL_TEST_PYTHON, "-u", std::string(VANTREL_TEST_PEERS_DIR) + "/fake_flatfiles.py"}) {
    drop_proxy_environment();
    auto line = proc_.read_line(std::chrono::seconds(60));
    if (!line) throw std::runtime_error("the fake flat-file service did not report ready");
    ready_ = nlohmann::json::parse(*line);
    control_port_ = ready_.at("control").get<std::uint16_t>();
  }

  std::uint16_t port(const std::string& listener) const {
    return ready_.at("listeners").at(listener).get<std::uint16_t>();
  }
  util::trust::SpkiPin pin() const { return *util::trust::parse_spki_pin(ready_.at("pin").get<std::string>()); }

  // Installs a policy whose flat-file walk is these listeners, in order,
  // all under the name 127.0.0.1.
  void install_walk(const std::vector<std::string>& listeners) const {
    util::trust::TrustPolicy policy;
    policy.flatfile_hosts = {"127.0.0.1"};
    policy.spki_sha256_pin = pin();
    for (const auto& l : listeners) policy.flatfile_endpoints.push_back({"127.0.0.1", port(l)});
    auto installed = util::trust::install_trust_policy(std::move(policy));
    if (!installed) throw std::runtime_error("cannot install the flat-file test policy: " + installed.error().to_string());
  }

  void script(const nlohmann::json& scripts) { control("POST", "/__script", scripts.dump()); }
  void set_default(const nlohmann::json& script) { control("POST", "/__default", script.dump()); }
  void reset() { control("POST", "/__reset", "{}"); }
  nlohmann::json connections() { return nlohmann::json::parse(control("GET", "/__connections", "")); }

  // Polls the records until `pred` holds; false past `limit` (a watchdog).
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pred(connections())) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  static std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }

  std::string control(const char* method, const std::string& path, const std::string& body) {
    CURL* easy = curl_easy_init();
    std::string answer;
    const std::string target = "http://127.0.0.1:" + std::to_string(control_port_) + path;
    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    if (std::string(method) == "POST") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    long status = 0;
    const CURLcode rc = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("fake flatfiles control failed: ") + curl_easy_strerror(rc));
    if (status != 200) throw std::runtime_error("fake flatfiles control refused " + path + ": " + answer);
    return answer;
  }

  Subprocess proc_;
  nlohmann::json ready_;
  std::uint16_t control_port_ = 0;
};

// Builds a preset flat file at `out` with flatfile_blob.py; returns what a
// decoder must give for it (see the builder's docstring).
inline nlohmann::json build_flatfile_blob(const std::string& preset, const std::filesystem::path& out) {
  Subprocess proc({VANTREL_TEST_PYTHON, std::string(VANTREL_TEST_PEERS_DIR) + "/flatfile_blob.py", "--preset", preset,
                   "--out", out.string()});
  auto line = proc.read_line(std::chrono::seconds(60));
  if (!line) throw std::runtime_error("flatfile_blob.py gave no answer for " + preset);
  return nlohmann::json::parse(*line);
}

// Points TMPDIR at `dir` for the life of the object.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace vantrel::test
