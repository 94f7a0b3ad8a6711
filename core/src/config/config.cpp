#include "config/config.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <limits>

#include "auth/dotenv.hpp"
#include "util/ascii.hpp"
#include "util/random_id.hpp"
#include "backoff.hpp"
#include "util/net.hpp"
#include "util/quote.hpp"
#include "util/ring.hpp"

namespace vantrel::config {

namespace {

using error::Error;
using ::vantrel::auth::dotenv::trim_whitespace;



// inet_pton needs a terminated text; every valid literal fits in 64 bytes.
bool parse_ip(int family, std::string_view text, void* out) noexcept {
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return ::inet_pton(family, buf, out) == 1;
}


std::int64_t reported(std::uint64_t v) noexcept {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > max ? max : v);
}

std::optional<Error> check_range(std::string_view label, std::uint64_t v, std::int64_t lo, std::int64_t hi) {
  if (v < static_cast<std::uint64_t>(lo) || v > static_cast<std::uint64_t>(hi)) {
    return Error::config_out_of_range(label, reported(v), lo, hi);
  }
  return std::nullopt;
}

// Replaces `text` by its trimmed form when trimming shortened it.
bool trim_in_place(std::string& text) {
  const std::string_view t = trim_whitespace(text);
  if (t.size() < text.size()) text = std::string(t);
  return !text.empty();
}

bool is_zero(const util::Duration& d) noexcept { return d.seconds == 0 && d.nanos == 0; }


// The checks in their fixed order; the first failure is the result.
std::optional<Error> validate_in_place(DirectConfig& c) {
#define VANTREL_CHECK(expr)                   \
  do {                                        \
    if (auto failed = (expr)) return failed;  \
  } while (0)
  const auto& s = c.streaming;
  VANTREL_CHECK(check_range("streaming.timeout_ms", s.timeout_ms, 100, 60000));
  VANTREL_CHECK(check_range("streaming.connect_timeout_ms", s.connect_timeout_ms, 1000, 60000));
  VANTREL_CHECK(check_range("streaming.ping_interval_ms", s.ping_interval_ms, 100, 300000));
  VANTREL_CHECK(check_range("streaming.io_read_slice_ms", s.io_read_slice_ms, 10, 500));
  VANTREL_CHECK(check_range("streaming.keepalive_idle_secs", s.keepalive_idle_secs, 1, 7200));
  VANTREL_CHECK(check_range("streaming.keepalive_interval_secs", s.keepalive_interval_secs, 1, 75));
  VANTREL_CHECK(check_range("streaming.keepalive_retries", s.keepalive_retries, 1, 10));
  VANTREL_CHECK(check_range("streaming.park_interval_us", s.park_interval_us, 50, 1000000));

  const auto& r = c.reconnect;
  if (r.replay_burst_size == 0) {
    return Error::config_invalid("reconnect.replay_burst_size", "replay_burst_size must be at least 1");
  }
  VANTREL_CHECK(check_range("reconnect.wait_ms", r.wait_ms, 1, 600000));
  VANTREL_CHECK(check_range("reconnect.wait_max_ms", r.wait_max_ms, 1, 600000));
  if (r.wait_max_ms < r.wait_ms) {
    return Error::config_invalid("reconnect.wait_max_ms",
                                 fmt::format("wait_max_ms ({}) must be >= wait_ms ({})", r.wait_max_ms, r.wait_ms));
  }
  VANTREL_CHECK(check_range("reconnect.wait_rate_limited_ms", r.wait_rate_limited_ms, 1, 3600000));
  VANTREL_CHECK(check_range("reconnect.wait_server_restart_ms", r.wait_server_restart_ms, 1, 600000));
  VANTREL_CHECK(check_range("reconnect.replay_pace_ms", r.replay_pace_ms, 0, 60000));
  if (const auto* limits = r.policy.limits()) {
    VANTREL_CHECK(check_range("reconnect.max_attempts", limits->max_attempts, 1, 100000));
    VANTREL_CHECK(check_range("reconnect.max_rate_limited_attempts", limits->max_rate_limited_attempts, 1, 100000));
    VANTREL_CHECK(
        check_range("reconnect.max_server_restart_attempts", limits->max_server_restart_attempts, 1, 100000));
  }

  const auto& rt = c.retry;
  if (rt.max_attempts > 1 && is_zero(rt.initial_delay)) {
    return Error::config_invalid("retry.initial_delay", "initial_delay must be non-zero when max_attempts > 1");
  }
  if (rt.max_attempts == 0) return Error::config_invalid("retry.max_attempts", "max_attempts must be at least 1");
  if (rt.max_delay < rt.initial_delay) {
    return Error::config_invalid("retry.max_delay",
                                 fmt::format("max_delay ({}) must be >= initial_delay ({})",
                                             backoff::format_short(rt.max_delay),
                                             backoff::format_short(rt.initial_delay)));
  }

  for (auto& endpoint : c.streaming.hosts) {
    if (!trim_in_place(endpoint.host)) {
      return Error::config_invalid("streaming.hosts", "each streaming host must be non-empty");
    }
    if (endpoint.port == 0) {
      return Error::config_invalid("streaming.hosts",
                                   fmt::format("streaming host '{}' has a zero port", endpoint.host));
    }
  }
  if (auto ring = util::ring::check_ring_size(c.streaming.ring_size); !ring) {
    return Error::config_invalid("streaming.ring_size", std::move(ring.error()));
  }

  auto& md = c.market_data;
  auto clamp_window = [](std::uint64_t v) -> std::uint64_t { return v < 64 ? 64 : (v > 2097151 ? 2097151 : v); };
  md.stream_window_size_kb = clamp_window(md.stream_window_size_kb);
  md.connection_window_size_kb = clamp_window(md.connection_window_size_kb);
  if (md.max_concurrent_requests == 0u) md.max_concurrent_requests = 1;
  if (md.shard_concurrency == 0u) md.shard_concurrency = 1;

  if (md.port == 0) return Error::config_invalid("market_data.port", "port must be non-zero");
  if (!trim_in_place(md.host)) return Error::config_invalid("market_data.host", "host must be non-empty");
  VANTREL_CHECK(check_range("market_data.connect_timeout_secs", md.connect_timeout_secs, 1, 300));
  VANTREL_CHECK(check_range("market_data.max_message_size", md.max_message_size, 1, 67108864));
  // One HTTP/2 connection per permit: past 64 the pool costs more sockets
  // and handshakes than any account's allowance can use.
  if (md.max_concurrent_requests) {
    VANTREL_CHECK(check_range("market_data.max_concurrent_requests", *md.max_concurrent_requests, 1, 64));
  }

  const auto& ff = c.flatfiles;
  VANTREL_CHECK(check_range("flatfiles.max_attempts", ff.max_attempts, 1, 100));
  if (ff.max_attempts > 1 && is_zero(ff.initial_backoff)) {
    return Error::config_invalid("flatfiles.initial_backoff",
                                 "initial_backoff must be non-zero when max_attempts > 1");
  }
  if (ff.max_backoff < ff.initial_backoff) {
    return Error::config_invalid("flatfiles.max_backoff",
                                 fmt::format("max_backoff ({}) must be >= initial_backoff ({})",
                                             backoff::format_short(ff.max_backoff),
                                             backoff::format_short(ff.initial_backoff)));
  }
  VANTREL_CHECK(check_range("flatfiles.connect_timeout_secs", ff.connect_timeout_secs, 1, 300));
  VANTREL_CHECK(check_range("flatfiles.read_timeout_secs", ff.read_timeout_secs, 1, 3600));

  // Where the client may send credentials and connect: the login URL must
  // protect the password in transit, and hosts must be names or addresses,
  // not text a resolver or URL parser could read in surprising ways.
  if (!is_acceptable_login_url(c.auth.pellam_url)) {
    return Error::config_invalid("auth.pellam_url",
                                 "must be an https URL (plain http only for a loopback host)");
  }
  if (!is_valid_host(md.host)) {
    return Error::config_invalid("market_data.host",
                                 fmt::format("host {} is not a DNS name or IP address", util::quoted(md.host)));
  }
  for (const auto& endpoint : c.streaming.hosts) {
    if (!is_valid_host(endpoint.host)) {
      return Error::config_invalid(
          "streaming.hosts",
          fmt::format("streaming host {} is not a DNS name or IP address", util::quoted(endpoint.host)));
    }
  }
  // The key travels as a header value; its fixed form keeps it from carrying
  // anything else.
  if (!util::random_id::is_lower_uuid_text(c.auth.terminal_key)) {
    return Error::config_invalid("auth.terminal_key", "must be a 36-character lower-case UUID text");
  }
  VANTREL_CHECK(check_range("auth.login_attempt_timeout_ms", c.auth.login_attempt_timeout_ms, 1, 600000));
  VANTREL_CHECK(check_range("auth.login_connect_timeout_ms", c.auth.login_connect_timeout_ms, 1, 600000));
  VANTREL_CHECK(check_range("auth.login_attempts", c.auth.login_attempts, 1, 10));
  VANTREL_CHECK(check_range("auth.login_retry_pause_ms", c.auth.login_retry_pause_ms, 0, 600000));
#undef VANTREL_CHECK
  return std::nullopt;
}

}  // namespace

