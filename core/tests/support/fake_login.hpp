#pragma once
// Runs the fake login service (tests/peers/fake_login.py) as a subprocess on
// 127.0.0.1 and drives its control API over the wire. Loopback only.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "peer_process.hpp"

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

class FakeLogin {
 public:
  static constexpr const char* kLoginPath = "/identity/terminal/auth_user";

  // The protocols a TLS service speaks: HTTP/1.1 alone, HTTP/2 as well
  // (ALPN offers "h2" first) for a client that takes it, HTTP/2 alone, to
  // every client (ALPN offers "h2" alone), or HTTP/2 alone with a client
  // that offers other protocols refused in the handshake (the
  // no_application_protocol alert; the control API, whose libcurl offers
  // "h2", is still served).
  enum class Protocols { Http1, Http2AndHttp1, Http2Only, Http2RefusingOthers };

  // Starts the service and waits for its ready line; throws on failure.
  explicit FakeLogin(bool tls, Protocols protocols = Protocols::Http1) : peer_(setup(tls, protocols)) {}

  FakeLogin(const FakeLogin&) = delete;
  FakeLogin& operator=(const FakeLogin&) = delete;

  std::uint16_t port() const { return peer_.control_port(); }
  const std::string& ca_pem_path() const { return peer_.ca_pem_path(); }
  std::string url(const std::string& path = kLoginPath) const { return peer_.url(path); }

  void script(const nlohmann::json& steps) { peer_.control("POST", "/__script", steps.dump()); }
  void set_default(const nlohmann::json& step) { peer_.control("POST", "/__default", step.dump()); }
  void reset() { peer_.control("POST", "/__reset", "{}"); }
  // The answers held at `gate` go out.
  void release(const std::string& gate) { peer_.control("POST", "/__release", nlohmann::json{{"gate", gate}}.dump()); }
  nlohmann::json requests() { return nlohmann::json::parse(peer_.control("GET", "/__requests", "")); }
  // Http2RefusingOthers: the ALPN offer of each handshake refused so far.
  nlohmann::json refused() { return nlohmann::json::parse(peer_.control("GET", "/__refused", "")); }

 private:
  // The control API shares the service's port (and its TLS). Its answers
  // are not judged by status: the tests read what the service recorded.
  static PeerSetup setup(bool tls, Protocols protocols) {
    PeerSetup s;
    s.script = "fake_login.py";
    if (tls) s.args.emplace_back("--tls");
    if (tls && protocols == Protocols::Http2AndHttp1) s.args.emplace_back("--h2");
    if (tls && protocols == Protocols::Http2Only) s.args.emplace_back("--h2-only");
    if (tls && protocols == Protocols::Http2RefusingOthers) s.args.emplace_back("--refuse-http1");
    s.service = "the fake login service";
    s.control_name = "fake login";
    s.control_port_key = "port";
    if (tls) s.ca_pem_key = "ca_pem";
    s.require_ok = false;
    // Stopped with SIGTERM so it removes its certificate directory.
    s.stop_grace = std::chrono::seconds(10);
    return s;
  }

  PeerProcess peer_;
};

}  // namespace vantrel::test
