#pragma once
// A request to end a blocking wait, looked at between the wait's slices.
//
// Usually a flag that another thread sets (a client's shutdown). A wait on a
// thread that has to notice the request itself (a Python call, whose signal
// handlers only that thread can run) also gives a check: each look runs it
// on the waiting thread first, and it may set the flag. Neither is owned:
// both outlive every wait they are given to.

#include <atomic>
#include <functional>

namespace vantrel::util {

class AbortFlag {
 public:
  // None: never raised.
  AbortFlag() noexcept = default;
  // Implicit, as the flag is what most waits are given; a null pointer is
  // none.
  AbortFlag(const std::atomic<bool>& flag) noexcept : flag_(&flag) {}  // NOLINT(google-explicit-constructor)
  AbortFlag(const std::atomic<bool>* flag) noexcept : flag_(flag) {}   // NOLINT(google-explicit-constructor)
  // The flag and the check that may set it.
  AbortFlag(const std::atomic<bool>& flag, const std::function<void()>& check) noexcept
      : flag_(&flag), check_(&check) {}

  // Whether there is a flag to look at.
  bool given() const noexcept { return flag_ != nullptr; }

  // Whether the wait must end. The check runs until the flag is set; a
  // check that throws ends the wait too.
  bool raised() const noexcept {
    if (flag_ == nullptr) return false;
    if (check_ != nullptr && !flag_->load(std::memory_order_acquire)) {
      try {
        (*check_)();
      } catch (...) {
        return true;
      }
    }
    return flag_->load(std::memory_order_acquire);
  }

 private:
  const std::atomic<bool>* flag_ = nullptr;
  const std::function<void()>* check_ = nullptr;
};

}  // namespace vantrel::util
