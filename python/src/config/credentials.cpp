// The Python class Credentials: one immutable login credential, built by one
// core constructor per Python constructor. The class never gives the secret
// back: no properties, and a repr that hides every field.
//
// A password or API key goes from the caller's str into a fresh UTF-8 bytes
// object of our own, from there straight into the core's wiped buffer, and
// the bytes object is wiped before it is released; it never passes through a
// std::string or the str's cached UTF-8 form.

#include <fmt/format.h>

#include <string_view>
#include <variant>

#include "auth/creds.hpp"
#include "config/config_class.hpp"
#include "module.hpp"
#include "runtime/errors.hpp"
#include "util/secret.hpp"

namespace vantrel_py {

namespace {

using CoreCredentials = vantrel::auth::creds::Credentials;

// The UTF-8 bytes of a str argument that holds a secret, wiped when released.
class SecretArgument {
 public:
  SecretArgument(nb::handle value, const char* argument) {
    if (!PyUnicode_Check(value.ptr())) {
      detail::raise_argument_error(
          PyExc_TypeError, fmt::format("expected str, got {}", nb::type_name(value.type()).c_str()), argument);
    }
    bytes_ = PyUnicode_AsUTF8String(value.ptr());
    if (bytes_ == nullptr) detail::raise_for_argument(argument);
    if (PyBytes_AsStringAndSize(bytes_, &data_, &size_) != 0) {
      Py_CLEAR(bytes_);
      detail::raise_for_argument(argument);
    }
  }
  ~SecretArgument() {
    // Bytes objects of length 0 and 1 are interpreter-wide singletons: they
    // must not be written to (and a one-character value is in them anyway).
    if (size_ > 1) vantrel::util::secure_wipe(data_, static_cast<std::size_t>(size_));
    Py_XDECREF(bytes_);
  }
  SecretArgument(const SecretArgument&) = delete;
  SecretArgument& operator=(const SecretArgument&) = delete;

  std::string_view view() const noexcept { return {data_, static_cast<std::size_t>(size_)}; }

