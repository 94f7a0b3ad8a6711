#pragma once
// The delivery-handler depth: how many Python chunk handlers this thread is
// running, so that a synchronous market-data call made from inside one is
// refused instead of waiting for the delivery it runs in.

#include <cstdint>
#include <string_view>

namespace vantrel_py {

// This thread's count of Python chunk handlers being run (0 outside them,
// and in a process forked from inside one).
std::uint32_t& delivery_handler_depth() noexcept;
// Raises OrvalisError with the refusal text when this thread is inside a
// chunk handler; needs the lock.
void refuse_inside_delivery_handler();

// Raises the depth around one handler call, lowering it on every way out.
class DeliveryDepthScope {
 public:
  DeliveryDepthScope() noexcept { ++delivery_handler_depth(); }
  ~DeliveryDepthScope() {
    auto& d = delivery_handler_depth();
    if (d != 0) --d;
  }
  DeliveryDepthScope(const DeliveryDepthScope&) = delete;
  DeliveryDepthScope& operator=(const DeliveryDepthScope&) = delete;
};

inline constexpr std::string_view kDeliveryHandlerRefusal =
    "a synchronous market-data call was made from inside a Python streaming delivery handler, which would "
    "deadlock; issue the request from a background thread instead (a second client on the delivery thread is "
    "rejected the same way)";

}  // namespace vantrel_py
