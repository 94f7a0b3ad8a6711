#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/environment.hpp"
#include "support/host_names.hpp"

namespace config_validate_test {

using namespace vantrel;
using config::DirectConfig;
using config::HostList;
using config::MarketDataEnvironment;
using config::StreamingEnvironment;
using util::Duration;

namespace {

// The Config error of a failed validation: its field label and message.
struct Failure {
  std::string field;
  std::string message;
};

Failure failure_of(const std::expected<DirectConfig, error::Error>& r) {
  if (r.has_value()) return {"<passed>", ""};
  const auto* cfg = r.error().get_if<error::Error::Config>();
  if (cfg == nullptr) return {"<not a Config error>", r.error().to_string()};
  std::string field = std::visit(
      [](const auto& k) -> std::string {
        if constexpr (requires { k.field; }) {
          return k.field;
        } else {
          (void)k;
          return "<no field>";
        }
      },
      cfg->kind.value);
  return {field, cfg->message};
}

std::string host1() { return std::string(config::build_settings::prod_streaming_host_1()); }
std::string host2() { return std::string(config::build_settings::prod_streaming_host_2()); }

struct Step {
  const char* name;
  std::function<void(DirectConfig&)> mutate;
  std::string field;
  std::string message;
};

// Every rule of validate, in the order validate applies them.
std::vector<Step> steps() {
  using config::ReconnectPolicy;
  return {
      {"streaming.timeout_ms", [](auto& c) { c.streaming.timeout_ms = 99; }, "streaming.timeout_ms",
       "streaming.timeout_ms: value 99 outside range [100, 60000]"},
      {"streaming.connect_timeout_ms", [](auto& c) { c.streaming.connect_timeout_ms = 60001; },
       "streaming.connect_timeout_ms", "streaming.connect_timeout_ms: value 60001 outside range [1000, 60000]"},
      {"streaming.ping_interval_ms", [](auto& c) { c.streaming.ping_interval_ms = 99; }, "streaming.ping_interval_ms",
       "streaming.ping_interval_ms: value 99 outside range [100, 300000]"},
      {"streaming.io_read_slice_ms", [](auto& c) { c.streaming.io_read_slice_ms = 501; },
       "streaming.io_read_slice_ms", "streaming.io_read_slice_ms: value 501 outside range [10, 500]"},
      {"streaming.keepalive_idle_secs", [](auto& c) { c.streaming.keepalive_idle_secs = 0; },
       "streaming.keepalive_idle_secs", "streaming.keepalive_idle_secs: value 0 outside range [1, 7200]"},
      {"streaming.keepalive_interval_secs", [](auto& c) { c.streaming.keepalive_interval_secs = 76; },
       "streaming.keepalive_interval_secs", "streaming.keepalive_interval_secs: value 76 outside range [1, 75]"},
      {"streaming.keepalive_retries", [](auto& c) { c.streaming.keepalive_retries = 11; },
       "streaming.keepalive_retries", "streaming.keepalive_retries: value 11 outside range [1, 10]"},
      {"streaming.park_interval_us", [](auto& c) { c.streaming.park_interval_us = 49; }, "streaming.park_interval_us",
       "streaming.park_interval_us: value 49 outside range [50, 1000000]"},
      {"reconnect.replay_burst_size", [](auto& c) { c.reconnect.replay_burst_size = 0; },
       "reconnect.replay_burst_size", "reconnect.replay_burst_size: replay_burst_size must be at least 1"},
      {"reconnect.wait_ms", [](auto& c) { c.reconnect.wait_ms = 0; }, "reconnect.wait_ms",
       "reconnect.wait_ms: value 0 outside range [1, 600000]"},
      {"reconnect.wait_max_ms range", [](auto& c) { c.reconnect.wait_max_ms = 600001; }, "reconnect.wait_max_ms",
       "reconnect.wait_max_ms: value 600001 outside range [1, 600000]"},
      {"reconnect.wait_max_ms order",
       [](auto& c) {
         c.reconnect.wait_ms = 500;
         c.reconnect.wait_max_ms = 400;
       },
       "reconnect.wait_max_ms", "reconnect.wait_max_ms: wait_max_ms (400) must be >= wait_ms (500)"},
      {"reconnect.wait_rate_limited_ms", [](auto& c) { c.reconnect.wait_rate_limited_ms = 3600001; },
       "reconnect.wait_rate_limited_ms", "reconnect.wait_rate_limited_ms: value 3600001 outside range [1, 3600000]"},
      {"reconnect.wait_server_restart_ms", [](auto& c) { c.reconnect.wait_server_restart_ms = 0; },
       "reconnect.wait_server_restart_ms", "reconnect.wait_server_restart_ms: value 0 outside range [1, 600000]"},
      {"reconnect.replay_pace_ms", [](auto& c) { c.reconnect.replay_pace_ms = 60001; }, "reconnect.replay_pace_ms",
       "reconnect.replay_pace_ms: value 60001 outside range [0, 60000]"},
      {"reconnect.max_attempts",
       [](auto& c) {
         auto limits = c.reconnect.policy.limits() ? *c.reconnect.policy.limits() : config::ReconnectAttemptLimits{};
         limits.max_attempts = 0;
         c.reconnect.policy = ReconnectPolicy::automatic(limits);
       },
       "reconnect.max_attempts", "reconnect.max_attempts: value 0 outside range [1, 100000]"},
      {"reconnect.max_rate_limited_attempts",
       [](auto& c) {
         auto limits = c.reconnect.policy.limits() ? *c.reconnect.policy.limits() : config::ReconnectAttemptLimits{};
         limits.max_rate_limited_attempts = 0;
         c.reconnect.policy = ReconnectPolicy::automatic(limits);
       },
       "reconnect.max_rate_limited_attempts", "reconnect.max_rate_limited_attempts: value 0 outside range [1, 100000]"},
      {"reconnect.max_server_restart_attempts",
       [](auto& c) {
         auto limits = c.reconnect.policy.limits() ? *c.reconnect.policy.limits() : config::ReconnectAttemptLimits{};
         limits.max_server_restart_attempts = 100001;
         c.reconnect.policy = ReconnectPolicy::automatic(limits);
       },
       "reconnect.max_server_restart_attempts",
       "reconnect.max_server_restart_attempts: value 100001 outside range [1, 100000]"},
      {"retry.initial_delay",
       [](auto& c) {
         c.retry.max_attempts = 5;
         c.retry.initial_delay = Duration{};
       },
       "retry.initial_delay", "retry.initial_delay: initial_delay must be non-zero when max_attempts > 1"},
      {"retry.max_attempts",
       [](auto& c) {
         c.retry.max_attempts = 0;
         c.retry.initial_delay = Duration{};
       },
       "retry.max_attempts", "retry.max_attempts: max_attempts must be at least 1"},
      {"retry.max_delay",
       [](auto& c) {
         c.retry.initial_delay = Duration{2, 0};
         c.retry.max_delay = Duration{1, 500'000'000};
       },
       "retry.max_delay", "retry.max_delay: max_delay (1.5s) must be >= initial_delay (2s)"},
      {"streaming.hosts empty", [](auto& c) { c.streaming.hosts[0].host = " \t "; }, "streaming.hosts",
       "streaming.hosts: each streaming host must be non-empty"},
      {"streaming.hosts zero port", [](auto& c) { c.streaming.hosts[1] = {" h ", 0}; }, "streaming.hosts",
       "streaming.hosts: streaming host 'h' has a zero port"},
      {"streaming.ring_size", [](auto& c) { c.streaming.ring_size = 100; }, "streaming.ring_size",
       "streaming.ring_size: ring_size 100 must be a power of two; nearest valid value is 128"},
      {"market_data.port", [](auto& c) { c.market_data.port = 0; }, "market_data.port",
       "market_data.port: port must be non-zero"},
      {"market_data.host empty", [](auto& c) { c.market_data.host = "   "; }, "market_data.host",
       "market_data.host: host must be non-empty"},
      {"market_data.connect_timeout_secs", [](auto& c) { c.market_data.connect_timeout_secs = 301; },
       "market_data.connect_timeout_secs", "market_data.connect_timeout_secs: value 301 outside range [1, 300]"},
      {"market_data.max_message_size", [](auto& c) { c.market_data.max_message_size = 0; },
       "market_data.max_message_size", "market_data.max_message_size: value 0 outside range [1, 67108864]"},
      {"market_data.max_concurrent_requests", [](auto& c) { c.market_data.max_concurrent_requests = 65; },
       "market_data.max_concurrent_requests",
       "market_data.max_concurrent_requests: value 65 outside range [1, 64]"},
      {"flatfiles.max_attempts", [](auto& c) { c.flatfiles.max_attempts = 0; }, "flatfiles.max_attempts",
       "flatfiles.max_attempts: value 0 outside range [1, 100]"},
      {"flatfiles.initial_backoff",
       [](auto& c) {
         c.flatfiles.max_attempts = 2;
         c.flatfiles.initial_backoff = Duration{};
       },
       "flatfiles.initial_backoff", "flatfiles.initial_backoff: initial_backoff must be non-zero when max_attempts > 1"},
      {"flatfiles.max_backoff",
       [](auto& c) {
         c.flatfiles.initial_backoff = Duration{0, 2'500'000};
         c.flatfiles.max_backoff = Duration{0, 250'000};
       },
       "flatfiles.max_backoff", "flatfiles.max_backoff: max_backoff (250µs) must be >= initial_backoff (2.5ms)"},
      {"flatfiles.connect_timeout_secs", [](auto& c) { c.flatfiles.connect_timeout_secs = 0; },
       "flatfiles.connect_timeout_secs", "flatfiles.connect_timeout_secs: value 0 outside range [1, 300]"},
      {"flatfiles.read_timeout_secs", [](auto& c) { c.flatfiles.read_timeout_secs = 3601; },
       "flatfiles.read_timeout_secs", "flatfiles.read_timeout_secs: value 3601 outside range [1, 3600]"},
      {"auth.pellam_url", [](auto& c) { c.auth.pellam_url = "http://login.example.com/auth"; }, "auth.pellam_url",
       "auth.pellam_url: must be an https URL (plain http only for a loopback host)"},
      {"market_data.host form", [](auto& c) { c.market_data.host = " md example.com "; }, "market_data.host",
       "market_data.host: host \"md example.com\" is not a DNS name or IP address"},
      {"streaming.hosts form", [](auto& c) { c.streaming.hosts[2].host = "https://s.example.com"; },
       "streaming.hosts", "streaming.hosts: streaming host \"https://s.example.com\" is not a DNS name or IP address"},
      {"auth.terminal_key", [](auto& c) { c.auth.terminal_key = "00000000-0000-4000-8000-00000000000A"; },
       "auth.terminal_key", "auth.terminal_key: must be a 36-character lower-case UUID text"},
  };
}

}  // namespace

TEST(ConfigValidate, EveryStepInOrderWithItsText) {
  // Case i breaks its own rule and every later one; mutations are applied
  // last-to-first so case i's own values win where two touch one field. The
  // result must name rule i: rules run in order and stop at the first.
  const auto table = steps();
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    DirectConfig c = DirectConfig::production_defaults();
    for (std::size_t j = table.size(); j-- > i;) table[j].mutate(c);
    const Failure f = failure_of(c.validate());
    EXPECT_EQ(f.field, table[i].field);
    EXPECT_EQ(f.message, table[i].message);
  }
}

// The market-data and streaming hosts are judged by the connectors' one rule
// before anything is contacted.
TEST(ConfigValidate, HostNamesFollowTheConnectorsRule) {
  for (const auto& c : test::host_name_cases()) {
    SCOPED_TRACE(c.label);
    DirectConfig md = DirectConfig::production_defaults();
    md.market_data.host = c.name;
    DirectConfig streaming = DirectConfig::production_defaults();
    streaming.streaming.hosts[0].host = c.name;
    const Failure md_failure = failure_of(md.validate());
    const Failure streaming_failure = failure_of(streaming.validate());
    if (c.problem == nullptr) {
      EXPECT_EQ(md_failure.field, "<passed>") << md_failure.message;
      EXPECT_EQ(streaming_failure.field, "<passed>") << streaming_failure.message;
      continue;
    }
    EXPECT_EQ(md_failure.field, "market_data.host");
    EXPECT_EQ(md_failure.message, "market_data.host: host \"" + c.name + "\" is not a DNS name or IP address");
    EXPECT_EQ(streaming_failure.field, "streaming.hosts");
    EXPECT_EQ(streaming_failure.message, "streaming.hosts: streaming host \"" + c.name + "\" is not a DNS name or IP address");
  }
}

TEST(ConfigValidate, ProductionDefaultsPassUnchanged) {
  const DirectConfig d = DirectConfig::production_defaults();
  auto v = d.validate();
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(v->market_data.host, d.market_data.host);
  EXPECT_EQ(v->streaming.hosts, d.streaming.hosts);
  EXPECT_EQ(v->market_data.stream_window_size_kb, 8192u);
  EXPECT_EQ(v->market_data.connection_window_size_kb, 16384u);
  EXPECT_FALSE(v->market_data.max_concurrent_requests.has_value());
  EXPECT_FALSE(v->market_data.shard_concurrency.has_value());
}

TEST(ConfigValidate, BoundaryAndExemptValuesPass) {
  const std::vector<std::pair<const char*, std::function<void(DirectConfig&)>>> cases = {
      {"pool of 64", [](auto& c) { c.market_data.max_concurrent_requests = 64; }},
      {"timeout lower bound", [](auto& c) { c.streaming.timeout_ms = 100; }},
      {"timeout upper bound", [](auto& c) { c.streaming.timeout_ms = 60000; }},
      {"replay pace zero", [](auto& c) { c.reconnect.replay_pace_ms = 0; }},
      {"wait_max equals wait", [](auto& c) { c.reconnect.wait_max_ms = c.reconnect.wait_ms; }},
      {"manual policy budgets unchecked", [](auto& c) { c.reconnect.policy = config::ReconnectPolicy::manual(); }},
      {"custom policy", [](auto& c) {
         c.reconnect.policy = config::ReconnectPolicy::custom([](auto, std::uint32_t) { return std::nullopt; });
       }},
      {"single retry attempt with zero delay",
       [](auto& c) {
         c.retry.max_attempts = 1;
         c.retry.initial_delay = Duration{};
       }},
      {"single flat-file attempt with zero backoff",
       [](auto& c) {
         c.flatfiles.max_attempts = 1;
         c.flatfiles.initial_backoff = Duration{};
       }},
      {"empty streaming host list", [](auto& c) { c.streaming.hosts.clear(); }},
      {"loopback http login", [](auto& c) { c.auth.pellam_url = "http://127.0.0.1:8080/identity/terminal/auth_user"; }},
      {"IP literal hosts",
       [](auto& c) {
         c.market_data.host = "[::1]";
         c.streaming.hosts = {{"10.0.0.7", 20000}, {"fe80::1", 20001}};
       }},
  };
  for (const auto& [name, mutate] : cases) {
    SCOPED_TRACE(name);
    DirectConfig c = DirectConfig::production_defaults();
    mutate(c);
    auto v = c.validate();
    EXPECT_TRUE(v.has_value()) << v.error().to_string();
  }
}

TEST(ConfigValidate, HugeValueIsReportedAtSignedMaximum) {
  DirectConfig c = DirectConfig::production_defaults();
  c.streaming.timeout_ms = 18446744073709551615ull;
  auto v = c.validate();
  ASSERT_FALSE(v.has_value());
  const auto* cfg = v.error().get_if<error::Error::Config>();
  ASSERT_NE(cfg, nullptr);
  const auto* range = std::get_if<error::ConfigErrorKind::OutOfRange>(&cfg->kind.value);
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->value, 9223372036854775807);
  EXPECT_EQ(range->min, 100);
  EXPECT_EQ(range->max, 60000);
}

