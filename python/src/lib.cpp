#include <nanobind/nanobind.h>

#include "module.hpp"

namespace nb = nanobind;

NB_MODULE(vantrel, m) {
  m.attr("__version__") = "0.5.0";
  vantrel::python::add_split_date_range(m);
}
