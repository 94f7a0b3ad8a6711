#pragma once
// The ORVALIS_* override layer: eight keys, read from the process
// environment or from a .env file, applied to a configuration in a fixed
// order (market-data host, market-data port, login URL, client type,
// streaming host, streaming port, market-data environment, streaming
// environment).
//
// A key that is absent, empty or whitespace only changes nothing. A port or
// login URL that is set but malformed is skipped with one WARN event (target
// "vantrel::config::env", fields `env` = the key name and `value` = the
// escaped value); an environment name that is not one is an error. Nothing
// here validates the result: the callers (DirectConfig::try_production,
// DirectConfig::from_dotenv) run DirectConfig::validate afterwards, and drop
// the configuration on any error.
//
// Runs on the caller's thread, takes no lock, and reads each variable once,
// at the moment it applies that key.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "auth/dotenv.hpp"
#include "config/config.hpp"
#include "error.hpp"

namespace vantrel::config::env {

inline constexpr std::string_view kMarketDataHost = "ORVALIS_MARKET_DATA_HOST";
inline constexpr std::string_view kMarketDataPort = "ORVALIS_MARKET_DATA_PORT";
inline constexpr std::string_view kPellamUrl = "ORVALIS_PELLAM_URL";
inline constexpr std::string_view kClientType = "ORVALIS_CLIENT_TYPE";
inline constexpr std::string_view kStreamingHost = "ORVALIS_STREAMING_HOST";
inline constexpr std::string_view kStreamingPort = "ORVALIS_STREAMING_PORT";
inline constexpr std::string_view kMarketDataType = "ORVALIS_MARKET_DATA_TYPE";
inline constexpr std::string_view kStreamingType = "ORVALIS_STREAMING_TYPE";

// Applies the keys of the process environment. On an error, keys applied
// before it stay applied.
std::expected<void, error::Error> apply_env_overrides(DirectConfig& config);

// Applies the keys of parsed .env entries, read from the file at `path`
// (what the hosts' origins name); the process environment is not read.
std::expected<void, error::Error> apply_dotenv_overrides(DirectConfig& config,
                                                         const std::vector<::vantrel::auth::dotenv::DotenvEntry>& entries,
                                                         const std::filesystem::path& path);

// A port text: an optional '+' then ASCII digits only (leading zeros allowed),
// value 1..65535.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept;

// True when the text starts with "http://" or "https://" (case-sensitive).
bool has_http_scheme(std::string_view text) noexcept;

}  // namespace vantrel::config::env
