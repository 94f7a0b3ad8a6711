#pragma once
// What the tests of the streaming client and of the unified client's
// streaming share without needing a fake: waiting on what the session's
// threads do, a latch that holds a handler where a test wants it, and a
// call's outcome as one comparable line.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <string>
#include <thread>

#include "error.hpp"
#include "eventually.hpp"

namespace vantrel::test {

// A latch the tests open by hand.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
};

// "Kind: message" of a stream error, the text of any other error, or
// "<success>".
inline std::string outcome_text(const std::expected<void, error::Error>& r) {
  if (r) return "<success>";
  if (const auto* s = r.error().get_if<error::Error::Stream>()) {
    return std::string(error::to_string(s->kind)) + ": " + s->message;
  }
  return r.error().to_string();
}
// The same for a start's outcome, whose value (its generation) is not shown.
template <class T>
std::string outcome_text(const std::expected<T, error::Error>& r) {
  if (r) return "<success>";
  return outcome_text(std::expected<void, error::Error>(std::unexpected(r.error())));
}

}  // namespace vantrel::test
