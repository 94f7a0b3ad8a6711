// TEMPORARY during development: each owner deletes its line here once its
// step exists. This file must be gone before the work lands.
#include "logging_bridge.hpp"
#include "module.hpp"
#include "testing.hpp"

namespace vantrel_py {
namespace logging_bridge { bool install_logging_bridge() noexcept { return false; } }  // H5
void register_config_classes(nb::module_) {}  // H2
void register_client_classes(nb::module_) {}  // me
void register_async_client_classes(nb::module_) {}  // me
void register_fluent_api(nb::module_) {}  // H4
void register_tick_classes(nb::module_) {}  // H3
void register_generated_market_data_builders(nb::module_) {}  // me
void register_string_enums(nb::module_) {}  // H1
void register_generated_util_submodule(nb::module_) {}  // H1
namespace errors { void register_exceptions(nb::module_) {} }  // H1
void add_blocked_strave_methods(nb::module_) {}  // me
namespace testing {
void add_error_functions(nb::module_) {}  // H1
void add_logging_functions(nb::module_) {}  // H5
void add_bridge_functions(nb::module_) {}  // H5
void add_tick_functions(nb::module_) {}  // H3
void add_fluent_functions(nb::module_) {}  // H4
void add_client_functions(nb::module_) {}  // me
}  // namespace testing
}  // namespace vantrel_py
