#pragma once
// Where a setting's value came from, for the errors that ask a user to fix
// it. A value read from a setting names the setting and where it was read
// (the process environment, a .env file, a credentials file); a value
// passed in code names the argument or property it was passed as. A value
// left at the build's default has no origin.
//
//   the API key came from ORVALIS_API_KEY, read from the environment
//   the host came from ORVALIS_STREAMING_HOST, read from /srv/job/.env
//   the login URL came from Config.pellam_url, set in code
//
// An origin holds names and paths only, never the value: the origin of a
// secret is as printable as any other. Plain data; copies are independent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::config {

struct Origin {
  enum class Where : std::uint8_t { environment, dotenv, file, code };
  Where where = Where::code;
  // The setting (ORVALIS_API_KEY) or the argument (Config.pellam_url, the
  // api_key argument of Client); empty for a credentials file.
  std::string name;
  // The file it was read from (dotenv, file).
  std::string path;

  static Origin environment(std::string_view variable) { return {Where::environment, std::string(variable), {}}; }
  static Origin dotenv(std::string_view variable, std::string_view file) {
    return {Where::dotenv, std::string(variable), std::string(file)};
  }
  static Origin credentials_file(std::string_view file) { return {Where::file, {}, std::string(file)}; }
  static Origin code(std::string_view argument) { return {Where::code, std::string(argument), {}}; }

  // "ORVALIS_API_KEY, read from the environment", "ORVALIS_API_KEY, read
  // from /srv/job/.env", "the credentials file /home/me/creds.txt",
  // "Config.pellam_url, set in code".
  std::string describe() const;
};

// "environment", "dotenv", "file", "code": the words of a copy of an origin
// kept as plain text; nullopt for any other text.
std::string_view to_string(Origin::Where where) noexcept;
std::optional<Origin::Where> parse_where(std::string_view text) noexcept;

// "the {what} came from {origin.describe()}": the clause an error adds to
// say which setting to fix.
std::string came_from(std::string_view what, const Origin& origin);

// A failure's text with that clause after it, in parentheses ("...: could
// not resolve to any address (the host came from ...)"), or as it is when
// the value has no origin.
std::string naming_origin(std::string message, std::string_view what, const std::optional<Origin>& origin);

}  // namespace vantrel::config
