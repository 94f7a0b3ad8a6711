#pragma once
// The whole configuration of one client as a plain value: the market-data
// channel, streaming, flat files, retries, reconnection, authentication, the
// metrics port, the runtime, the two target environments and the explicit
// host overrides.
//
// A configuration starts from production_defaults(), is changed by the
// override layer (config/env.hpp), the environment switches and the Python
// Config properties (none of which validate), and is validated at every
// connect. validate() returns an adjusted copy; the source value is left as
// it was. Copies are deep, except the Custom reconnect callable, which copies
// share. No locks; a value may be moved between threads.
//
// AuthConfig::terminal_key has no text form: nothing formats or logs it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/environment.hpp"
#include "config/flatfiles.hpp"
#include "config/origin.hpp"
#include "config/reconnect.hpp"
#include "config/retry.hpp"
#include "config/runtime.hpp"
#include "error.hpp"

namespace vantrel::config {

namespace korvi {

enum class BulkFetchPolicy : std::uint8_t { Auto = 0, Off = 1 };

// "auto" / "off".
std::string_view to_string(BulkFetchPolicy policy) noexcept;
// Whole text, untrimmed, ignoring ASCII letter case.
std::optional<BulkFetchPolicy> parse_bulk_fetch_policy(std::string_view text) noexcept;

}  // namespace korvi

namespace strave {

// How the streaming consumer waits: Spin and BusySpin poll on one core; Park
// and Backoff sleep park_interval_us between polls.
enum class WaitMode : std::uint8_t { Spin = 0, BusySpin = 1, Park = 2, Backoff = 3 };

// "spin" / "busyspin" / "park" / "backoff".
std::string_view to_string(WaitMode mode) noexcept;
// Whole text, untrimmed, ignoring ASCII letter case.
std::optional<WaitMode> parse_wait_mode(std::string_view text) noexcept;

struct StreamingConfig {
  HostList hosts;                           // live field, derived from environment and overrides
  std::uint64_t timeout_ms = 10000;         // 100..60000: no-frames deadline
  std::uint64_t connect_timeout_ms = 2000;  // 1000..60000: per-server connect timeout
  std::uint64_t ping_interval_ms = 100;     // 100..300000
  std::uint64_t io_read_slice_ms = 25;      // 10..500
  std::uint64_t keepalive_idle_secs = 5;    // 1..7200
  std::uint64_t keepalive_interval_secs = 2;  // 1..75
  std::uint32_t keepalive_retries = 2;        // 1..10
  std::uint64_t park_interval_us = 1000;      // 50..1000000
  std::uint64_t ring_size = 131072;           // power of two in 64..2^24
  WaitMode wait_mode = WaitMode::Spin;
  std::optional<std::size_t> consumer_cpu;  // core of the consumer thread; absent = scheduler's choice

  // The four production endpoints and the defaults above.
  static StreamingConfig production_defaults();
};

}  // namespace strave

namespace auth {

struct AuthConfig {
  std::string pellam_url;   // the login endpoint
  std::optional<Origin> pellam_url_origin;  // absent: the build's default
  std::string client_type;  // client type text of every QueryInfo
  // The fixed client key sent with every login (36-character lower-case UUID
  // text). Never logged, formatted or shown.
  std::string terminal_key;
  // Timing of one login call: the limit of one attempt (connect to the last
  // byte of the answer), the limit for establishing the connection, the
  // number of attempts and the fixed pause before each retry. Tests shrink
  // them; production keeps the defaults.
  std::uint64_t login_attempt_timeout_ms = 10000;  // 1..600000
  std::uint64_t login_connect_timeout_ms = 5000;   // 1..600000
  std::uint32_t login_attempts = 3;                // 1..10
  std::uint64_t login_retry_pause_ms = 2000;       // 0..600000

