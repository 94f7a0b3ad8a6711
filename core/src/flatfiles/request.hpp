#pragma once
// What may be asked of the flat-file service, checked before any I/O, and
// how the download driver classifies a failed attempt.

#include <array>
#include <string_view>

#include "error.hpp"
#include "flatfiles/served_datasets_generated.hpp"
#include "flatfiles/types.hpp"

namespace vantrel::flatfiles::request {

// The pairs the service serves (SERVED_DATASETS, generated from the one
// table of served datasets that the Python shortcuts come from too). Every
// other pair is refused before a connection is made.
constexpr bool is_served(types::SecType sec, types::ReqType req) noexcept {
  for (const ServedDataset& d : SERVED_DATASETS) {
    if (d.sec == sec && d.req == req) return true;
  }
  return false;
}

// A refused pair: InvalidValue on "flatfiles.dataset",
// "flat-file service does not serve {sec} {req}" in lower case.
std::expected<void, error::Error> validate_dataset(types::SecType sec, types::ReqType req);

// Eight ASCII digits forming a valid YYYYMMDD date of 1900..2100; otherwise
// InvalidValue on "flatfiles.date".
std::expected<void, error::Error> validate_date(std::string_view date);

// Does this failure end the walk over the service's hosts? (Every Auth
// error, a refused request, and the disconnect reasons that no other host
// would answer differently.)
bool is_terminal_login_error(const error::Error& e) noexcept;

// May the whole attempt be retried after the backoff?
bool error_is_transient(const error::Error& e) noexcept;

}  // namespace vantrel::flatfiles::request
