#pragma once
// The fake market-data service (tests/peers/fake_market_data.py) started once
// and driven through its control endpoint: each test queues scripts that
// match the decoded request (so concurrent bands get fixed answers), opens
// gates, switches the accepted session, and reads back what the service saw:
// every call with its decoded query and session, the calls the client
// cancelled, and the calls still open. Loopback only.

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../decode_test_util.hpp"
#include "fake_login.hpp"
#include "subprocess.hpp"

namespace vantrel::test {

// One HTTP/1.1 exchange with a loopback control endpoint: the answer's body,
// or an exception when the exchange fails or answers with an error status.
inline std::string control_exchange(const std::string& url, const char* method, const std::string& body) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) throw std::runtime_error("curl_easy_init failed");
  std::string answer;
  auto collect = +[](char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  };
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  if (std::string_view(method) == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  const CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("control exchange failed: ") + curl_easy_strerror(rc));
  if (status != 200) throw std::runtime_error("control endpoint answered " + std::to_string(status) + ": " + answer);
  return answer;
}

// Polls `done` every 10 ms until it holds or `limit` has passed; whether it
// held. A watchdog only: the tests never judge the time it took.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class ControlledMarketData {
 public:
  // Starts the service with `scenario` and the generated schema; throws when
  // it does not report ready.
  ControlledMarketData(const nlohmann::json& scenario, const std::string& schema)
      : proc_({VANTREL_TEST_PYTHON, std::string(VANTREL_TEST_PEERS_DIR) + "/fake_market_data.py", scenario.dump(),
               schema}) {
    drop_proxy_environment();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (port_ == 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("the fake market-data service did not report ready");
      auto line = proc_.read_line(left);
      if (!line) throw std::runtime_error("the fake market-data service did not report ready");
      auto event = nlohmann::json::parse(*line, nullptr, false);
      if (event.is_discarded() || event.value("event", "") != "ready") continue;
      port_ = event.at("port").get<std::uint16_t>();
      control_port_ = event.at("control_port").get<std::uint16_t>();
    }
    // Its stdout events are not read here (the control endpoint reports the
    // same); they are drained so the service never blocks on a full pipe.
    drain_ = std::thread([this] {
      while (!stopping_.load()) proc_.read_line(std::chrono::milliseconds(50));
    });
  }
  ~ControlledMarketData() {
    stopping_.store(true);
    drain_.join();
  }
  ControlledMarketData(const ControlledMarketData&) = delete;
  ControlledMarketData& operator=(const ControlledMarketData&) = delete;

  std::uint16_t port() const noexcept { return port_; }

  nlohmann::json get(const std::string& path) { return nlohmann::json::parse(control_exchange(url(path), "GET", "")); }
  nlohmann::json post(const std::string& path, const nlohmann::json& body) {
    return nlohmann::json::parse(control_exchange(url(path), "POST", body.dump()));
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
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(control_port_) + path; }

  Subprocess proc_;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread drain_;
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
