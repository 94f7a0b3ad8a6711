// Every factory of the market-data client against the grpcio fake service:
// the request goes out on the factory's own method and its query holds the
// required arguments and the factory's presets in the form the service reads
// them, and nothing else. The list of factories comes from the generator, so
// a new endpoint row is driven here without anyone adding it.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "grpc_test_support.hpp"
#include "korvi/factory_cases_generated.hpp"
#include "runtime/blocking.hpp"
#include "support/market_data_fixture.hpp"

namespace vantrel::korvi::korvi_factories_test {
namespace {

using nlohmann::json;

using test::schema_path;

// What each required argument is given and what the service must read. The
// dates go in with dashes and the time of day as a millisecond count so their
// normalisation is seen, and every argument differs from the others so two
// swapped fields cannot pass.
struct Sample {
  std::string_view name;
  std::string_view given;
  std::string_view wire;
};
constexpr Sample kSamples[] = {
    {"symbol", "AAPL", "AAPL"},
    {"expiration", "2024-06-21", "20240621"},
    {"start_date", "2024-01-02", "20240102"},
    {"end_date", "2024-03-28", "20240328"},
    {"date", "2024-03-15", "20240315"},
    {"time_of_day", "36930250", "10:15:30.250"},
    {"symbols", "MSFT", "MSFT"},
    {"request_type", "quote", "quote"},
    {"year", "2024", "2024"},
};

const Sample* sample_of(std::string_view name) {
  for (const auto& s : kSamples) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// A preset as the service must read it, written out here rather than asked
// of the library: ISO dates lose their dashes, an empty strike means every
// strike, a right takes its lower-case word; anything else goes unchanged.
json wire_preset(const std::string& name, const json& value) {
  if (!value.is_string()) return value;
  std::string text = value.get<std::string>();
  if (name == "date" || name == "start_date" || name == "end_date" || name == "expiration") {
    if (text.size() == 10 && text[4] == '-' && text[7] == '-') text = text.substr(0, 4) + text.substr(5, 2) + text.substr(8);
    return text;
  }
  if (name == "strike") return text.empty() ? "*" : text;
  if (name == "right") {
    std::string lower;
    for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (lower == "c" || lower == "call") return "call";
    if (lower == "p" || lower == "put") return "put";
    if (lower == "*" || lower == "both") return "both";
    ADD_FAILURE() << "a right preset no request accepts: " << text;
  }
  return text;
}

bool listed(const json& names, const std::string& name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// The query the service must decode: every required argument and every
// preset at its place (inside the contract message, or as a one-element
// repeated text); an optional field that was never set is not there at all.
json expected_params(const json& table, const std::vector<std::string>& required_wire) {
  json params = json::object();
  auto put = [&](const std::string& name, json value) {
    if (listed(table["repeated"], name)) value = json::array({value});
    if (listed(table["contract"], name)) {
      params["contract_spec"][name] = std::move(value);
    } else {
      params[name] = std::move(value);
    }
  };
  for (std::size_t i = 0; i < required_wire.size(); ++i) put(table["required"][i].get<std::string>(), required_wire[i]);
  for (const auto& [name, value] : table["presets"].items()) put(name, wire_preset(name, value));
  return params;
}

TEST(KorviFactories, EveryFactorySendsItsArgumentsAndPresetsOnItsMethod) {
  if (schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  test::FakeLogin login(false);
  login.script(json::array({test::login_answer(test::kFirstSession)}));
  // Every call ends at once with no rows and an OK status.
  test::Peer peer("fake_market_data.py", json{{"calls", {json::object()}}}, schema_path());
  auto client = test::connect_client(test::client_config(login, peer.port(), 1));
  ASSERT_TRUE(client) << client.error().to_string();

  std::set<std::string_view> seen;
  std::set<std::string_view> terminals;
  for (const auto& c : factory_cases::kFactoryCases) {
    SCOPED_TRACE(std::string(c.factory) + " via " + std::string(c.terminal));
    EXPECT_TRUE(seen.insert(c.factory).second) << "listed twice";
    terminals.insert(c.terminal);
    const json table = json::parse(c.table);

    std::vector<std::string> given;
    std::vector<std::string> wire;
    bool known = true;
    for (const auto& name : table["required"]) {
      const Sample* s = sample_of(name.get<std::string>());
      if (!s) {
        ADD_FAILURE() << "no sample for the required argument " << name;
        known = false;
        continue;
      }
      given.emplace_back(s->given);
      wire.emplace_back(s->wire);
    }
    if (!known) continue;

    auto rows = runtime::run_blocking(c.send(*client, given));
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(*rows, 0u);

    auto request = peer.next_event("request");
    ASSERT_TRUE(request) << "no request reached the peer";
    EXPECT_EQ((*request)["method"], c.path);
    EXPECT_EQ((*request)["params"], expected_params(table, wire)) << "the table says " << c.table;
  }
  // One request per factory: a retry or a second call would have left one.
  EXPECT_FALSE(peer.next_event("request", std::chrono::milliseconds(200)));
  // The streamed-only twins are among them, not just the buffered builders.
  EXPECT_EQ(terminals, (std::set<std::string_view>{"into_future", "stream_ticks"}));
}

}  // namespace
}  // namespace vantrel::korvi::korvi_factories_test