TEST(ConfigValidate, AdjustsHostsWindowsAndConcurrency) {
  DirectConfig c = DirectConfig::production_defaults();
  c.market_data.host = "  md.example.com\u00A0";
  c.streaming.hosts[0].host = " h ";
  c.market_data.stream_window_size_kb = 10;
  c.market_data.connection_window_size_kb = 5000000;
  c.market_data.max_concurrent_requests = 0;
  c.market_data.shard_concurrency = 7;
  auto v = c.validate();
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(v->market_data.host, "md.example.com");
  EXPECT_EQ(v->streaming.hosts[0].host, "h");
  EXPECT_EQ(v->market_data.stream_window_size_kb, 64u);
  EXPECT_EQ(v->market_data.connection_window_size_kb, 2097151u);
  EXPECT_EQ(v->market_data.max_concurrent_requests, std::optional<std::uint32_t>(1));
  EXPECT_EQ(v->market_data.shard_concurrency, std::optional<std::uint32_t>(7));
  // The source value is left as it was.
  EXPECT_EQ(c.market_data.stream_window_size_kb, 10u);
  EXPECT_EQ(c.market_data.max_concurrent_requests, std::optional<std::uint32_t>(0));
}

TEST(ConfigHosts, LiveFieldsFollowEnvironmentsAndOverrides) {
  struct Case {
    const char* name;
    std::function<void(DirectConfig&)> setup;
    std::string md_host;
    HostList hosts;
  };
  const std::string prod_md(config::build_settings::prod_market_data_host());
  const std::string stage_md(config::build_settings::stage_market_data_host());
  const HostList prod = {{host1(), 20000}, {host1(), 20001}, {host2(), 20000}, {host2(), 20001}};
  const std::vector<Case> cases = {
      {"defaults", [](auto&) {}, prod_md, prod},
      {"streaming host override", [](auto& c) { c.streaming_host_override = "s.example.com"; }, prod_md,
       {{"s.example.com", 20000}, {host1(), 20001}, {host2(), 20000}, {host2(), 20001}}},
      {"streaming host and port override",
       [](auto& c) {
         c.streaming_host_override = "s.example.com";
         c.streaming_port_override = 30000;
       },
       prod_md, {{"s.example.com", 30000}, {host1(), 20001}, {host2(), 20000}, {host2(), 20001}}},
      {"dev", [](auto& c) { c.streaming_environment = StreamingEnvironment::Dev; }, prod_md, {{host1(), 20200}}},
      {"stage streaming", [](auto& c) { c.streaming_environment = StreamingEnvironment::Stage; }, prod_md,
       {{host1(), 20100}}},
      {"hosts override replaces the list, port override its first entry",
       [](auto& c) {
         c.streaming_hosts_override = HostList{{"a.example", 1}, {"b.example", 2}};
         c.streaming_port_override = 9;
       },
       prod_md, {{"a.example", 9}, {"b.example", 2}}},
      {"empty hosts override stays empty",
       [](auto& c) {
         c.streaming_hosts_override = HostList{};
         c.streaming_host_override = "x.example";
       },
       prod_md, {}},
      {"stage market data", [](auto& c) { c.market_data_environment = MarketDataEnvironment::Stage; }, stage_md, prod},
      {"market-data override beats stage",
       [](auto& c) {
         c.market_data_environment = MarketDataEnvironment::Stage;
         c.market_data_host_override = "md.example.com";
       },
       "md.example.com", prod},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DirectConfig c = DirectConfig::production_defaults();
    tc.setup(c);
    c.reapply_overrides_to_live_fields();
    EXPECT_EQ(c.market_data.host, tc.md_host);
    EXPECT_EQ(c.streaming.hosts, tc.hosts);
  }
}

