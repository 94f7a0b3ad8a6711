#include "util/join_off_thread.hpp"

#include <pthread.h>

#include <exception>

namespace vantrel::util::threads::detail {

std::expected<void, std::string> start_joiner(std::string_view name, std::function<void()> body,
                                              const StartThread& start) noexcept {
  try {
    // The kernel keeps 15 characters of a thread's name.
    std::string kernel_name(name.substr(0, 15));
    std::function<void()> named = [kernel_name = std::move(kernel_name), body = std::move(body)]() noexcept {
      pthread_setname_np(pthread_self(), kernel_name.c_str());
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
