// The delivery-handler depth and its refusal.

#include "runtime/delivery_depth.hpp"

#include <nanobind/nanobind.h>

#include <string>

#include "runtime/errors.hpp"
#include "util/fork.hpp"

namespace vantrel_py {

namespace nb = nanobind;

std::uint32_t& delivery_handler_depth() noexcept {
  thread_local std::uint32_t depth = 0;
  return depth;
}

namespace {

// A process forked from inside a chunk handler runs in no delivery of its
// own: its calls (a `multiprocessing` child's, say) must not be refused as
// the handler's. Inside fork(), on the forking thread, the child's only one;
// the handler's scopes then find the depth at 0 as they unwind, and leave it.
void leave_parents_delivery(void*) noexcept { delivery_handler_depth() = 0; }
[[maybe_unused]] const bool g_depth_watched = vantrel::util::fork::on_child(leave_parents_delivery, nullptr);

}  // namespace

void refuse_inside_delivery_handler() {
  if (delivery_handler_depth() == 0) return;
  nb::handle cls = errors::orvalis_error_type();
  PyErr_SetString(cls.ptr(), std::string(kDeliveryHandlerRefusal).c_str());
  throw nb::python_error();
}

}  // namespace vantrel_py