TEST(ConfigHosts, EnvironmentSwitchesRevalidateAndKeepOverrides) {
  DirectConfig c = DirectConfig::production_defaults();
  c.market_data_host_override = "md.example.com";
  c.market_data.port = 8443;
  auto staged = std::move(c).with_market_data_environment(MarketDataEnvironment::Stage);
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(staged->market_data_environment, MarketDataEnvironment::Stage);
  EXPECT_EQ(staged->market_data.host, "md.example.com");
  EXPECT_EQ(staged->market_data.port, 8443);

  auto dev = std::move(*staged).with_streaming_environment(StreamingEnvironment::Dev);
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(dev->streaming.hosts, (HostList{{host1(), 20200}}));
  auto back = std::move(*dev).with_streaming_environment(StreamingEnvironment::Prod);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->streaming.hosts.size(), 4u);

  DirectConfig broken = DirectConfig::production_defaults();
  broken.streaming.timeout_ms = 1;
  auto refused = std::move(broken).with_streaming_environment(StreamingEnvironment::Prod);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().get_if<error::Error::Config>()->message,
            "environment switch leaves tuning knobs unchanged");
}

TEST(ConfigHosts, CopiesShareOnlyTheCustomCallable) {
  DirectConfig a = DirectConfig::production_defaults();
  a.reconnect.policy = config::ReconnectPolicy::custom(
      [](zelko::types::enums::RemoveReason, std::uint32_t attempt) -> std::optional<Duration> {
        return Duration{attempt, 0};
      });
  DirectConfig b = a.clone();
  b.streaming.hosts[0].host = "changed.example";
  EXPECT_NE(a.streaming.hosts[0].host, b.streaming.hosts[0].host);
  const auto* ca = std::get_if<config::ReconnectPolicy::Custom>(&a.reconnect.policy.value);
  const auto* cb = std::get_if<config::ReconnectPolicy::Custom>(&b.reconnect.policy.value);
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(ca->decide.get(), cb->decide.get());
  EXPECT_EQ((*cb->decide)(zelko::types::enums::RemoveReason::TimedOut, 3), (Duration{3, 0}));
  EXPECT_EQ(config::reconnect::to_string(b.reconnect.policy), "custom");
}

