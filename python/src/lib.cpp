#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(vantrel, m) {
  m.attr("__version__") = "0.5.0";
}
