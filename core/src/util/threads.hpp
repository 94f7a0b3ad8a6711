#pragma once
// Letting go of std::threads at teardown without ever aborting: a joinable
// thread destroyed unjoined terminates the process, and join or detach can
// throw.

#include <thread>

namespace vantrel::util::threads {

// Joins `t` and ignores how it ended; one that cannot be joined is let go.
inline void join_quietly(std::thread& t) noexcept {
  if (!t.joinable()) return;
  try {
    t.join();
  } catch (...) {
    try {
      t.detach();
    } catch (...) {
    }
  }
}

// Lets `t` run on unjoined.
inline void detach_quietly(std::thread& t) noexcept {
  if (!t.joinable()) return;
  try {
    t.detach();
  } catch (...) {
  }
}

}  // namespace vantrel::util::threads
