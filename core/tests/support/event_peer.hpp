#pragma once
// A peer driven over its stdio (raw_h2_peer.py, or fake_market_data.py
// without its control API): it reports each observation as a JSON event
// line on stdout, starting with {"event": "ready", "port": N}, and reads
// control lines on stdin.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "peer_process.hpp"

namespace vantrel::test {

inline constexpr auto kPeerWait = std::chrono::seconds(20);  // a safety limit only

class Peer {
 public:
  // Runs tests/peers/`script` with the scenario (and `extra_arg`, when
  // given) as its arguments; throws when it does not report ready.
  Peer(const std::string& script, const nlohmann::json& scenario, const std::string& extra_arg = {})
      : peer_(setup(script, scenario, extra_arg)), port_(peer_.ready().at("port").get<std::uint16_t>()) {}

  std::uint16_t port() const noexcept { return port_; }

  // One control line to the peer's stdin (fake_market_data.py reads them,
  // e.g. {"session": id}); false when the peer is gone.
  bool send(const nlohmann::json& command) { return peer_.send_line(command.dump()); }

  // The next event of this name; other events are kept in the log.
  std::optional<nlohmann::json> next_event(const std::string& name,
                                           std::chrono::milliseconds timeout = kPeerWait) {
    return peer_.next_event(name, timeout);
  }

 private:
  static PeerSetup setup(const std::string& script, const nlohmann::json& scenario, const std::string& extra_arg) {
    PeerSetup s;
    s.script = script;
    s.args = {scenario.dump()};
    if (!extra_arg.empty()) s.args.push_back(extra_arg);
    s.service = "the peer " + script;
    s.control_name = script;
    s.control_port_key.clear();
    s.skip_to_ready = true;
    return s;
  }

  PeerProcess peer_;
  std::uint16_t port_;
};

}  // namespace vantrel::test