 private:
  PyObject* bytes_ = nullptr;
  char* data_ = nullptr;
  Py_ssize_t size_ = 0;
};

// What a credential holds, by name; never a value of it.
const char* shown(const CoreCredentials& credentials) {
  const auto* key = std::get_if<vantrel::auth::creds::ApiKey>(&credentials.method());
  if (key == nullptr) return "Credentials(email=<redacted>)";
  return key->email ? "Credentials(email=<redacted>, api_key=<redacted>)" : "Credentials(api_key=<redacted>)";
}

vantrel_py::Credentials* wrap(std::expected<CoreCredentials, vantrel::error::Error> built) {
  if (!built) errors::to_py_err(std::move(built.error())).raise();
  return new vantrel_py::Credentials(std::move(*built));
}

constexpr const char* kCredentialsClassDoc =
    "Credentials(email, password)\n"
    "--\n\n"
    "Login credentials for the clients: an e-mail address with a password, an API\n"
    "key, or an API key with the account's e-mail address.\n\n"
    "Credentials(email, password) keeps the e-mail trimmed and lower-cased and the\n"
    "password trimmed. The secret (password or key) is held in memory that is wiped\n"
    "when released; it is never shown: repr() names what the credential holds,\n"
    "``Credentials(email=<redacted>)``, ``Credentials(api_key=<redacted>)`` or\n"
    "``Credentials(email=<redacted>, api_key=<redacted>)``, and no value of it.\n"
    "Every client copies the credentials when it is constructed.";

constexpr const char* kFromApiKeyDoc =
    "An API key credential. The key is trimmed of surrounding white space and held\n"
    "as secret material, never shown by repr().";
constexpr const char* kFromApiKeyWithEmailDoc =
    "An API key credential with the account's e-mail address. The key is trimmed;\n"
    "the e-mail is trimmed and lower-cased, and dropped when that leaves it empty\n"
    "(the credential is then a plain API key).";
constexpr const char* kFromEnvDoc =
    "An API key credential from the ORVALIS_API_KEY environment variable (trimmed),\n"
    "read once. Raises InvalidParameterError when it is unset or blank; no file is\n"
    "consulted.";
constexpr const char* kFromFileDoc =
    "E-mail and password from a two-line file: line 1 the e-mail (trimmed and\n"
    "lower-cased), line 2 the password (trimmed); further lines are ignored.\n"
    "Raises ConfigError when the file cannot be read as UTF-8 text and\n"
    "InvalidCredentialsError when a line is missing or empty.";
constexpr const char* kFromEnvOrFileDoc =
    "An API key credential from ORVALIS_API_KEY when it is set and not blank (the\n"
    "file is then not opened); otherwise exactly from_file(path).";
constexpr const char* kCredentialsFromDotenvDoc =
    "Credentials from a .env file: ORVALIS_API_KEY when present and not blank,\n"
    "else ORVALIS_EMAIL with ORVALIS_PASSWORD (both required). The process\n"
    "environment is not read. Raises ConfigError when the file cannot be read and\n"
    "InvalidCredentialsError when neither form is defined.";

}  // namespace

vantrel::config::Origin in_code(std::string_view callee, bool api_key) {
  return vantrel::config::Origin::code(
      fmt::format("the {} argument{} of {}", api_key ? "api_key" : "email and password", api_key ? "" : "s", callee));
}

bool is_credentials(nb::handle obj) { return nb::isinstance<vantrel_py::Credentials>(obj); }

vantrel::auth::creds::Credentials credentials_copy(nb::handle creds) {
  if (!is_credentials(creds)) {
    detail::raise_argument_error(
        PyExc_TypeError, fmt::format("expected Credentials, got {}", nb::type_name(creds.type()).c_str()), "creds");
  }
  return nb::cast<vantrel_py::Credentials&>(creds).creds.clone();
}

namespace detail {

void register_credentials_class(nb::module_ m) {
  using Py = vantrel_py::Credentials;
  if (add_existing<Py>(m, "Credentials")) return;
  nb::class_<Py> cls(m, "Credentials", kCredentialsClassDoc);
  cls.def(
      "__init__",
      [](Py* self, nb::handle email, nb::handle password) {
        const std::string_view address = str_argument(email, "email");
        const SecretArgument secret(password, "password");
        new (self) Py(CoreCredentials::create(address, secret.view()).with_origin(in_code("Credentials")));
      },
      nb::arg("email").none(), nb::arg("password").none(), nb::sig("def __init__(self, email: str, password: str) -> None"));
  cls.def_static(
      "from_api_key",
      [](nb::handle api_key) {
        const SecretArgument key(api_key, "api_key");
        return new Py(CoreCredentials::api_key(key.view()).with_origin(in_code("Credentials.from_api_key", true)));
      },
      nb::arg("api_key").none(), nb::sig("def from_api_key(api_key: str) -> Credentials"), kFromApiKeyDoc);
  cls.def_static(
      "from_api_key_with_email",
      [](nb::handle email, nb::handle api_key) {
        const std::string_view address = str_argument(email, "email");
        const SecretArgument key(api_key, "api_key");
        return new Py(CoreCredentials::api_key_with_email(address, key.view())
                          .with_origin(in_code("Credentials.from_api_key_with_email", true)));
      },
      nb::arg("email").none(), nb::arg("api_key").none(),
      nb::sig("def from_api_key_with_email(email: str, api_key: str) -> Credentials"), kFromApiKeyWithEmailDoc);
  cls.def_static("from_env", [] { return wrap(CoreCredentials::from_env()); },
                 nb::sig("def from_env() -> Credentials"), kFromEnvDoc);
  cls.def_static(
      "from_file", [](nb::handle path) { return wrap(CoreCredentials::from_file(path_argument(path, "path"))); },
      nb::arg("path").none(), nb::sig("def from_file(path: str) -> Credentials"), kFromFileDoc);
  cls.def_static(
      "from_env_or_file",
      [](nb::handle path) { return wrap(CoreCredentials::from_env_or_file(path_argument(path, "path"))); },
      nb::arg("path").none(), nb::sig("def from_env_or_file(path: str) -> Credentials"), kFromEnvOrFileDoc);
  cls.def_static(
      "from_dotenv", [](nb::handle path) { return wrap(CoreCredentials::from_dotenv(path_argument(path, "path"))); },
      nb::arg("path").none(), nb::sig("def from_dotenv(path: str) -> Credentials"), kCredentialsFromDotenvDoc);
  cls.def("__repr__", [](const Py& self) { return nb::str(shown(self.creds)); });
  // A digest of the credentials, never the secret: vantrel.dask's workers
  // tell by it whether a client they keep was made of the same ones.
  cls.def(
      "_identity", [](const Py& self) { return vantrel::auth::creds::account_identity(self.creds); },
      nb::sig("def _identity(self) -> str"));
  add(m, "Credentials", cls);
}

}  // namespace detail

}  // namespace vantrel_py
