// The delivery-handler depth and its refusal.

#include "runtime/delivery_depth.hpp"

#include <nanobind/nanobind.h>

#include <string>

#include "runtime/errors.hpp"

namespace vantrel_py {

namespace nb = nanobind;

std::uint32_t& delivery_handler_depth() noexcept {
  thread_local std::uint32_t depth = 0;
  return depth;
}

void refuse_inside_delivery_handler() {
  if (delivery_handler_depth() == 0) return;
  nb::handle cls = errors::orvalis_error_type();
  PyErr_SetString(cls.ptr(), std::string(kDeliveryHandlerRefusal).c_str());
  throw nb::python_error();
}

}  // namespace vantrel_py
