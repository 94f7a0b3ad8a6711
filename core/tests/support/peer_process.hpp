#pragma once
// A Python fake peer (a script under tests/peers) run as a subprocess on
// 127.0.0.1: started with the test Python, its ready report read from stdout
// as JSON, and then driven over loopback through its HTTP control API, or
// through its stdout events and stdin lines. The fakes (FakeLogin,
// FakeStrave, FakeFlatFiles, Peer, ControlledMarketData) are thin layers
// over it.

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <atomic>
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
  // The ready field naming the control port; empty for a peer without a
  // control API.
  std::string control_port_key = "control";
  // When set, the control API speaks HTTPS and trusts the CA file the ready
  // line names under this field.
  std::string ca_pem_key;
  bool require_ok = true;  // a control answer other than 200 throws
  // SIGTERM, then SIGKILL after this long; none: SIGKILL at once.
  std::optional<std::chrono::milliseconds> stop_grace;
  // The peer writes JSON events, one a line: its ready report is the first
  // with "event": "ready", and the events before it are kept for
  // next_event. Otherwise the first line is the report.
  bool skip_to_ready = false;
  // Once ready, a thread reads stdout and drops it: for an event peer whose
  // events are not read (its control API reports the same), which would
  // stop on a full pipe. next_event is then not for it.
  bool drain_stdout = false;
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
    if (setup_.skip_to_ready) {
      auto ready = next_event("ready", kReadyWait);
      if (!ready) throw std::runtime_error(setup_.service + " did not report ready");
      ready_ = std::move(*ready);
    } else {
      auto line = proc_->read_line(kReadyWait);
      if (!line) throw std::runtime_error(setup_.service + " did not report ready");
      ready_ = nlohmann::json::parse(*line);
    }
    if (!setup_.control_port_key.empty()) control_port_ = ready_.at(setup_.control_port_key).get<std::uint16_t>();
    if (!setup_.ca_pem_key.empty()) ca_pem_path_ = ready_.at(setup_.ca_pem_key).get<std::string>();
    if (setup_.drain_stdout) {
      drain_ = std::thread([this] {
        while (!stopping_.load()) proc_->read_line(std::chrono::milliseconds(50));
      });
    }
  }

  ~PeerProcess() {
    stopping_.store(true);
    if (drain_.joinable()) drain_.join();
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

  // The next stdout event named `name`; the other events read meanwhile
  // are kept, in order, for later calls. Nullopt when none comes within
  // `timeout` or the peer closed its stdout. Lines that are no JSON object
  // are skipped.
  std::optional<nlohmann::json> next_event(const std::string& name, std::chrono::milliseconds timeout) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if ((*it)["event"] == name) {
        auto event = std::move(*it);
        events_.erase(it);
        return event;
      }
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = proc_->read_line(left);
      if (!line) return std::nullopt;
      auto event = nlohmann::json::parse(*line, nullptr, false);
      if (!event.is_object()) continue;
      if (event["event"] == name) return event;
      events_.push_back(std::move(event));
    }
  }

  // One line to the peer's stdin; false when the peer is gone.
  bool send_line(std::string_view line) { return proc_->write_line(line); }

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
  std::vector<nlohmann::json> events_;  // read by next_event, not yet asked for
  std::atomic<bool> stopping_{false};
  std::thread drain_;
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
