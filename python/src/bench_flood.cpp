#include "module.hpp"

namespace vantrel_py {

void add_bench_flood_functions(nb::module_) {}

}  // namespace vantrel_py
