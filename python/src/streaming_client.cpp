#include "module.hpp"

namespace vantrel_py {

void register_streaming_client_class(nb::module_) {}

}  // namespace vantrel_py