TEST(ConfigHosts, HostAndLoginUrlRules) {
  const std::vector<std::pair<std::string, bool>> hosts = {
      {"md.example.com", true},   {"localhost", true},       {"a-b.c", true},
      {"example.com.", true},     {"10.1.2.3", true},        {"::1", true},
      {"[2001:db8::1]", true},    {"", false},               {"-a.com", false},
      {"a-.com", false},          {"a..com", false},         {"a_b.com", false},
      {"a b", false},             {"127.1", false},          {"2130706433", false},
      {"1.2.3.256", false},       {"[::1", false},           {"[10.0.0.1]", false},
      {std::string(64, 'a').append(".com"), false},         {std::string(63, 'a').append(".com"), true},
  };
  for (const auto& [host, ok] : hosts) EXPECT_EQ(config::is_valid_host(host), ok) << host;

  const std::vector<std::pair<std::string, bool>> urls = {
      {"https://login.example.com/identity/terminal/auth_user", true},
      {"https://login.example.com:8443", true},
      {"https://[2001:db8::1]/x", true},
      {"http://localhost:8080/x", true},
      {"http://127.9.9.9/x", true},
      {"http://[::1]:9/x", true},
      {"http://login.example.com/x", false},
      {"http://10.0.0.1/x", false},
      {"http://localhost.evil.com/", false},
      {"http://localhost@evil.com/", false},
      {"https://user:pw@login.example.com/", false},
      {"https://login.example.com:0/", false},
      {"https://login.example.com:70000/", false},
      {"https://login.example.com:/", false},
      {"https:///path", false},
      {"https://login.example.com/a b", false},
      {"HTTPS://login.example.com/", false},
      {"ftp://login.example.com/", false},
  };
  for (const auto& [url, ok] : urls) EXPECT_EQ(config::is_acceptable_login_url(url), ok) << url;
}

