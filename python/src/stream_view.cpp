#include "client.hpp"
#include "module.hpp"

namespace vantrel_py {

void register_stream_view_class(nb::module_) {}
void bind_client_streaming_methods(nb::class_<Client>&) {}

}  // namespace vantrel_py
