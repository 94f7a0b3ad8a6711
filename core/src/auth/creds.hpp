#pragma once
// The client's login identity and the owned text type for secret material.
//
// Guarantees:
// - SecretString overwrites its whole allocation with zero before the memory
//   goes back to the allocator, on every path (destruction, assignment, an
//   owned argument consumed by a constructor).
// - Neither SecretString nor Credentials has a text form, a formatter, a
//   stream operator or an equality: nothing of them can be printed or
//   logged by accident. The secret bytes are reached only through the
//   explicitly named expose_secret().
// - Every constructor trims surrounding Unicode White_Space and lower-cases
//   the e-mail (full Unicode lower-case mapping, see to_lower_unicode).
// - Every constructor, clone() included, is one use of the secret it reads
//   (util/secret_traces.hpp): called on a thread in no unit of work, it
//   sends the thread back unmarked by every way out, a failure's included.
// - A Credentials value is immutable, may be moved between threads and read
//   from several at once. Copies are made only through clone().

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/origin.hpp"
#include "error.hpp"
#include "util/secret_traces.hpp"

namespace vantrel::auth::creds {

class SecretString {
 public:
  SecretString() noexcept = default;
  explicit SecretString(std::string_view text);
  // Takes the text over; the argument's buffer is wiped and left empty.
  explicit SecretString(std::string&& text);
  ~SecretString() { release(); }

  // An independent copy with its own allocation.
  SecretString(const SecretString& other) : SecretString(other.expose_secret()) {}
  SecretString& operator=(const SecretString& other);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;

  // Whoever reads the bytes copies them: the thread is marked for a wipe of
  // its traces (util/secret_traces.hpp).
  std::string_view expose_secret() const noexcept {
    util::secret_traces::mark();
    return {data_, size_};
  }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Wipes and frees the storage now; the value becomes empty.
  void clear() noexcept { release(); }

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Wipes every byte a std::string owns (its whole capacity) and empties it.
void wipe_string(std::string& text) noexcept;

namespace detail {
// Test-only observer: called with the storage of a SecretString after it has
// been wiped and just before it is freed. Not for production use.
using ReleaseObserver = void (*)(const char* data, std::size_t capacity) noexcept;
void set_release_observer(ReleaseObserver observer) noexcept;
}  // namespace detail

// The full Unicode lower-case mapping of UTF-8 text (Unicode 15.0 data): every
// code point with a lower-case mapping, U+0130 to "i" + U+0307, and the
// final-sigma rule for U+03A3. Language-specific rules (Turkish, Lithuanian)
// are not applied. Bytes that are not valid UTF-8 are copied unchanged.
std::string to_lower_unicode(std::string_view text);

struct EmailPassword {
  std::string email;
  SecretString password;
};

struct ApiKey {
  std::optional<std::string> email;  // absent when empty
  SecretString api_key;
};

using AuthMethod = std::variant<EmailPassword, ApiKey>;

class Credentials {
 public:
  // E-mail and password. Cannot fail; empty texts are kept. (`new` is a
  // keyword in C++; `create` stands in for it.) A borrowed secret is copied;
  // an owned one (SecretString, e.g. built from a moved std::string) is
  // consumed and wiped.
  static Credentials create(std::string_view email, std::string_view password);
  static Credentials create(std::string_view email, SecretString password);

  // An API key without e-mail. Cannot fail.
  static Credentials api_key(std::string_view key);
  static Credentials api_key(SecretString key);

  // An API key with an e-mail (absent when the trimmed e-mail is empty).
  static Credentials api_key_with_email(std::string_view email, std::string_view key);
  static Credentials api_key_with_email(std::string_view email, SecretString key);

  // ORVALIS_API_KEY of the process environment, read once.
  static std::expected<Credentials, error::Error> from_env();
  // A two-line credentials file (e-mail, then password). Each failure names
  // the file by `path` as given: its read's (Config, Io) and its contents'
  // (Auth, InvalidCredentials), as from_dotenv's do.
  static std::expected<Credentials, error::Error> from_file(const std::filesystem::path& path);
  // The two-line credentials format, of a text read from no file.
  static std::expected<Credentials, error::Error> parse(std::string_view text);
  // ORVALIS_API_KEY when present, valid and non-blank; else from_file(path).
  static std::expected<Credentials, error::Error> from_env_or_file(const std::filesystem::path& path);
  // ORVALIS_API_KEY, or ORVALIS_EMAIL with ORVALIS_PASSWORD, from a .env file.
  static std::expected<Credentials, error::Error> from_dotenv(const std::filesystem::path& path);

  // A deep copy: the secret is copied into a new SecretString.
  Credentials clone() const { return Credentials(method_, origin_); }

  // Where the secret came from (the setting and where it was read, or the
  // argument it was passed as), for a refusal that names what to fix;
  // absent when nobody said. from_env, from_file and from_dotenv set it; a
  // binding sets it for a value passed in code.
  const std::optional<config::Origin>& origin() const noexcept { return origin_; }
  Credentials with_origin(config::Origin origin) && {
    origin_ = std::move(origin);
    return std::move(*this);
  }

  Credentials(Credentials&&) noexcept = default;
  Credentials& operator=(Credentials&&) noexcept = default;
  // Copies are explicit (clone), so that a secret is never duplicated unseen.
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  const AuthMethod& method() const noexcept { return method_; }

 private:
  explicit Credentials(AuthMethod method, std::optional<config::Origin> origin = std::nullopt)
      : method_(std::move(method)), origin_(std::move(origin)) {}

  AuthMethod method_;
  std::optional<config::Origin> origin_;
};

// Who the credentials log in as, for telling accounts apart without the
// secret: 32 hex digits of a SHA-256 under this library's own label, over
// the kind of credential, its e-mail and its secret. Equal credentials give
// equal texts in every process; the text gives nothing of the secret back.
std::string account_identity(const Credentials& credentials);

}  // namespace vantrel::auth::creds
