#pragma once
// Runs the fake streaming service (tests/peers/fake_strave.py) as a
// subprocess on 127.0.0.1 and drives its control API over the wire (plain
// HTTP on loopback). See the peer's docstring for its listeners, scripts and
// the connection records that connections() returns.

#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_login.hpp"
#include "util/trust.hpp"

extern char** environ;

namespace vantrel::test {

class FakeStrave {
 public:
  // Starts the service (all listeners, or the comma-separated `listeners`)
  // and waits for its ready line; throws on failure.
  explicit FakeStrave(const std::string& listeners = "") {
    drop_proxy_environment();
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = std::string(VANTREL_TEST_PEERS_DIR) + "/fake_strave.py";
    std::vector<std::string> args{VANTREL_TEST_PYTHON, "-u", script};
    if (!listeners.empty()) {
      args.emplace_back("--listeners");
      args.push_back(listeners);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the fake streaming service");
    }
    out_fd_ = out[0];
    ready_ = nlohmann::json::parse(read_line(std::chrono::seconds(60)));
    control_port_ = ready_.at("control").get<std::uint16_t>();
  }

  ~FakeStrave() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        ::poll(nullptr, 0, 20);
      }
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  FakeStrave(const FakeStrave&) = delete;
  FakeStrave& operator=(const FakeStrave&) = delete;

  // The port of a listener ("good", "foreign", "expired", "tls12", ...).
  std::uint16_t port(const std::string& listener) const {
    return ready_.at("listeners").at(listener).get<std::uint16_t>();
  }
  // The pin of the service's key, and of the foreign listener's.
  util::trust::SpkiPin pin() const { return parse_pin(ready_.at("pin").get<std::string>()); }
  util::trust::SpkiPin foreign_pin() const { return parse_pin(ready_.at("foreign_pin").get<std::string>()); }
  const nlohmann::json& ready() const { return ready_; }

  void script(const nlohmann::json& scripts) { control("POST", "/__script", scripts.dump()); }
  void set_default(const nlohmann::json& script) { control("POST", "/__default", script.dump()); }
  void push(const nlohmann::json& steps, int connection = -1) {
    control("POST", "/__push", nlohmann::json{{"connection", connection}, {"steps", steps}}.dump());
  }
  void close_all(const std::string& how = "abort") {
    control("POST", "/__close_all", nlohmann::json{{"how", how}}.dump());
  }
  void reset() { control("POST", "/__reset", "{}"); }
  nlohmann::json connections() { return nlohmann::json::parse(control("GET", "/__connections", "")); }

  // Polls the connection records until `pred` holds for them; false when it
  // does not within `limit` (a watchdog, never a measurement).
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
  static util::trust::SpkiPin parse_pin(const std::string& hex) {
    auto pin = util::trust::parse_spki_pin(hex);
    if (!pin) throw std::runtime_error("the fake streaming service printed a malformed pin");
    return *pin;
  }

  std::string read_line(std::chrono::seconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      const ssize_t n = ::read(out_fd_, &c, 1);
      if (n <= 0) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    throw std::runtime_error("the fake streaming service did not report ready");
  }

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
    if (rc != CURLE_OK) throw std::runtime_error(std::string("fake strave control failed: ") + curl_easy_strerror(rc));
    if (status != 200) throw std::runtime_error("fake strave control refused " + path + ": " + answer);
    return answer;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::uint16_t control_port_ = 0;
  nlohmann::json ready_;
};

}  // namespace vantrel::test
