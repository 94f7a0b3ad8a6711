#pragma once
// The target environments of the market-data and streaming services, their
// default endpoints, and the build settings those defaults come from.
//
// The production host names, the default client type and the default
// terminal key are build settings (CMake cache variables). Their defaults are
// names under ".invalid", which never resolve: a user points the client at
// the service through the configuration or the ORVALIS_* variables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/origin.hpp"

namespace vantrel::config {

// One streaming endpoint.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  // Where the host came from when a setting named it (ORVALIS_STREAMING_HOST
  // for the first endpoint); absent for an environment's own endpoints. Not
  // part of the endpoint's identity.
  std::optional<Origin> origin = std::nullopt;

  friend bool operator==(const HostPort& a, const HostPort& b) noexcept {
    return a.host == b.host && a.port == b.port;
  }
};
using HostList = std::vector<HostPort>;

namespace build_settings {
std::string_view prod_market_data_host() noexcept;
std::string_view stage_market_data_host() noexcept;
std::string_view prod_streaming_host_1() noexcept;
std::string_view prod_streaming_host_2() noexcept;
// The two above, in order: the names the production streaming service's
// certificates are pinned to.
std::vector<std::string> prod_streaming_hosts();
std::string_view auth_host() noexcept;
std::string_view default_client_type() noexcept;
// Never logged or shown; exposed only for the configuration's default.
std::string_view default_terminal_key() noexcept;
}  // namespace build_settings

namespace environment {

enum class MarketDataEnvironment : std::uint8_t { Prod = 0, Stage = 1 };
enum class StreamingEnvironment : std::uint8_t { Prod = 0, Stage = 1, Dev = 2 };

// "PROD" / "STAGE" / "DEV".
std::string_view to_string(MarketDataEnvironment env) noexcept;
std::string_view to_string(StreamingEnvironment env) noexcept;

// Trimmed of surrounding whitespace, then compared ignoring ASCII letter
// case; empty text matches nothing.
std::optional<MarketDataEnvironment> parse_market_data_environment(std::string_view text) noexcept;
std::optional<StreamingEnvironment> parse_streaming_environment(std::string_view text) noexcept;

// The market-data host of an environment (the port is the same everywhere).
std::string_view default_market_data_host(MarketDataEnvironment env) noexcept;

// The endpoint list of an environment: PROD is the four production endpoints
// (host 1 on 20000 and 20001, then host 2 on 20000 and 20001), STAGE host 1
// on 20100, DEV host 1 on 20200.
HostList streaming_environment_hosts(StreamingEnvironment env);

}  // namespace environment

using environment::MarketDataEnvironment;
using environment::StreamingEnvironment;

}  // namespace vantrel::config