namespace korvi {

std::string_view to_string(BulkFetchPolicy policy) noexcept { return policy == BulkFetchPolicy::Off ? "off" : "auto"; }

std::optional<BulkFetchPolicy> parse_bulk_fetch_policy(std::string_view text) noexcept {
  if (util::iequals_ascii(text, "auto")) return BulkFetchPolicy::Auto;
  if (util::iequals_ascii(text, "off")) return BulkFetchPolicy::Off;
  return std::nullopt;
}

}  // namespace korvi

namespace strave {

std::string_view to_string(WaitMode mode) noexcept {
  switch (mode) {
    case WaitMode::Spin: return "spin";
    case WaitMode::BusySpin: return "busyspin";
    case WaitMode::Park: return "park";
    case WaitMode::Backoff: return "backoff";
  }
  return "spin";
}

std::optional<WaitMode> parse_wait_mode(std::string_view text) noexcept {
  for (WaitMode m : {WaitMode::Spin, WaitMode::BusySpin, WaitMode::Park, WaitMode::Backoff}) {
    if (util::iequals_ascii(text, to_string(m))) return m;
  }
  return std::nullopt;
}

StreamingConfig StreamingConfig::production_defaults() {
  StreamingConfig s;
  s.hosts = environment::streaming_environment_hosts(StreamingEnvironment::Prod);
  return s;
}

}  // namespace strave

