// vantrel._testing: hooks the test suites and the demo need, kept out of
// __all__ and the stubs. Each area adds its own functions.

#include "module.hpp"
#include "testing/testing.hpp"

namespace vantrel_py {

void register_testing_submodule(nb::module_ m) {
  nb::module_ t = m.def_submodule("_testing", "Test hooks; not part of the public API.");
  nb::module_::import_("sys").attr("modules")["vantrel._testing"] = t;
  testing::add_error_functions(t);
  testing::add_logging_functions(t);
  testing::add_bridge_functions(t);
  testing::add_tick_functions(t);
  testing::add_fluent_functions(t);
  testing::add_client_functions(t);
  testing::add_event_functions(t);
  testing::add_delivery_functions(t);
  testing::add_flatfile_functions(t);
  testing::add_streaming_client_functions(t);
  testing::add_scratch_functions(t);
}

}  // namespace vantrel_py
