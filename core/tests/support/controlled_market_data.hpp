#pragma once
// The fake market-data service (tests/peers/fake_market_data.py) started once
// and driven through its control endpoint: each test queues scripts that
// match the decoded request (so concurrent bands get fixed answers), opens
// gates, switches the accepted session, and reads back what the service saw:
// every call with its decoded query and session, the calls the client
// cancelled, and the calls still open. Loopback only.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "../decode_test_util.hpp"
#include "eventually.hpp"
#include "peer_process.hpp"

namespace vantrel::test {

class ControlledMarketData {
 public:
  // Starts the service with `scenario` and the generated schema; throws when
  // it does not report ready.
  ControlledMarketData(const nlohmann::json& scenario, const std::string& schema)
      : peer_(setup(scenario, schema)), port_(peer_.ready().at("port").get<std::uint16_t>()) {}

  std::uint16_t port() const noexcept { return port_; }

  nlohmann::json get(const std::string& path) { return nlohmann::json::parse(peer_.control("GET", path, "")); }
  nlohmann::json post(const std::string& path, const nlohmann::json& body) {
    return nlohmann::json::parse(peer_.control("POST", path, body.dump()));
  }

  // Queues scripts: {"<method>" or "*": [script, ...]}.
  void queue(const nlohmann::json& scripts) { post("/__script", scripts); }
  void release(const std::string& gate) { post("/__release", {{"gate", gate}}); }
  void reset() { post("/__reset", nlohmann::json::object()); }
  // Only calls carrying `session` are accepted from now on.
  void accept_only(const std::string& session) { post("/__session", {{"session", session}}); }

  // Every call so far, in arrival order; the cancelled ones; the open ones.
  nlohmann::json requests() { return get("/__requests"); }
  nlohmann::json cancellations() { return get("/__cancellations"); }
  nlohmann::json open_calls() { return get("/__open"); }

 private:
  // Its stdout events are not read (the control endpoint reports the same);
  // they are drained so the service never blocks on a full pipe.
  static PeerSetup setup(const nlohmann::json& scenario, const std::string& schema) {
    PeerSetup s;
    s.script = "fake_market_data.py";
    s.args = {scenario.dump(), schema};
    s.service = "the fake market-data service";
    s.control_name = "fake market data";
    s.control_port_key = "control_port";
    s.skip_to_ready = true;
    s.drain_stdout = true;
    return s;
  }

  PeerProcess peer_;
  std::uint16_t port_;
};

// Damaged response chunks, as the hex of their ResponseData message.
// A payload flagged zstd that is plain text.
inline std::string chunk_flagged_zstd_but_plain() {
  using namespace decode_test;
  const Bytes payload = str("not zstd at all");
  return decode_test::hex(cat({ld(1, payload), vfield(3, 64), ld(2, cat({vfield(1, 1), vfield(2, 3)}))}));
}
// An uncompressed payload that is no table: a header field whose length
// runs past the end.
inline std::string chunk_not_a_table() {
  using namespace decode_test;
  const Bytes payload = raw({0x0a, 0x7f, 0x61, 0x62});
  return decode_test::hex(cat({ld(1, payload), vfield(3, payload.size())}));
}

}  // namespace vantrel::test