namespace auth {

AuthConfig AuthConfig::production_defaults() {
  AuthConfig a;
  a.pellam_url = fmt::format("https://{}/identity/terminal/auth_user", build_settings::auth_host());
  a.client_type = std::string(build_settings::default_client_type());
  a.terminal_key = std::string(build_settings::default_terminal_key());
  return a;
}

}  // namespace auth

DirectConfig DirectConfig::production_defaults() {
  DirectConfig c;
  c.market_data.host = std::string(build_settings::prod_market_data_host());
  c.streaming = strave::StreamingConfig::production_defaults();
  c.auth = auth::AuthConfig::production_defaults();
  return c;
}

std::expected<DirectConfig, error::Error> DirectConfig::validate() const& { return DirectConfig(*this).validate(); }

std::expected<DirectConfig, error::Error> DirectConfig::validate() && {
  try {
    if (auto failed = validate_in_place(*this)) return std::unexpected(std::move(*failed));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::config_internal("out of memory while validating the configuration"));
  }
  return std::move(*this);
}

HostList DirectConfig::resolve_streaming_hosts(HostList environment_hosts) const {
  HostList hosts = streaming_hosts_override ? *streaming_hosts_override : std::move(environment_hosts);
  if (hosts.empty()) return hosts;
  if (streaming_host_override) {
    hosts.front().host = *streaming_host_override;
    hosts.front().origin = streaming_host_origin;
  }
  if (streaming_port_override) hosts.front().port = *streaming_port_override;
  return hosts;
}

void DirectConfig::apply_market_data_environment(MarketDataEnvironment env) {
  market_data_environment = env;
  market_data.host = market_data_host_override ? *market_data_host_override
                                               : std::string(environment::default_market_data_host(env));
  market_data.host_origin = market_data_host_override ? market_data_host_origin : std::nullopt;
}

void DirectConfig::reapply_overrides_to_live_fields() {
  apply_market_data_environment(market_data_environment);
  streaming.hosts = resolve_streaming_hosts(environment::streaming_environment_hosts(streaming_environment));
}

namespace {
std::expected<DirectConfig, error::Error> revalidate_after_switch(DirectConfig&& c) {
  auto validated = std::move(c).validate();
  if (!validated) return std::unexpected(Error::config_internal("environment switch leaves tuning knobs unchanged"));
  return validated;
}
}  // namespace

std::expected<DirectConfig, error::Error> DirectConfig::with_streaming_environment(StreamingEnvironment env) && {
  streaming_environment = env;
  streaming.hosts = resolve_streaming_hosts(environment::streaming_environment_hosts(env));
  return revalidate_after_switch(std::move(*this));
}