TEST(ConfigHosts, PlaceholderHostsAreNamesUnderInvalid) {
  const std::vector<std::pair<std::string, bool>> hosts = {
      {"md.vantrel.invalid", true}, {"MD.Example.INVALID", true}, {"a.invalid.", true},
      {"invalid", true},            {"Invalid.", true},           {"invalid.example.com", false},
      {"notinvalid", false},        {"md.invalidate", false},     {"127.0.0.1", false},
      {"localhost", false},         {"", false},                  {".", false},
  };
  for (const auto& [host, placeholder] : hosts) EXPECT_EQ(config::is_placeholder_host(host), placeholder) << host;
}

// A connect with a placeholder host can reach nothing; the text says which
// setting to set, the login's first, as a connect uses them.
TEST(ConfigHosts, PlaceholderServiceSettingNamesTheVariableToSet) {
  auto placeholder = [](std::string label, std::string host, std::string variable, std::string what) {
    return label + ": host \"" + host + "\" is a placeholder under .invalid, which never resolves; set " + variable +
           " to the service's " + what;
  };
  const std::string login = placeholder("auth.pellam_url", "auth.vantrel.invalid", "ORVALIS_PELLAM_URL", "login URL");
  const std::string market = placeholder("market_data.host", "md.vantrel.invalid", "ORVALIS_MARKET_DATA_HOST", "host");
  struct Case {
    const char* label;
    std::string pellam_url;
    std::string market_data_host;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"both placeholders: the login's first", "https://auth.vantrel.invalid/identity/terminal/auth_user",
       "md.vantrel.invalid", login},
      {"the market-data host", "https://127.0.0.1:8443/login", "md.vantrel.invalid", market},
      {"padded and absolute", " https://Auth.INVALID.:8443/x ", " md.vantrel.invalid ",
       placeholder("auth.pellam_url", "Auth.INVALID.", "ORVALIS_PELLAM_URL", "login URL")},
      {"a bracketed login address", "https://[::1]:8443/x", "md.vantrel.invalid", market},
      {"neither", "https://login.example.com/x", "md.example.com", std::nullopt},
      // Not a URL the connect accepts: validate names its own problem.
      {"an unparsed login URL", "ftp://auth.vantrel.invalid/", "md.example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DirectConfig d = DirectConfig::production_defaults();
    d.auth.pellam_url = c.pellam_url;
    d.market_data.host = c.market_data_host;
    EXPECT_EQ(config::placeholder_service_setting(d), c.text);
  }
  // The defaults are the build's placeholders, and still valid.
  const DirectConfig defaults = DirectConfig::production_defaults();
  if (config::is_placeholder_host(config::build_settings::auth_host())) {
    EXPECT_EQ(config::placeholder_service_setting(defaults),
              placeholder("auth.pellam_url", std::string(config::build_settings::auth_host()), "ORVALIS_PELLAM_URL",
                          "login URL"));
  }
  EXPECT_TRUE(defaults.validate().has_value());
}

