#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "auth/creds.hpp"
#include "support/secret_marks.hpp"
#include "util/random_id.hpp"
#include "util/secret_traces.hpp"

namespace auth_creds_test {

using namespace vantrel;
using auth::creds::ApiKey;
using auth::creds::Credentials;
using auth::creds::EmailPassword;
using auth::creds::SecretString;

// Nothing of a secret can be printed, compared or copied implicitly.
static_assert(!fmt::is_formattable<SecretString>::value);
static_assert(!fmt::is_formattable<Credentials>::value);
static_assert(!std::is_convertible_v<SecretString, std::string_view>);
static_assert(!std::equality_comparable<SecretString>);
static_assert(!std::equality_comparable<Credentials>);
static_assert(!std::is_copy_constructible_v<Credentials>);

namespace {

struct Expect {
  std::optional<std::string> email;  // EmailPassword / ApiKey e-mail
  std::string secret;                // password or API key
  bool api_key = false;
};

void expect_credentials(const Credentials& c, const Expect& e) {
  if (e.api_key) {
    const auto* ak = std::get_if<ApiKey>(&c.method());
    ASSERT_NE(ak, nullptr);
    EXPECT_EQ(ak->email, e.email);
    EXPECT_EQ(ak->api_key.expose_secret(), e.secret);
  } else {
    const auto* ep = std::get_if<EmailPassword>(&c.method());
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(std::optional<std::string>(ep->email), e.email);
    EXPECT_EQ(ep->password.expose_secret(), e.secret);
  }
}

void expect_auth_error(const error::Error& err, const std::string& message) {
  const auto* auth = err.get_if<error::Error::Auth>();
  ASSERT_NE(auth, nullptr) << err.to_string();
  EXPECT_EQ(auth->kind, error::AuthErrorKind::InvalidCredentials);
  EXPECT_EQ(auth->message, message);
}

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("vantrel-creds-" + util::random_id::random_id_hex())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(AuthCreds, ParsesTheTwoLineFormat) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Expect> ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"normalises", "  User.Name@Example.COM  \n  Pa ss WORD \n", Expect{"user.name@example.com", "Pa ss WORD"}, ""},
      {"crlf", "a@b.c\r\nsecret\r\n", Expect{"a@b.c", "secret"}, ""},
      {"crlf last line without lf", "a@b.c\r\nsecret", Expect{"a@b.c", "secret"}, ""},
      {"extra lines ignored", "a@b.c\nsecret\n\n   \n\x01garbage", Expect{"a@b.c", "secret"}, ""},
      // A text read from no file names no file.
      {"empty", "", std::nullopt, "credentials text: must contain at least 2 lines (email + password), got 0"},
      {"one line", "a@b.c\n", std::nullopt,
       "credentials text: must contain at least 2 lines (email + password), got 1"},
      {"one line then empty line", "a@b.c\n\n", std::nullopt, "credentials text: password (line 2) is empty"},
      {"two empty lines", "\n\n", std::nullopt, "credentials text: email (line 1) is empty"},
      {"two blank lines", " \t\n \n", std::nullopt, "credentials text: email (line 1) is empty"},
      {"blank password", "a@b.c\n \t \n", std::nullopt, "credentials text: password (line 2) is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Credentials::parse(c.text);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      expect_credentials(*r, *c.ok);
    } else {
      ASSERT_FALSE(r.has_value());
      expect_auth_error(r.error(), c.error);
    }
  }
}

