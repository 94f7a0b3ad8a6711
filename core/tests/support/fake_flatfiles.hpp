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
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/creds.hpp"
#include "fake_strave.hpp"
#include "peer_process.hpp"
#include "subprocess.hpp"
#include "util/trust.hpp"

namespace vantrel::test {

// The credentials the fake checks the CREDENTIALS frame against.
inline auth::creds::Credentials flatfile_test_credentials() {
  return auth::creds::Credentials::create("flatfiles-test@example.com", "ff-test-password");
}

class FakeFlatFiles : public ScriptedPeer {
 public:
  FakeFlatFiles() : ScriptedPeer(setup()) {}

  util::trust::SpkiPin pin() const {
    auto pin = util::trust::parse_spki_pin(ready().at("pin").get<std::string>());
    if (!pin) throw std::runtime_error("the fake flat-file service printed a malformed pin");
    return *pin;
  }

  // Installs a policy whose flat-file walk is these listeners, in order,
  // all under the name 127.0.0.1, pinned to the fake's key unless another
  // pin is given.
  void install_walk(const std::vector<std::string>& listeners,
                    std::optional<util::trust::SpkiPin> other_pin = std::nullopt) const {
    util::trust::TrustPolicy policy;
    policy.flatfile_hosts = {"127.0.0.1"};
    policy.spki_sha256_pin = other_pin ? *other_pin : pin();
    for (const auto& l : listeners) policy.flatfile_endpoints.push_back({"127.0.0.1", port(l)});
    auto installed = util::trust::install_trust_policy(std::move(policy));
    if (!installed) throw std::runtime_error("cannot install the flat-file test policy: " + installed.error().to_string());
  }

 private:
  // Stopped like the other peers, so it removes its key directory.
  static PeerSetup setup() {
    PeerSetup s;
    s.script = "fake_flatfiles.py";
    s.service = "the fake flat-file service";
    s.control_name = "fake flatfiles";
    s.stop_grace = std::chrono::seconds(10);
    return s;
  }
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
