#pragma once
// The areas' contributions to vantrel._testing.

#include <nanobind/nanobind.h>

namespace vantrel_py::testing {

namespace nb = nanobind;

void add_error_functions(nb::module_ t);    // raise any core error through to_py_err
void add_logging_functions(nb::module_ t);  // emit a log event
void add_bridge_functions(nb::module_ t);   // fail the next conversion task, worker count
void add_tick_functions(nb::module_ t);     // build a StringList
void add_fluent_functions(nb::module_ t);   // coerce a subscription list
void add_client_functions(nb::module_ t);   // extra trust roots
void add_event_functions(nb::module_ t);    // core streaming events through the conversion
void add_delivery_functions(nb::module_ t);  // a dispatcher's delivery in process (streaming/event_run.cpp)
void add_flatfile_functions(nb::module_ t);  // flat-file endpoints and pin (flatfiles/flatfiles.cpp)
void add_streaming_client_functions(nb::module_ t);  // hold a StreamingClient's callback slot
void add_scratch_functions(nb::module_ t);  // a live scratch file (flatfiles/scratch_submodule.cpp)

}  // namespace vantrel_py::testing
