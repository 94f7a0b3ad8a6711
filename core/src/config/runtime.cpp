#include "config/runtime.hpp"

#include <exception>
#include <system_error>

#include "runtime/runtime.hpp"

namespace vantrel::config::runtime {

std::optional<std::size_t> RuntimeConfig::worker_count() const noexcept {
  if (!worker_threads) return std::nullopt;
  return *worker_threads == 0 ? std::size_t{1} : *worker_threads;
}

std::expected<vantrel::runtime::Runtime*, error::Error> RuntimeConfig::build_runtime() const {
  try {
    return &vantrel::runtime::Runtime::instance(worker_count());
  } catch (const std::system_error& e) {
    if (e.code().category() == std::system_category() || e.code().category() == std::generic_category()) {
      return std::unexpected(error::Error(error::Error::Io{error::IoError::from_errno(e.code().value())}));
    }
    return std::unexpected(error::Error(error::Error::Io{error::IoError::other(e.what())}));
  } catch (const std::exception& e) {
    return std::unexpected(error::Error(error::Error::Io{error::IoError::other(e.what())}));
  }
}

}  // namespace vantrel::config::runtime
