#include "util/join_off_thread.hpp"

#include <exception>

#include "util/library_thread.hpp"

namespace vantrel::util::threads::detail {

std::expected<void, std::string> start_joiner(std::string_view name, std::function<void()> body,
                                              const StartThread& start) noexcept {
  try {
    std::function<void()> named = [name = std::string(name), body = std::move(body)]() noexcept {
      library_thread::begin(name);
      try {
        body();
      } catch (...) {
      }
    };
    std::expected<std::thread, std::string> started =
        start ? start(name, std::move(named)) : std::expected<std::thread, std::string>(std::thread(std::move(named)));
    if (!started) return std::unexpected(std::move(started.error()));
    detach_quietly(*started);
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure"));
  }
}

}  // namespace vantrel::util::threads::detail