std::expected<DirectConfig, error::Error> DirectConfig::with_market_data_environment(MarketDataEnvironment env) && {
  apply_market_data_environment(env);
  return revalidate_after_switch(std::move(*this));
}

bool is_valid_host(std::string_view host) noexcept {
  if (host.empty()) return false;
  in6_addr v6{};
  if (host.front() == '[') {
    return host.size() >= 2 && host.back() == ']' && parse_ip(AF_INET6, util::net::unbracket(host), &v6);
  }
  in_addr v4{};
  if (parse_ip(AF_INET6, host, &v6) || parse_ip(AF_INET, host, &v4)) return true;
  return util::net::is_dns_name(host);
}

bool is_loopback_host(std::string_view host) noexcept {
  if (util::iequals_ascii(host, "localhost")) return true;
  in_addr v4{};
  if (parse_ip(AF_INET, host, &v4)) {
    return (reinterpret_cast<const unsigned char*>(&v4.s_addr)[0]) == 127;
  }
  in6_addr v6{};
  return parse_ip(AF_INET6, util::net::unbracket(host), &v6) && IN6_IS_ADDR_LOOPBACK(&v6);
}

namespace {

// The parts of an http or https URL's authority: the host (an IPv6 literal
// keeps its brackets) and the rest, empty or ":" and the port.
struct UrlAuthority {
  bool https;
  std::string_view authority;
  std::string_view host;
  std::string_view port;
};

std::optional<UrlAuthority> url_authority(std::string_view url) noexcept {
  UrlAuthority a{};
  std::string_view rest;
  if (url.starts_with("https://")) {
    a.https = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    a.https = false;
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  a.authority = rest.substr(0, rest.find_first_of("/?#"));
  if (!a.authority.empty() && a.authority.front() == '[') {
    const std::size_t close = a.authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = a.authority.substr(0, close + 1);
    a.port = a.authority.substr(close + 1);
  } else {
    const std::size_t colon = a.authority.find(':');
    a.host = a.authority.substr(0, colon);
    a.port = colon == std::string_view::npos ? std::string_view{} : a.authority.substr(colon);
  }
  return a;
}

}  // namespace

bool is_acceptable_login_url(std::string_view url) noexcept {
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '\\') return false;
  }
  const auto parts = url_authority(url);
  if (!parts || parts->authority.find('@') != std::string_view::npos) return false;
  const bool https = parts->https;
  const std::string_view host = parts->host;
  std::string_view port = parts->port;
  if (!port.empty()) {
    if (port.front() != ':') return false;
    port.remove_prefix(1);
    if (port.empty() || port.size() > 5) return false;
    std::uint32_t n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (n == 0 || n > 65535) return false;
  }
  if (!is_valid_host(host)) return false;
  return https || is_loopback_host(host);
}

bool is_placeholder_host(std::string_view host) noexcept {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::size_t dot = host.rfind('.');
  return util::iequals_ascii(dot == std::string_view::npos ? host : host.substr(dot + 1), "invalid");
}

std::optional<std::string> placeholder_service_setting(const DirectConfig& config) {
  constexpr std::string_view kWhy = "is a placeholder under .invalid, which never resolves";
  // A value someone gave is fixed where it came from; the build's default by
  // the variable that replaces it.
  auto fix = [](const std::optional<Origin>& origin, std::string_view what, std::string_view variable,
                std::string_view wanted) {
    if (origin) return fmt::format("{}: set it to {}", came_from(what, *origin), wanted);
    return fmt::format("set {} to {}", variable, wanted);
  };
  const auto login = url_authority(trim_whitespace(config.auth.pellam_url));
  if (login && is_placeholder_host(login->host)) {
    return fmt::format("auth.pellam_url: host {} {}; {}", util::quoted(login->host), kWhy,
                       fix(config.auth.pellam_url_origin, "login URL", "ORVALIS_PELLAM_URL", "the service's login URL"));
  }
  const std::string_view host = trim_whitespace(config.market_data.host);
  if (is_placeholder_host(host)) {
    return fmt::format("market_data.host: host {} {}; {}", util::quoted(host), kWhy,
                       fix(config.market_data.host_origin, "host", "ORVALIS_MARKET_DATA_HOST", "the service's host"));
  }
  return std::nullopt;
}

}  // namespace vantrel::config