TEST(AuthCreds, ConstructorsTrimAndLowerCaseTheEmailOnly) {
  struct Case {
    const char* name;
    Credentials creds;
    Expect expect;
  };
  std::vector<Case> cases;
  cases.push_back({"empty texts kept", Credentials::create("", ""), Expect{"", ""}});
  cases.push_back({"api key", Credentials::api_key("  Key Ab C \t"), Expect{std::nullopt, "Key Ab C", true}});
  cases.push_back({"api key, blank email", Credentials::api_key_with_email(" \t ", "k"), Expect{std::nullopt, "k", true}});
  cases.push_back({"api key, email", Credentials::api_key_with_email(" Ops@Firm.IO ", "k"), Expect{"ops@firm.io", "k", true}});
  // No-break and ideographic spaces are White_Space too.
  cases.push_back({"unicode trim", Credentials::create("\u00a0A@B.C\u3000", "\u3000pw\u00a0"), Expect{"a@b.c", "pw"}});
  // Greek with the final-sigma rule, Latin-1, Cyrillic, dotted capital I.
  cases.push_back({"greek final sigma", Credentials::create("ΟΔΥΣΣΕΑΣ@ΠΑΡΑΔΕΙΓΜΑ.ΕΛ", "p"),
                   Expect{"οδυσσεας@παραδειγμα.ελ", "p"}});
  cases.push_back({"latin-1 and cyrillic", Credentials::create("ÉLODIE.ÅSE@ПРИМЕР.РФ", "p"), Expect{"élodie.åse@пример.рф", "p"}});
  cases.push_back({"dotted capital i", Credentials::create("İ@X", "p"), Expect{"i\u0307@x", "p"}});
  cases.push_back({"lone sigma stays medial", Credentials::create("Σ@X", "p"), Expect{"σ@x", "p"}});
  cases.push_back({"owned secret", Credentials::create("a@b", SecretString(std::string(" moved "))), Expect{"a@b", "moved"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_credentials(c.creds, c.expect);
  }
}

TEST(AuthCreds, EnvironmentSuppliesOnlyTheApiKey) {
  TempDir dir;
  const auto file = dir.write("creds.txt", "file@x.io\nfilepw\n");
  // E-mail and password in the process environment are never read.
  ScopedEnv email("ORVALIS_EMAIL", "env@x.io");
  ScopedEnv password("ORVALIS_PASSWORD", "envpw");
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    std::string from_env_error;  // empty: success
    Expect from_env_or_file;
  };
  const std::vector<Case> cases = {
      {"unset", nullptr, "api_key_from_env: ORVALIS_API_KEY is not set in the environment", Expect{"file@x.io", "filepw"}},
      {"not utf-8", "\xff\xfe", "api_key_from_env: ORVALIS_API_KEY is not set in the environment",
       Expect{"file@x.io", "filepw"}},
      {"spaces", "   ", "api_key_from_env: ORVALIS_API_KEY is set but empty", Expect{"file@x.io", "filepw"}},
      {"key", "  the-key  ", "", Expect{std::nullopt, "the-key", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv key("ORVALIS_API_KEY", c.value);
    auto env = Credentials::from_env();
    if (c.from_env_error.empty()) {
      ASSERT_TRUE(env.has_value());
      expect_credentials(*env, c.from_env_or_file);
    } else {
      ASSERT_FALSE(env.has_value());
      const auto* cfg = env.error().get_if<error::Error::Config>();
      ASSERT_NE(cfg, nullptr);
      EXPECT_EQ(cfg->message, c.from_env_error);
      const auto* invalid = std::get_if<error::ConfigErrorKind::InvalidValue>(&cfg->kind.value);
      ASSERT_NE(invalid, nullptr);
      EXPECT_EQ(invalid->field, "api_key_from_env");
    }
    auto either = Credentials::from_env_or_file(file);
    ASSERT_TRUE(either.has_value());
    expect_credentials(*either, c.from_env_or_file);
  }
  // The file's own errors come through unchanged.
  ScopedEnv key("ORVALIS_API_KEY", nullptr);
  auto missing = Credentials::from_env_or_file(dir / "missing.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().get_if<error::Error::Config>()->message, "credentials file unreadable");
}

TEST(AuthCreds, FilesAndDotenvFiles) {
  struct Case {
    const char* name;
    bool dotenv;
    const char* file;                 // the file's name in the folder
    std::optional<std::string> text;  // nullopt: no such file
    std::optional<Expect> ok;
    // The Auth message, or the Config message for unreadable files; {} is
    // the path as the call was given it.
    std::string error;
  };
  const std::string must_define =
      ".env file {}: must define ORVALIS_API_KEY, or both ORVALIS_EMAIL and ORVALIS_PASSWORD";
  const std::vector<Case> cases = {
      {"creds file", false, "creds.txt", "Me@X.IO\r\npw\r\n", Expect{"me@x.io", "pw"}, ""},
      {"creds file missing", false, "absent", std::nullopt, std::nullopt, "credentials file unreadable"},
      {"creds file not utf-8", false, "creds.txt", "a@b\n\xff\n", std::nullopt, "credentials file unreadable"},
      // Each failure of a file's contents names that file, whatever its name.
      {"creds file short", false, "account.txt", "a@b", std::nullopt,
       "credentials file {}: must contain at least 2 lines (email + password), got 1"},
      {"creds file empty", false, "account.txt", "", std::nullopt,
       "credentials file {}: must contain at least 2 lines (email + password), got 0"},
      {"creds file blank email", false, "account.txt", " \npw\n", std::nullopt,
       "credentials file {}: email (line 1) is empty"},
      {"creds file blank password", false, "account.txt", "a@b\n \n", std::nullopt,
       "credentials file {}: password (line 2) is empty"},
      {"blank key falls to email", true, ".env", "ORVALIS_API_KEY=  \nORVALIS_EMAIL=Me@X.IO\nORVALIS_PASSWORD=\" p w \"\n",
       Expect{"me@x.io", "p w"}, ""},
      {"key wins", true, ".env", "ORVALIS_EMAIL=me@x.io\nORVALIS_PASSWORD=pw\nexport ORVALIS_API_KEY=' k '\n",
       Expect{std::nullopt, "k", true}, ""},
      {"email only", true, ".env", "ORVALIS_EMAIL=me@x.io\n", std::nullopt, must_define},
      {"key name case", true, "team.env", "orvalis_api_key=k\n", std::nullopt, must_define},
      {"dotenv missing", true, "absent", std::nullopt, std::nullopt, ".env file unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir folder;
    const auto path = c.text ? folder.write(c.file, *c.text) : folder / c.file;
    auto r = c.dotenv ? Credentials::from_dotenv(path) : Credentials::from_file(path);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      expect_credentials(*r, *c.ok);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    if (const auto* cfg = r.error().get_if<error::Error::Config>()) {
      EXPECT_EQ(cfg->message, c.error);
      const auto* io = std::get_if<error::ConfigErrorKind::Io>(&cfg->kind.value);
      ASSERT_NE(io, nullptr);
      const std::string what = c.dotenv ? ".env file" : "credentials file";
      EXPECT_EQ(io->text.rfind(fmt::format("failed to read {} {}: ", what, path.string()), 0), 0u) << io->text;
      ASSERT_NE(cfg->source, nullptr);
      EXPECT_NE(cfg->source->as<error::IoError>(), nullptr);
    } else {
      expect_auth_error(r.error(), fmt::format(fmt::runtime(c.error), path.string()));
    }
  }
}

namespace {
std::vector<std::pair<std::size_t, bool>> g_releases;  // capacity, all zero
void record_release(const char* data, std::size_t capacity) noexcept {
  bool zero = true;
  for (std::size_t i = 0; i < capacity; ++i) zero = zero && data[i] == 0;
  g_releases.emplace_back(capacity, zero);
}
}  // namespace

TEST(AuthCreds, DroppedSecretsAreZeroAtReleaseAndCopiesAreIndependent) {
  g_releases.clear();
  auth::creds::detail::set_release_observer(&record_release);
  std::optional<Credentials> copy;
  {
    auto original = Credentials::create("a@b.c", "password-123");
    copy.emplace(original.clone());
  }
  // The dropped original released exactly its password buffer, zeroed.
  ASSERT_EQ(g_releases.size(), 1u);
  EXPECT_EQ(g_releases[0].first, std::string("password-123").size());
  EXPECT_TRUE(g_releases[0].second);
  expect_credentials(*copy, Expect{"a@b.c", "password-123"});

  // An owned std::string argument is wiped once copied.
  std::string owned = "api-key-with-a-long-enough-text-to-allocate";
  auto key = Credentials::api_key(SecretString(std::move(owned)));
  EXPECT_TRUE(owned.empty());
  EXPECT_EQ(std::get<ApiKey>(key.method()).api_key.expose_secret(), "api-key-with-a-long-enough-text-to-allocate");
  copy.reset();
  EXPECT_TRUE(g_releases.back().second);
  auth::creds::detail::set_release_observer(nullptr);
}

// Building, cloning or digesting credentials on a thread of the program's,
// in no unit of work of the library's, leaves the thread wiped: the copy is a
// unit by itself. Inside a unit (a blocking call's, a pool job's) the wipe is
// the unit's, at its end.
TEST(AuthCreds, ACopyOfASecretOnAThreadInNoUnitOfWorkLeavesItUnmarked) {
  namespace traces = util::secret_traces;
  TempDir dir;
  const auto one_line = dir.write("one-line.txt", "password-123\n");
  const auto no_key = dir.write("no-key.env", "ORVALIS_PASSWORD=password-123\n");
  const auto missing = dir / "missing.txt";
  // The environment's key as each call finds it; the failing ones included,
  // whose bytes (a real key's, but for one byte) went through the thread too.
  const auto with_env = [](const char* key, auto call) {
    return [key, call] {
      ScopedEnv env("ORVALIS_API_KEY", key);
      (void)call();
    };
  };
  const char* const kBlank = "   ";
  const char* const kNotUtf8 = "key-kkkkkkkkkkkkkkkkkkkkkkkkkkkk\xff";
  const char* const kKey = "key-kkkkkkkkkkkkkkkkkkkkkkkkkkkkk";
  const std::pair<const char*, std::function<void()>> uses[] = {
      {"create", [] { (void)Credentials::create("a@b.c", "password-123"); }},
      {"create, an owned blank password", [] { (void)Credentials::create("a@b.c", SecretString(std::string("  "))); }},
      {"api_key", [] { (void)Credentials::api_key("key-" + std::string(32, 'k')); }},
      {"api_key, an owned blank key", [] { (void)Credentials::api_key(SecretString(std::string("  "))); }},
      {"api_key_with_email", [] { (void)Credentials::api_key_with_email("a@b.c", "key-" + std::string(32, 'k')); }},
      {"parse", [] { (void)Credentials::parse("a@b.c\npassword-123\n"); }},
      {"parse, one line", [] { (void)Credentials::parse("password-123\n"); }},
      {"from_file, one line", [&] { (void)Credentials::from_file(one_line); }},
      {"from_dotenv, no key", [&] { (void)Credentials::from_dotenv(no_key); }},
      {"from_env", with_env(kKey, [] { return Credentials::from_env(); })},
      {"from_env, a blank key", with_env(kBlank, [] { return Credentials::from_env(); })},
      {"from_env, a key not UTF-8", with_env(kNotUtf8, [] { return Credentials::from_env(); })},
      {"from_env_or_file, a blank key, no file",
       with_env(kBlank, [&] { return Credentials::from_env_or_file(missing); })},
      {"from_env_or_file, a key not UTF-8, no file",
       with_env(kNotUtf8, [&] { return Credentials::from_env_or_file(missing); })},
      {"from_env_or_file, a blank key, a file of one line",
       with_env(kBlank, [&] { return Credentials::from_env_or_file(one_line); })},
      {"a SecretString", [] { (void)SecretString("session-" + std::string(28, 's')); }},
  };
  for (const auto& [name, use] : uses) {
    SCOPED_TRACE(name);
    test_support::expect_wiped_by_each_way_out(use);
  }
  // A credential the program holds, cloned and digested on its thread.
  const auto original = Credentials::api_key("key-" + std::string(32, 'k'));
  const auto blank = Credentials::api_key("");
  for (const auto& [name, use] : std::initializer_list<std::pair<const char*, std::function<void()>>>{
           {"clone", [&] { (void)original.clone(); }},
           {"clone, a blank key", [&] { (void)blank.clone(); }},
           {"account_identity", [&] { (void)auth::creds::account_identity(original); }}}) {
    SCOPED_TRACE(name);
    bool marked = true;
    std::thread([&] {
      use();
      marked = traces::marked();
    }).join();
    EXPECT_FALSE(marked);
  }
}

TEST(AuthCreds, AnAccountIdentityTellsCredentialsApartWithoutTheSecret) {
  const std::string key = "key-" + std::string(32, 'k');
  const auto identity = auth::creds::account_identity(Credentials::api_key(key));
  EXPECT_EQ(identity.size(), 32u);
  EXPECT_EQ(identity, auth::creds::account_identity(Credentials::api_key(key)));
  EXPECT_EQ(identity.find("key-"), std::string::npos);
  // Another secret, the same text as a password, or with an e-mail: another account.
  for (const auto& other : {auth::creds::account_identity(Credentials::api_key(key + "x")),
                            auth::creds::account_identity(Credentials::create("", key)),
                            auth::creds::account_identity(Credentials::api_key_with_email("a@b.c", key))}) {
    EXPECT_NE(other, identity);
  }
}

}  // namespace auth_creds_test
