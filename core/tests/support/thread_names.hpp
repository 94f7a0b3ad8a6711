#pragma once
// The names of this process's threads, as the kernel keeps them: cut to 15
// characters, and read from /proc, so a thread that is exiting may still be
// listed for a moment after it was joined.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::test {

// A thread that ends while the list is read is left out.
inline std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(std::move(name));
  }
  return names;
}

inline std::size_t count_threads_named(std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& name : thread_names()) n += name.starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace vantrel::test
