#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth/dotenv.hpp"
#include "config/config.hpp"
#include "config/env.hpp"
#include "observability/log.hpp"
#include "support/secret_marks.hpp"
#include "util/random_id.hpp"

namespace config_env_test {

using namespace vantrel;
using config::DirectConfig;
using config::HostList;
using config::MarketDataEnvironment;
using config::StreamingEnvironment;
namespace vlog = observability::log;
namespace dotenv = auth::dotenv;
using Vars = std::vector<std::pair<std::string, std::string>>;
using Result = std::expected<DirectConfig, error::Error>;

namespace {

const std::vector<std::string> kAllKeys = {
    "ORVALIS_MARKET_DATA_HOST", "ORVALIS_MARKET_DATA_PORT", "ORVALIS_PELLAM_URL",     "ORVALIS_CLIENT_TYPE",
    "ORVALIS_STREAMING_HOST",   "ORVALIS_STREAMING_PORT",   "ORVALIS_MARKET_DATA_TYPE", "ORVALIS_STREAMING_TYPE",
};

// Clears every ORVALIS_* configuration variable, sets the given ones, and
// restores the previous environment when it goes.
class EnvGuard {
 public:
  explicit EnvGuard(const std::vector<std::pair<std::string, std::string>>& vars = {}) {
    for (const auto& key : kAllKeys) {
      const char* old = std::getenv(key.c_str());
      saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(key.c_str());
    }
    for (const auto& [key, value] : vars) {
      if (!saved_.contains(key)) {
        const char* old = std::getenv(key.c_str());
        saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
      }
      ::setenv(key.c_str(), value.c_str(), 1);
    }
  }
  ~EnvGuard() {
    for (const auto& [key, value] : saved_) {
      if (value) {
        ::setenv(key.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(key.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("vantrel-cfg-" + util::random_id::random_id_hex())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string host1() { return std::string(config::build_settings::prod_streaming_host_1()); }
std::string host2() { return std::string(config::build_settings::prod_streaming_host_2()); }

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

enum class Src { Env, Dotenv };

struct Applied {
  DirectConfig config;
  std::expected<void, error::Error> result;
  std::vector<vlog::Event> events;
};

Applied apply_from(Src src, const std::vector<std::pair<std::string, std::string>>& vars) {
  Applied out{DirectConfig::production_defaults(), {}, {}};
  vlog::ScopedCapture cap(vlog::Level::Trace);
  if (src == Src::Env) {
    EnvGuard guard(vars);
    out.result = config::env::apply_env_overrides(out.config);
  } else {
    EnvGuard guard;  // the process environment must not leak in
    std::string text;
    for (const auto& [key, value] : vars) text += key + "=" + value + "\n";
    const auto entries = dotenv::parse(text);
    out.result = config::env::apply_dotenv_overrides(out.config, entries, "test.env");
  }
  out.events = cap.events_with_target("vantrel::config::env");
  return out;
}

struct OverrideCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> vars;
  std::function<void(const DirectConfig&)> check;
  const char* warned_key;       // the key of the one expected WARN, or nullptr
  const char* warned_value;     // the logged value field
  const char* error_suffix;     // text after "<KEY>: <label> " of the expected error, or nullptr
};

std::vector<OverrideCase> override_cases() {
  const auto port_is = [](std::uint16_t p) { return [p](const DirectConfig& c) { EXPECT_EQ(c.market_data.port, p); }; };
  const auto default_url = [](const DirectConfig& c) {
    EXPECT_EQ(c.auth.pellam_url, DirectConfig::production_defaults().auth.pellam_url);
  };
  return {
      {"port with plus", {{"ORVALIS_MARKET_DATA_PORT", "+8443"}}, port_is(8443), nullptr, nullptr, nullptr},
      {"port with spaces and zeros", {{"ORVALIS_MARKET_DATA_PORT", "  008443 "}}, port_is(8443), nullptr, nullptr,
       nullptr},
      {"port zero", {{"ORVALIS_MARKET_DATA_PORT", "+0"}}, port_is(443), "ORVALIS_MARKET_DATA_PORT", "\"+0\"", nullptr},
      {"port negative", {{"ORVALIS_MARKET_DATA_PORT", "-1"}}, port_is(443), "ORVALIS_MARKET_DATA_PORT", "\"-1\"",
       nullptr},
      {"port too big", {{"ORVALIS_MARKET_DATA_PORT", "65536"}}, port_is(443), "ORVALIS_MARKET_DATA_PORT", "\"65536\"",
       nullptr},
      {"port with letters", {{"ORVALIS_MARKET_DATA_PORT", "443x"}}, port_is(443), "ORVALIS_MARKET_DATA_PORT",
       "\"443x\"", nullptr},
      {"port blank", {{"ORVALIS_MARKET_DATA_PORT", "   "}}, port_is(443), nullptr, nullptr, nullptr},
      {"url https", {{"ORVALIS_PELLAM_URL", " https://login.example.com/a "}},
       [](const DirectConfig& c) { EXPECT_EQ(c.auth.pellam_url, "https://login.example.com/a"); }, nullptr, nullptr,
       nullptr},
      {"url bare http scheme", {{"ORVALIS_PELLAM_URL", "http://"}},
       [](const DirectConfig& c) { EXPECT_EQ(c.auth.pellam_url, "http://"); }, nullptr, nullptr, nullptr},
      {"url capital scheme", {{"ORVALIS_PELLAM_URL", "HTTPS://login.example.com"}}, default_url, "ORVALIS_PELLAM_URL",
       "\"HTTPS://login.example.com\"", nullptr},
      {"url other scheme with user info", {{"ORVALIS_PELLAM_URL", "ftp://u:secret@x"}}, default_url,
       "ORVALIS_PELLAM_URL", "\"ftp://x\"", nullptr},
      {"url other scheme with a token in query and fragment",
       {{"ORVALIS_PELLAM_URL", "ftp://login.example.com/a?token=secret1#secret2"}}, default_url, "ORVALIS_PELLAM_URL",
       "\"ftp://login.example.com/a\"", nullptr},
      {"url capital scheme with user info and a token",
       {{"ORVALIS_PELLAM_URL", "HTTPS://user:secret3@login.example.com/a?token=secret4"}}, default_url,
       "ORVALIS_PELLAM_URL", "\"HTTPS://login.example.com/a\"", nullptr},
      {"url without scheme with user info", {{"ORVALIS_PELLAM_URL", "user:secret5@login.example.com/a?t=secret6"}},
       default_url, "ORVALIS_PELLAM_URL", "<redacted>", nullptr},
      {"client type", {{"ORVALIS_CLIENT_TYPE", " py-test "}},
       [](const DirectConfig& c) { EXPECT_EQ(c.auth.client_type, "py-test"); }, nullptr, nullptr, nullptr},
      {"client type empty", {{"ORVALIS_CLIENT_TYPE", ""}},
       [](const DirectConfig& c) {
         EXPECT_EQ(c.auth.client_type, config::build_settings::default_client_type());
       },
       nullptr, nullptr, nullptr},
      {"market-data host with stage",
       {{"ORVALIS_MARKET_DATA_HOST", "md.example.com"}, {"ORVALIS_MARKET_DATA_TYPE", "STAGE"}},
       [](const DirectConfig& c) {
         EXPECT_EQ(c.market_data.host, "md.example.com");
         EXPECT_EQ(c.market_data_environment, MarketDataEnvironment::Stage);
       },
       nullptr, nullptr, nullptr},
      {"stage lower case with spaces", {{"ORVALIS_MARKET_DATA_TYPE", "  stage "}},
       [](const DirectConfig& c) {
         EXPECT_EQ(c.market_data_environment, MarketDataEnvironment::Stage);
         EXPECT_EQ(c.market_data.host, config::build_settings::stage_market_data_host());
       },
       nullptr, nullptr, nullptr},
      {"streaming port changes only the first entry", {{"ORVALIS_STREAMING_PORT", "30000"}},
       [](const DirectConfig& c) {
         EXPECT_EQ(c.streaming.hosts,
                   (HostList{{host1(), 30000}, {host1(), 20001}, {host2(), 20000}, {host2(), 20001}}));
       },
       nullptr, nullptr, nullptr},
      {"streaming host and dev", {{"ORVALIS_STREAMING_HOST", "s.example.com"}, {"ORVALIS_STREAMING_TYPE", "Dev"}},
       [](const DirectConfig& c) {
         EXPECT_EQ(c.streaming_environment, StreamingEnvironment::Dev);
         EXPECT_EQ(c.streaming.hosts, (HostList{{"s.example.com", 20200}}));
       },
       nullptr, nullptr, nullptr},
      {"bad market-data environment stops before streaming",
       {{"ORVALIS_MARKET_DATA_PORT", "8443"}, {"ORVALIS_MARKET_DATA_TYPE", "PRODUCTION"},
        {"ORVALIS_STREAMING_TYPE", "nope"}},
       [](const DirectConfig& c) { EXPECT_EQ(c.market_data.port, 8443); }, nullptr, nullptr,
       "ORVALIS_MARKET_DATA_TYPE=\"PRODUCTION\" is not a market-data environment; expected \"PROD\" or \"STAGE\""},
      {"bad streaming environment", {{"ORVALIS_STREAMING_TYPE", "qa"}}, [](const DirectConfig&) {}, nullptr, nullptr,
       "ORVALIS_STREAMING_TYPE=\"qa\" is not a streaming environment; expected \"PROD\", \"STAGE\" or \"DEV\""},
  };
}

}  // namespace

TEST(ConfigEnv, OverrideRulesForBothSources) {
  for (Src src : {Src::Env, Src::Dotenv}) {
    // A value read from a file names the file, as the call was given it.
    const std::string label = src == Src::Env ? "env var" : ".env file test.env:";
    const std::string warn_message = src == Src::Env ? "ignoring malformed env var; keeping hardcoded default"
                                                     : "ignoring malformed .env value; keeping hardcoded default";
    for (const auto& tc : override_cases()) {
      SCOPED_TRACE(label + ": " + tc.name);
      Applied a = apply_from(src, tc.vars);
      if (tc.error_suffix) {
        ASSERT_FALSE(a.result.has_value());
        const auto* cfg = a.result.error().get_if<error::Error::Config>();
        ASSERT_NE(cfg, nullptr);
        const std::string key = tc.error_suffix;
        EXPECT_EQ(cfg->message, key.substr(0, key.find('=')) + ": " + label + " " + tc.error_suffix);
      } else {
        ASSERT_TRUE(a.result.has_value()) << a.result.error().to_string();
      }
      tc.check(a.config);
      // The rows mark every credential with "secret"; none may reach a log.
      for (const auto& e : a.events) {
        EXPECT_EQ(lower(e.message).find("secret"), std::string::npos) << e.message;
        for (const auto& f : e.fields) {
          const std::string text = vlog::to_string(f.value);
          EXPECT_EQ(lower(text).find("secret"), std::string::npos) << f.name << "=" << text;
        }
      }
      if (tc.warned_key) {
        ASSERT_EQ(a.events.size(), 1u);
        const auto& e = a.events[0];
        EXPECT_EQ(e.level, vlog::Level::Warn);
        EXPECT_EQ(e.message, warn_message);
        ASSERT_EQ(e.fields.size(), 2u);
        EXPECT_EQ(e.fields[0].name, "env");
        EXPECT_EQ(vlog::to_string(e.fields[0].value), tc.warned_key);
        EXPECT_EQ(e.fields[1].name, "value");
        EXPECT_EQ(vlog::to_string(e.fields[1].value), tc.warned_value);
      } else {
        EXPECT_TRUE(a.events.empty());
      }
    }
  }
}

TEST(ConfigEnv, EnvironmentValueThatIsNotUtf8CountsAsUnset) {
  EnvGuard guard(Vars{{"ORVALIS_MARKET_DATA_TYPE", "ST\xff" "AGE"}, {"ORVALIS_CLIENT_TYPE", "x\xc3"}});
  DirectConfig c = DirectConfig::production_defaults();
  ASSERT_TRUE(config::env::apply_env_overrides(c).has_value());
  EXPECT_EQ(c.market_data_environment, MarketDataEnvironment::Prod);
  EXPECT_EQ(c.auth.client_type, config::build_settings::default_client_type());
}

TEST(ConfigEnv, TryProductionAppliesThenValidates) {
  {
    EnvGuard guard(Vars{{"ORVALIS_MARKET_DATA_HOST", " md.example.com "}, {"ORVALIS_MARKET_DATA_PORT", "8443"}});
    auto c = DirectConfig::try_production();
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    EXPECT_EQ(c->market_data.host, "md.example.com");
    EXPECT_EQ(c->market_data.port, 8443);
  }
  {
    EnvGuard guard(Vars{{"ORVALIS_STREAMING_TYPE", "qa"}});
    auto c = DirectConfig::try_production();
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().get_if<error::Error::Config>()->message.starts_with("ORVALIS_STREAMING_TYPE: env var "));
  }
  {
    // Accepted by the override layer, refused by validation.
    EnvGuard guard(Vars{{"ORVALIS_PELLAM_URL", "http://login.example.com/"}});
    auto c = DirectConfig::try_production();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().get_if<error::Error::Config>()->message,
              "auth.pellam_url: must be an https URL (plain http only for a loopback host)");
  }
}

TEST(ConfigDotenv, Grammar) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::tuple<const char*, std::string, Entries>> cases = {
      {"blank, comments, no '=', empty key",
       "\n   \n# A=1\n  #B=2\nnoequals\n=value\n = v\nC=3", Entries{{"C", "3"}}},
      {"inline '#' is text", "A=1 # not a comment", Entries{{"A", "1 # not a comment"}}},
      {"export prefix", "export A=1\nexport    B = 2", Entries{{"A", "1"}, {"B", "2"}}},
      {"export forms that are not the prefix", "export\tA=1\nEXPORT B=2\nexportC=3",
       Entries{{"export\tA", "1"}, {"EXPORT B", "2"}, {"exportC", "3"}}},
      {"quotes", "A=\" in 'x' \\n \"\nB='y'\nC=\"\"\nD='z\"\nE=\"\nF=\"a\"b\"",
       Entries{{"A", " in 'x' \\n "}, {"B", "y"}, {"C", ""}, {"D", "'z\""}, {"E", "\""}, {"F", "a\"b"}}},
      {"CR LF and no final LF", "A=1\r\nB=2\r\nC=3", Entries{{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"later assignment wins in place", "A=1\nB=2\nA=3", Entries{{"A", "3"}, {"B", "2"}}},
      {"unicode whitespace trimmed", "\u00A0A\u3000=\u2003v\u00A0\n", Entries{{"A", "v"}}},
      {"value with '='", "A=b=c", Entries{{"A", "b=c"}}},
  };
  for (const auto& [name, text, expected] : cases) {
    SCOPED_TRACE(name);
    const auto entries = dotenv::parse(text);
    Entries got;
    for (const auto& e : entries) got.emplace_back(e.key, std::string(e.value));
    EXPECT_EQ(got, expected);
  }
}

TEST(ConfigDotenv, LookupRules) {
  const std::string text = "A=1\nBLANK=\"  \"\nQ=\"  x  \"\nA=2\na=3";
  const auto entries = dotenv::parse(text);
  EXPECT_EQ(dotenv::lookup(entries, "A"), std::optional<std::string_view>("2"));
  EXPECT_EQ(dotenv::lookup(entries, "a"), std::optional<std::string_view>("3"));
  EXPECT_EQ(dotenv::lookup(entries, "BLANK"), std::nullopt);
  EXPECT_EQ(dotenv::lookup(entries, "Q"), std::optional<std::string_view>("  x  "));
  EXPECT_EQ(dotenv::lookup(entries, "MISSING"), std::nullopt);
}

TEST(ConfigDotenv, FromDotenvFiles) {
  TempDir dir;
  EnvGuard guard(Vars{{"ORVALIS_MARKET_DATA_TYPE", "STAGE"}});  // must have no effect
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const Result&)> check;
    // The Config message expected, {} standing for the file's path.
    const char* error = nullptr;
  };
  const std::vector<Case> cases = {
      {"empty file gives validated defaults", "",
       [](const Result& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->market_data_environment, MarketDataEnvironment::Prod);
         EXPECT_EQ(r->market_data.host, config::build_settings::prod_market_data_host());
       }},
      {"export with quoted STAGE", "# cfg\nORVALIS_API_KEY=secret\nexport ORVALIS_MARKET_DATA_TYPE=\"STAGE\"\n",
       [](const Result& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->market_data_environment, MarketDataEnvironment::Stage);
       }},
      {"opening quote only", "export ORVALIS_MARKET_DATA_TYPE=\"STAGE\n",
       [](const Result& r) { ASSERT_FALSE(r.has_value()); },
       "ORVALIS_MARKET_DATA_TYPE: .env file {}: ORVALIS_MARKET_DATA_TYPE=\"\\\"STAGE\" is not a "
       "market-data environment; expected \"PROD\" or \"STAGE\""},
      {"later blank assignment unsets", "ORVALIS_MARKET_DATA_TYPE=STAGE\nORVALIS_MARKET_DATA_TYPE=\n",
       [](const Result& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->market_data_environment, MarketDataEnvironment::Prod);
       }},
      {"overrides then validation", "ORVALIS_MARKET_DATA_HOST=\"  md.example.com  \"\nORVALIS_STREAMING_PORT=0\n",
       [](const Result& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->market_data.host, "md.example.com");
         EXPECT_EQ(r->streaming.hosts[0].port, 20000);
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto path = dir.write("case" + std::to_string(i) + ".env", cases[i].text);
    const Result r = DirectConfig::from_dotenv(path);
    cases[i].check(r);
    if (cases[i].error != nullptr && !r.has_value()) {
      const auto* cfg = r.error().get_if<error::Error::Config>();
      ASSERT_NE(cfg, nullptr);
      EXPECT_EQ(cfg->message, fmt::format(fmt::runtime(cases[i].error), path.string()));
    }
  }
}

TEST(ConfigDotenv, UnreadableFilesAreIoConfigErrors) {
  TempDir dir;
  const auto missing = dir.path() / "missing.env";
  const auto not_utf8 = dir.write("bad.env", "ORVALIS_CLIENT_TYPE=\xc3\x28\n");
  struct Case {
    std::filesystem::path path;
    error::IoErrorKind io_kind;
  };
  for (const auto& [path, io_kind] : {Case{missing, error::IoErrorKind::NotFound},
                                      Case{not_utf8, error::IoErrorKind::InvalidData},
                                      Case{dir.path(), error::IoErrorKind::Other}}) {
    SCOPED_TRACE(path.string());
    auto r = DirectConfig::from_dotenv(path);
    ASSERT_FALSE(r.has_value());
    const auto* cfg = r.error().get_if<error::Error::Config>();
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->message, ".env file unreadable");
    const auto* io = std::get_if<error::ConfigErrorKind::Io>(&cfg->kind.value);
    ASSERT_NE(io, nullptr);
    ASSERT_NE(cfg->source, nullptr);
    const auto* cause = cfg->source->as<error::IoError>();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->kind, io_kind);
    EXPECT_EQ(io->text, "failed to read .env file " + path.string() + ": " + cause->message);
  }
}

// A .env may hold the account's password or key beside the settings: its
// read is a use of a secret, as a credential's read of the same file is, so
// the thread goes back unmarked from each way out of it on a thread in no
// unit of work, and marked inside one, for the unit's end to wipe.
TEST(ConfigDotenv, AReadOnAThreadInNoUnitOfWorkLeavesItUnmarked) {
  TempDir dir;
  const auto good = dir.write("good.env", "ORVALIS_PASSWORD=password-123\nORVALIS_MARKET_DATA_HOST=md.example.com\n");
  const auto refused = dir.write("refused.env", "ORVALIS_PASSWORD=password-123\nORVALIS_STREAMING_PORT=x\n");
  for (const auto& path : {good, refused}) {
    SCOPED_TRACE(path.string());
    test_support::expect_wiped_by_each_way_out([&] { (void)DirectConfig::from_dotenv(path); });
  }
}

}  // namespace config_env_test