  // "https://" + the authentication host + "/identity/terminal/auth_user",
  // and the build's client type and terminal key.
  static AuthConfig production_defaults();
};

}  // namespace auth

struct MarketDataConfig {
  std::string host;                                  // live field, derived from environment and override
  std::optional<Origin> host_origin;                 // live field: the override's origin, if it is the host
  std::uint16_t port = 443;                          // non-zero
  bool tls = true;                                   // false: cleartext HTTP/2
  std::uint64_t connect_timeout_secs = 10;           // 1..300
  std::uint64_t max_message_size = 4194304;          // 1..64 MiB
  std::uint64_t http2_keepalive_interval_secs = 30;  // the channel reads 0 as 1
  std::uint64_t http2_keepalive_timeout_secs = 10;   // the channel reads 0 as 1
  std::uint64_t stream_window_size_kb = 8192;        // clamped into 64..2097151 by validate
  std::uint64_t connection_window_size_kb = 16384;   // clamped into 64..2097151 by validate
  std::uint64_t request_timeout_secs = 300;          // its users read 0 as 300
  std::uint64_t warn_on_buffered_threshold_bytes = 104857600;  // 0 turns the warning off
  std::optional<std::uint32_t> max_concurrent_requests;  // 1..64 (validate turns 0 into 1); absent: from the tier
  std::optional<std::uint32_t> shard_concurrency;        // validate turns 0 into 1; absent: whole pool
  korvi::BulkFetchPolicy bulk_fetch = korvi::BulkFetchPolicy::Auto;
};

struct DirectConfig {
  MarketDataConfig market_data;
  strave::StreamingConfig streaming;
  flatfiles::FlatFilesConfig flatfiles;
  retry::RetryPolicy retry;
  ReconnectConfig reconnect;
  auth::AuthConfig auth;
  std::optional<std::uint16_t> metrics_port;
  runtime::RuntimeConfig runtime;
  MarketDataEnvironment market_data_environment = MarketDataEnvironment::Prod;
  StreamingEnvironment streaming_environment = StreamingEnvironment::Prod;
  std::optional<std::string> market_data_host_override;
  std::optional<std::string> streaming_host_override;
  // Where the two host overrides came from (the setting or the argument);
  // the live fields carry them on with the hosts they set.
  std::optional<Origin> market_data_host_origin;
  std::optional<Origin> streaming_host_origin;
  std::optional<std::uint16_t> streaming_port_override;
  std::optional<HostList> streaming_hosts_override;

  // The production configuration: production hosts, both environments PROD,
  // no overrides. Cannot fail.
  static DirectConfig production_defaults();

  // production_defaults() with the ORVALIS_* variables of the process
  // environment applied (config::env::apply_env_overrides), then validated.
  static std::expected<DirectConfig, error::Error> try_production();

  // production_defaults() with the ORVALIS_* keys of a .env file applied
  // (the process environment is not read), then validated. The file text is
  // wiped before returning.
  static std::expected<DirectConfig, error::Error> from_dotenv(const std::filesystem::path& path);

  // The adjusted configuration (hosts trimmed, windows clamped, concurrency
  // 0 turned into 1), or the Config error of the first failing rule.
  std::expected<DirectConfig, error::Error> validate() const&;
  std::expected<DirectConfig, error::Error> validate() &&;

  // The endpoint list to use given an environment's list: the hosts override
  // replaces it; the host and port overrides replace the first entry's host
  // and port. Reads only the three streaming overrides.
  HostList resolve_streaming_hosts(HostList environment_hosts) const;

  // Stores the environment and re-derives market_data.host (the override
  // when present, else the environment's host). The port is not touched.
  void apply_market_data_environment(MarketDataEnvironment env);

  // Re-derives market_data.host and streaming.hosts from the stored
  // environments and the overrides.
  void reapply_overrides_to_live_fields();

  // Switches an already validated configuration and validates it again. A
  // failure can only be a programming error and comes back as an internal
  // Config error.
  std::expected<DirectConfig, error::Error> with_streaming_environment(StreamingEnvironment env) &&;
  std::expected<DirectConfig, error::Error> with_market_data_environment(MarketDataEnvironment env) &&;

  // A deep copy; the Custom reconnect callable is shared.
  DirectConfig clone() const { return *this; }
};

// Host-text rules used by validate, exposed for their callers' own checks.
// A DNS name by the connectors' rule (util::net::dns_name_problem), or an IP
// literal: a dotted-quad IPv4 address or an IPv6 address, optionally in
// brackets.
bool is_valid_host(std::string_view host) noexcept;
// 127.0.0.0/8, ::1 (optionally in brackets) or "localhost" (any case).
bool is_loopback_host(std::string_view host) noexcept;
// An https URL with a valid host, or an http URL whose host is a loopback
// host. No user information, whitespace or control characters.
bool is_acceptable_login_url(std::string_view url) noexcept;
// "invalid" or a name under it, in any case, with or without the trailing
// dot: the domain is reserved never to resolve (RFC 6761), and the build's
// placeholder hosts are such names.
bool is_placeholder_host(std::string_view host) noexcept;

// Why a connect with this configuration could reach nothing: the first of
// the login URL's host and the market-data host (the order a connect uses
// them) that is a placeholder host. The text names the setting and, for a
// value a setting or an argument gave, where it came from (Origin);
// otherwise the ORVALIS_* variable that sets it. nullopt when neither is one; validate
// accepts both either way, so the production defaults stay valid.
std::optional<std::string> placeholder_service_setting(const DirectConfig& config);

}  // namespace vantrel::config
