#include "util/tls_gate.hpp"

#include <atomic>
#include <thread>

namespace vantrel::util::tls_gate {

namespace {

// Never destroyed: threads use them while exit() runs the destructors.
// Both sides store one variable and then load the other, sequentially
// consistent, so a token taken as the gate closes is either counted by the
// closer or sees the gate closed.
std::atomic<int>& held() noexcept {
  static auto* count = new std::atomic<int>(0);
  return *count;
}
std::atomic<bool>& shut() noexcept {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}
std::atomic<std::thread::id>& closer() noexcept {
  static auto* id = new std::atomic<std::thread::id>();
  return *id;
}

// Only the exit closes the gate, so the thread may sleep for good: the
// process ends around it.
void park_unless_closer() noexcept {
  if (!shut().load(std::memory_order_seq_cst)) return;
  if (closer().load(std::memory_order_acquire) == std::this_thread::get_id()) return;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

Token::Token() noexcept {
  held().fetch_add(1, std::memory_order_seq_cst);
  if (shut().load(std::memory_order_seq_cst)) {
    // Not counted while parked: the exit does not wait for this thread.
    held().fetch_sub(1, std::memory_order_seq_cst);
    park_unless_closer();
    held().fetch_add(1, std::memory_order_seq_cst);
  }
}

Token::~Token() {
  held().fetch_sub(1, std::memory_order_seq_cst);
  park_unless_closer();
}

bool closed() noexcept { return shut().load(std::memory_order_acquire); }

bool close_and_wait(std::chrono::milliseconds bound) noexcept {
  closer().store(std::this_thread::get_id(), std::memory_order_release);
  shut().store(true, std::memory_order_seq_cst);
  const auto end = std::chrono::steady_clock::now() + bound;
  while (held().load(std::memory_order_seq_cst) > 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vantrel::util::tls_gate
