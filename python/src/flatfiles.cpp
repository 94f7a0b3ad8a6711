#include "client.hpp"
#include "module.hpp"
#include "testing.hpp"

namespace vantrel_py {

void register_flatfile_classes(nb::module_) {}
void bind_client_flatfile_methods(nb::class_<Client>&) {}

namespace testing {
void add_flatfile_functions(nb::module_) {}
}  // namespace testing

}  // namespace vantrel_py
