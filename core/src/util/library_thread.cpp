#include "util/library_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace vantrel::util::library_thread {

namespace {

thread_local bool t_library = false;

}  // namespace

void begin(std::string_view name) noexcept {
  t_library = true;
  std::array<char, 16> kernel_name{};
  const std::size_t n = std::min(name.size(), kernel_name.size() - 1);
  std::copy_n(name.data(), n, kernel_name.data());
  pthread_setname_np(pthread_self(), kernel_name.data());
}

bool is_current() noexcept { return t_library; }

}  // namespace vantrel::util::library_thread
