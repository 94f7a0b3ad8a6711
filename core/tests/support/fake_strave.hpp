#pragma once
// Runs the fake streaming service (tests/peers/fake_strave.py) as a
// subprocess on 127.0.0.1 and drives its control API over the wire (plain
// HTTP on loopback). See the peer's docstring for its listeners, scripts and
// the connection records that connections() returns.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_login.hpp"
#include "peer_process.hpp"
#include "util/trust.hpp"

namespace vantrel::test {

class FakeStrave : public ScriptedPeer {
 public:
  // Starts the service (all listeners, or the comma-separated `listeners`)
  // and waits for its ready line; throws on failure. port(listener) names a
  // listener ("good", "foreign", "expired", "tls12", ...).
  explicit FakeStrave(const std::string& listeners = "") : ScriptedPeer(setup(listeners)) {}

  FakeStrave(const FakeStrave&) = delete;
  FakeStrave& operator=(const FakeStrave&) = delete;

  // The pin of the service's key, and of the foreign listener's.
  util::trust::SpkiPin pin() const { return parse_pin(ready().at("pin").get<std::string>()); }
  util::trust::SpkiPin foreign_pin() const { return parse_pin(ready().at("foreign_pin").get<std::string>()); }

  void push(const nlohmann::json& steps, int connection = -1) {
    peer_.control("POST", "/__push", nlohmann::json{{"connection", connection}, {"steps", steps}}.dump());
  }
  void close_all(const std::string& how = "abort") {
    peer_.control("POST", "/__close_all", nlohmann::json{{"how", how}}.dump());
  }

 private:
  static PeerSetup setup(const std::string& listeners) {
    PeerSetup s;
    s.script = "fake_strave.py";
    if (!listeners.empty()) s.args = {"--listeners", listeners};
    s.service = "the fake streaming service";
    s.control_name = "fake strave";
    // Stopped with SIGTERM so it removes its certificate directory.
    s.stop_grace = std::chrono::seconds(10);
    return s;
  }

  static util::trust::SpkiPin parse_pin(const std::string& hex) {
    auto pin = util::trust::parse_spki_pin(hex);
    if (!pin) throw std::runtime_error("the fake streaming service printed a malformed pin");
    return *pin;
  }
};

}  // namespace vantrel::test
