#include "config/env.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "observability/log.hpp"
#include "util/quote.hpp"
#include "util/secret.hpp"
#include "util/secret_traces.hpp"
#include "util/url.hpp"

namespace vantrel::config::env {

namespace {

namespace log = observability::log;
using ::vantrel::auth::dotenv::trim_whitespace;

constexpr std::string_view kEnvTarget = "vantrel::config::env";

// Where the keys come from, and how that source is named in messages.
struct Source {
  std::string label;                  // "env var" / ".env file PATH:", the file as the caller named it
  std::string_view malformed_message;  // the WARN event's message
  // The trimmed, non-empty value of a key, or nullopt when it is not set.
  std::function<std::optional<std::string>(std::string_view)> read;
  // Where a key's value was read, for the errors that name it.
  std::function<Origin(std::string_view)> origin;
};

std::optional<std::string> read_process_env(std::string_view key) {
  const char* raw = std::getenv(std::string(key).c_str());
  if (raw == nullptr) return std::nullopt;
  const std::string_view text(raw);
  if (!util::is_valid_utf8(text)) return std::nullopt;
  const std::string_view trimmed = trim_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The value as logged: escaped, and withheld when it may carry user
// information (a password in "scheme://user:pass@host"). A URL loses its
// user information, query and fragment first, where tokens travel; an "@"
// left after that may still be user information, unrecognised for want of a
// scheme.
std::string display_value(std::string_view value, bool is_url) {
  if (!is_url) {
    if (value.find('@') != std::string_view::npos) return "<redacted>";
    return util::quoted(value);
  }
  std::string shown = util::loggable_url(value);
  if (shown.find('@') != std::string::npos) return "<redacted>";
  return "\"" + shown + "\"";
}

void warn_malformed(const Source& source, std::string_view key, std::string_view value) {
  VANTREL_WARN(kEnvTarget, std::string(source.malformed_message), log::field("env", key),
               log::field("value", display_value(value, key == kPellamUrl)));
}

std::expected<void, error::Error> apply(DirectConfig& c, const Source& source) {
  if (auto v = source.read(kMarketDataHost)) {
    c.market_data_host_override = std::move(*v);
    c.market_data_host_origin = source.origin(kMarketDataHost);
    c.reapply_overrides_to_live_fields();
  }
  if (auto v = source.read(kMarketDataPort)) {
    if (auto port = parse_port(*v)) {
      c.market_data.port = *port;
    } else {
      warn_malformed(source, kMarketDataPort, *v);
    }
  }
  if (auto v = source.read(kPellamUrl)) {
    if (has_http_scheme(*v)) {
      c.auth.pellam_url = std::move(*v);
      c.auth.pellam_url_origin = source.origin(kPellamUrl);
    } else {
      warn_malformed(source, kPellamUrl, *v);
    }
  }
  if (auto v = source.read(kClientType)) c.auth.client_type = std::move(*v);
  if (auto v = source.read(kStreamingHost)) {
    c.streaming_host_override = std::move(*v);
    c.streaming_host_origin = source.origin(kStreamingHost);
    c.reapply_overrides_to_live_fields();
  }
  if (auto v = source.read(kStreamingPort)) {
    if (auto port = parse_port(*v)) {
      c.streaming_port_override = *port;
      c.reapply_overrides_to_live_fields();
    } else {
      warn_malformed(source, kStreamingPort, *v);
    }
  }

  MarketDataEnvironment md_env = c.market_data_environment;
  if (auto v = source.read(kMarketDataType)) {
    auto parsed = environment::parse_market_data_environment(*v);
    if (!parsed) {
      return std::unexpected(error::Error::config_invalid(
          kMarketDataType, fmt::format("{} {}={} is not a market-data environment; expected \"PROD\" or \"STAGE\"",
                                       source.label, kMarketDataType, util::quoted(*v))));
    }
    md_env = *parsed;
  }
  c.apply_market_data_environment(md_env);

  if (auto v = source.read(kStreamingType)) {
    auto parsed = environment::parse_streaming_environment(*v);
    if (!parsed) {
      return std::unexpected(error::Error::config_invalid(
          kStreamingType,
          fmt::format("{} {}={} is not a streaming environment; expected \"PROD\", \"STAGE\" or \"DEV\"",
                      source.label, kStreamingType, util::quoted(*v))));
    }
    c.streaming_environment = *parsed;
  }
  c.streaming.hosts = c.resolve_streaming_hosts(environment::streaming_environment_hosts(c.streaming_environment));
  return {};
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;  // stops growth long before u32 could wrap
  }
  if (n == 0) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

bool has_http_scheme(std::string_view text) noexcept {
  return (text.size() >= 7 && text.starts_with("http://")) || text.starts_with("https://");
}

std::expected<void, error::Error> apply_env_overrides(DirectConfig& config) {
  const Source source{"env var", "ignoring malformed env var; keeping hardcoded default", read_process_env,
                      [](std::string_view key) { return Origin::environment(key); }};
  return apply(config, source);
}

std::expected<void, error::Error> apply_dotenv_overrides(DirectConfig& config,
                                                         const std::vector<::vantrel::auth::dotenv::DotenvEntry>& entries,
                                                         const std::filesystem::path& path) {
  const Source source{fmt::format(".env file {}:", path.string()),
                      "ignoring malformed .env value; keeping hardcoded default",
                      [&entries](std::string_view key) -> std::optional<std::string> {
                        auto value = ::vantrel::auth::dotenv::lookup(entries, key);
                        if (!value) return std::nullopt;
                        return std::string(trim_whitespace(*value));
                      },
                      [file = path.string()](std::string_view key) { return Origin::dotenv(key, file); }};
  return apply(config, source);
}

}  // namespace vantrel::config::env

namespace vantrel::config {

std::expected<DirectConfig, error::Error> DirectConfig::try_production() {
  DirectConfig c = production_defaults();
  if (auto applied = env::apply_env_overrides(c); !applied) return std::unexpected(std::move(applied.error()));
  return std::move(c).validate();
}

std::expected<DirectConfig, error::Error> DirectConfig::from_dotenv(const std::filesystem::path& path) {
  // The text may hold credentials; the buffer wipes it on every return path,
  // and the read (into the buffer, and the parser's searches of it) is one
  // use of them on the caller's thread, which each way out wipes unless a
  // unit of work encloses the call.
  const util::secret_traces::Use use;
  util::secret_traces::mark();
  DirectConfig c = production_defaults();
  auto text = util::read_secret_file(path);
  if (!text) {
    error::IoError io = std::move(text.error());
    std::string detail = fmt::format("failed to read .env file {}: {}", path.string(), io.to_string());
    return std::unexpected(error::Error(error::Error::Config{
        error::ConfigErrorKind{error::ConfigErrorKind::Io{std::move(detail)}}, ".env file unreadable",
        error::make_cause(std::move(io))}));
  }
  const auto entries = ::vantrel::auth::dotenv::parse(text->view());
  if (auto applied = env::apply_dotenv_overrides(c, entries, path); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return std::move(c).validate();
}

}  // namespace vantrel::config
