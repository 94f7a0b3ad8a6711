#pragma once
// The steps of the module body, each adding its part of the Python surface.

#include <nanobind/nanobind.h>

namespace vantrel::python {

void add_split_date_range(nanobind::module_& m);

}  // namespace vantrel::python
