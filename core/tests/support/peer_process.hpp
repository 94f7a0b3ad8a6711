#pragma once
// A Python fake peer (a script under tests/peers) run as a subprocess on
// 127.0.0.1: started with the test Python, its first stdout line read as a
// JSON "ready" report, and its HTTP control API driven over loopback. The
// fakes (FakeLogin, FakeStrave, FakeFlatFiles) are thin layers over it.

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "subprocess.hpp"

namespace vantrel::test {

// Libcurl must never route the tests' loopback traffic through a proxy.
inline void drop_proxy_environment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
}

// What a peer is and how it is run, reached and stopped.
struct PeerSetup {
  std::string script;              // file name under tests/peers
  std::vector<std::string> args;   // after the script
  std::string service;             // "the fake login service", for start and ready failures
  std::string control_name;        // "fake login", for control failures
  std::string control_port_key = "control";  // the ready field naming the control port
  // When set, the control API speaks HTTPS and trusts the CA file the ready
  // line names under this field.
  std::string ca_pem_key;
  bool require_ok = true;  // a control answer other than 200 throws
  // SIGTERM, then SIGKILL after this long; none: SIGKILL at once.
  std::optional<std::chrono::milliseconds> stop_grace;
};

class PeerProcess {
 public:
  // How long a peer may take to report ready, and a control exchange to end.
  static constexpr std::chrono::seconds kReadyWait{60};
  static constexpr long kControlTimeoutMs = 20000;

  // Starts the peer and waits for its ready line; throws on failure.
  explicit PeerProcess(PeerSetup setup) : setup_(std::move(setup)) {
    // Before the spawn, so the peer inherits no proxy either.
    drop_proxy_environment();
    std::vector<std::string> argv{VANTREL_TEST_PYTHON, "-u", std::string(VANTREL_TEST_PEERS_DIR) + "/" + setup_.script};
    argv.insert(argv.end(), setup_.args.begin(), setup_.args.end());
    try {
      proc_.emplace(argv);
    } catch (const std::runtime_error&) {
      throw std::runtime_error("cannot start " + setup_.service);
    }
    auto line = proc_->read_line(kReadyWait);
    if (!line) throw std::runtime_error(setup_.service + " did not report ready");
    ready_ = nlohmann::json::parse(*line);
    control_port_ = ready_.at(setup_.control_port_key).get<std::uint16_t>();
    if (!setup_.ca_pem_key.empty()) ca_pem_path_ = ready_.at(setup_.ca_pem_key).get<std::string>();
  }

  ~PeerProcess() {
    if (proc_ && setup_.stop_grace) proc_->stop(*setup_.stop_grace);
  }

  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  const nlohmann::json& ready() const { return ready_; }
  std::uint16_t control_port() const { return control_port_; }
  // The CA file of an HTTPS peer; empty for a plain one.
  const std::string& ca_pem_path() const { return ca_pem_path_; }
  // The port of a named listener in the ready line's "listeners".
  std::uint16_t listener_port(const std::string& listener) const {
    return ready_.at("listeners").at(listener).get<std::uint16_t>();
  }
  // http(s)://127.0.0.1:<control port><path>
  std::string url(const std::string& path) const {
    return (ca_pem_key_set() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(control_port_) + path;
  }

  // One exchange with the control API ("GET" or "POST" with `body`); the
  // answer's body. Throws when the exchange fails, or (require_ok) when the
  // peer refuses it.
  std::string control(std::string_view method, const std::string& path, const std::string& body) const {
    CURL* easy = curl_easy_init();
    std::string answer;
    const std::string target = url(path);
    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kControlTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    if (ca_pem_key_set()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_pem_path_.c_str());
    if (method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    long status = 0;
    const CURLcode rc = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    if (rc != CURLE_OK) {
      throw std::runtime_error(setup_.control_name + " control failed: " + curl_easy_strerror(rc));
    }
    if (setup_.require_ok && status != 200) {
      throw std::runtime_error(setup_.control_name + " control refused " + path + ": " + answer);
    }
    return answer;
  }

  // GETs the JSON at `path` until `pred` holds for it; false when it does
  // not within `limit` (a watchdog, never a measurement).
  template <class Pred>
  bool wait_for(const std::string& path, Pred pred, std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pred(nlohmann::json::parse(control("GET", path, "")))) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  bool ca_pem_key_set() const { return !setup_.ca_pem_key.empty(); }

  static std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }

  PeerSetup setup_;
  std::optional<Subprocess> proc_;
  nlohmann::json ready_;
  std::uint16_t control_port_ = 0;
  std::string ca_pem_path_;
};

// A peer driven by scripts that records its connections (the streaming and
// flat-file fakes): the control calls they share, and their listener ports.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(PeerSetup setup) : peer_(std::move(setup)) {}

  // The port of a listener the peer's ready line names.
  std::uint16_t port(const std::string& listener) const { return peer_.listener_port(listener); }
  const nlohmann::json& ready() const { return peer_.ready(); }

  void script(const nlohmann::json& scripts) { peer_.control("POST", "/__script", scripts.dump()); }
  void set_default(const nlohmann::json& script) { peer_.control("POST", "/__default", script.dump()); }
  void reset() { peer_.control("POST", "/__reset", "{}"); }
  nlohmann::json connections() { return nlohmann::json::parse(peer_.control("GET", "/__connections", "")); }

  // Polls the connection records until `pred` holds for them; false when it
  // does not within `limit` (a watchdog, never a measurement).
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return peer_.wait_for("/__connections", std::move(pred), limit);
  }

 protected:
  PeerProcess peer_;
};

}  // namespace vantrel::test
