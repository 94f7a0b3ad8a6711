#pragma once
// Runs the fake login service (tests/peers/fake_login.py) as a subprocess on
// 127.0.0.1 and drives its control API over the wire. Loopback only.

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vantrel::test {

// A loopback port that nothing listens on: bound, then closed.
inline std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Libcurl must never route the tests' loopback traffic through a proxy.
inline void drop_proxy_environment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
}

class FakeLogin {
 public:
  static constexpr const char* kLoginPath = "/identity/terminal/auth_user";

  // Starts the service and waits for its ready line; throws on failure.
  explicit FakeLogin(bool tls) : tls_(tls) {
    drop_proxy_environment();
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = std::string(VANTREL_TEST_PEERS_DIR) + "/fake_login.py";
    std::vector<std::string> args{VANTREL_TEST_PYTHON, "-u", script};
    if (tls) args.emplace_back("--tls");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the fake login service");
    }
    out_fd_ = out[0];
    const std::string line = read_line(std::chrono::seconds(60));
    const auto ready = nlohmann::json::parse(line);
    port_ = ready.at("port").get<std::uint16_t>();
    if (tls) ca_pem_path_ = ready.at("ca_pem").get<std::string>();
  }

  ~FakeLogin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // A service that does not stop in time is killed, never waited for
      // without end.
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

  FakeLogin(const FakeLogin&) = delete;
  FakeLogin& operator=(const FakeLogin&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& ca_pem_path() const { return ca_pem_path_; }
  std::string url(const std::string& path = kLoginPath) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }

  void script(const nlohmann::json& steps) { control("POST", "/__script", steps.dump()); }
  void set_default(const nlohmann::json& step) { control("POST", "/__default", step.dump()); }
  void reset() { control("POST", "/__reset", "{}"); }
  nlohmann::json requests() { return nlohmann::json::parse(control("GET", "/__requests", "")); }

 private:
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
    throw std::runtime_error("the fake login service did not report ready");
  }

  static std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }

  std::string control(const char* method, const std::string& path, const std::string& body) {
    CURL* easy = curl_easy_init();
    std::string answer;
    const std::string target = url(path);
    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    if (tls_) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_pem_path_.c_str());
    if (std::string(method) == "POST") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    const CURLcode rc = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("fake login control failed: ") + curl_easy_strerror(rc));
    return answer;
  }

  bool tls_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string ca_pem_path_;
};

}  // namespace vantrel::test