TEST(ConfigParse, EnumerationTexts) {
  using config::korvi::BulkFetchPolicy;
  using config::strave::WaitMode;
  EXPECT_EQ(config::environment::parse_market_data_environment(" stage "), MarketDataEnvironment::Stage);
  EXPECT_EQ(config::environment::parse_market_data_environment("Prod"), MarketDataEnvironment::Prod);
  EXPECT_EQ(config::environment::parse_market_data_environment("  "), std::nullopt);
  EXPECT_EQ(config::environment::parse_streaming_environment("dev"), StreamingEnvironment::Dev);
  EXPECT_EQ(config::environment::parse_streaming_environment("PRODUCTION"), std::nullopt);
  EXPECT_EQ(config::strave::parse_wait_mode("BusySpin"), WaitMode::BusySpin);
  EXPECT_EQ(config::strave::parse_wait_mode(" spin"), std::nullopt);
  EXPECT_EQ(config::strave::parse_wait_mode("BACKOFF"), WaitMode::Backoff);
  EXPECT_EQ(config::korvi::parse_bulk_fetch_policy("OFF"), BulkFetchPolicy::Off);
  EXPECT_EQ(config::korvi::parse_bulk_fetch_policy(""), std::nullopt);

  EXPECT_EQ(config::environment::to_string(StreamingEnvironment::Stage), "STAGE");
  EXPECT_EQ(config::strave::to_string(WaitMode::BusySpin), "busyspin");
  EXPECT_EQ(config::korvi::to_string(BulkFetchPolicy::Auto), "auto");
  EXPECT_EQ(config::reconnect::to_string(config::ReconnectAttemptClass::RateLimited), "RateLimited");
  EXPECT_EQ(config::reconnect::to_string(config::ReconnectPolicy{}), "auto");
  EXPECT_EQ(config::reconnect::to_string(config::ReconnectPolicy::manual()), "manual");
}

TEST(ConfigParse, ProductionDefaultsComeFromBuildSettings) {
  const DirectConfig d = DirectConfig::production_defaults();
  const std::string auth_host(config::build_settings::auth_host());
  EXPECT_EQ(d.auth.pellam_url, "https://" + auth_host + "/identity/terminal/auth_user");
  EXPECT_EQ(d.auth.client_type, config::build_settings::default_client_type());
  EXPECT_TRUE(d.auth.client_type.ends_with("-vantrel"));
  EXPECT_EQ(d.auth.terminal_key.size(), 36u);
  EXPECT_EQ(d.market_data.port, 443);
  EXPECT_EQ(d.retry.initial_delay, Duration::from_millis(250));
  EXPECT_EQ(d.retry.max_attempts, 20u);
  EXPECT_EQ(d.streaming.ring_size, 131072u);
  EXPECT_TRUE(d.reconnect.policy.is_auto());
  EXPECT_EQ(d.reconnect.policy.limits()->max_rate_limited_attempts, 100u);
  EXPECT_FALSE(d.metrics_port.has_value());
  EXPECT_FALSE(d.runtime.worker_threads.has_value());
}

}  // namespace config_validate_test
