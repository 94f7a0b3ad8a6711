#include "flatfiles/request.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>

#include "util/quote.hpp"
#include "zelko/time.hpp"

namespace vantrel::flatfiles::request {

namespace {

// Disconnect reasons (RemoveReason ordinals) after which another host would
// refuse the login the same way: bad or unusable credentials, an account
// state, and too many requests.
constexpr bool ordinal_ends_walk(std::uint16_t ord) noexcept {
  switch (ord) {
    case 0:   // InvalidCredentials
    case 1:   // InvalidLoginValues
    case 2:   // InvalidLoginSize
    case 3:   // GeneralValidationError
    case 6:   // AccountAlreadyConnected
    case 9:   // FreeAccount
    case 12:  // TooManyRequests
    case 13:  // NoStartDate
    case 17:  // ServerUserDoesNotExist
    case 18:  // InvalidCredentialsNullUser
      return true;
    default:
      return false;
  }
}

// Retrying never helps the account faults; it does help a busy service
// (TooManyRequests, after the backoff) and every reason we cannot name.
constexpr bool ordinal_is_transient(std::uint16_t ord) noexcept { return ord == 12 || !ordinal_ends_walk(ord); }

// Another attempt meets this machine's files as they are (a full disk, a
// name the file system refuses, a folder gone): only the network's faults
// are worth one. A refused permission is never cured by waiting either.
bool io_is_permanent(const error::IoError& io) noexcept {
  if (io.on_local_file() || io.kind == error::IoErrorKind::PermissionDenied) return true;
  switch (io.os_error) {
    case EROFS:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case ENAMETOOLONG:
    case ENOTDIR:
    case EISDIR:
      return true;  // said only of files, whatever names them
    default:
      return false;
  }
}

}  // namespace

std::expected<void, error::Error> validate_dataset(types::SecType sec, types::ReqType req) {
  if (is_served(sec, req)) return {};
  return std::unexpected(error::Error::config_invalid(
      "flatfiles.dataset",
      fmt::format("flat-file service does not serve {} {}", types::lower_name(sec), types::lower_name(req))));
}

std::expected<void, error::Error> validate_date(std::string_view date) {
  bool digits = date.size() == 8;
  std::int32_t value = 0;
  for (const char c : date) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    if (digits) value = value * 10 + (c - '0');  // at most 8 digits: no overflow
  }
  if (!digits) {
    return std::unexpected(error::Error::config_invalid(
        "flatfiles.date", fmt::format("date {} must be YYYYMMDD digits", util::quoted(date))));
  }
  if (!zelko::time::is_valid_yyyymmdd(value)) {
    return std::unexpected(error::Error::config_invalid(
        "flatfiles.date", fmt::format("date {} is not a valid Gregorian date", util::quoted(date))));
  }
  return {};
}

bool is_terminal_login_error(const error::Error& e) noexcept {
  if (e.is<error::Error::Auth>()) return true;
  const auto* ff = e.get_if<error::Error::FlatFilesUnavailable>();
  if (ff == nullptr) return false;
  using R = types::FlatFilesUnavailableReason;
  if (const auto* auth = std::get_if<R::AuthRejected>(&ff->reason.value)) return ordinal_ends_walk(auth->reason_code);
  return std::holds_alternative<R::RequestRejected>(ff->reason.value);
}

bool error_is_transient(const error::Error& e) noexcept {
  if (const auto* io = e.get_if<error::Error::Io>()) return !io_is_permanent(io->error);
  const auto* ff = e.get_if<error::Error::FlatFilesUnavailable>();
  if (ff == nullptr) return false;
  using R = types::FlatFilesUnavailableReason;
  if (const auto* auth = std::get_if<R::AuthRejected>(&ff->reason.value)) return ordinal_is_transient(auth->reason_code);
  return std::holds_alternative<R::StreamTruncated>(ff->reason.value);
}

}  // namespace vantrel::flatfiles::request
