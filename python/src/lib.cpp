// The extension module `vantrel`: the module body adds every class,
// submodule, exception and function of the Python surface in one fixed order.
// Import opens no connection, starts no thread and builds no runtime; the
// first call that needs one creates it.

#include <nanobind/nanobind.h>

#include <dlfcn.h>

#include <exception>
#include <filesystem>
#include <new>

#include "module.hpp"
#include "runtime/call_stop.hpp"
#include "runtime/interpreter.hpp"
#include "runtime/logging_bridge.hpp"
#include "types/events.hpp"
#include "util/crypto_provider.hpp"
#include "util/tls_gate.hpp"
#include "version.hpp"

namespace vantrel_py {

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "vantrel: unknown internal error");
  }
}

void write_unraisable_current_exception() noexcept {
  set_error_from_current_exception();
  PyErr_WriteUnraisable(nullptr);
}

void add(nb::module_ m, const char* name, nb::handle value) {
  m.attr(name) = value;
  // `__all__` is the public surface, what `from vantrel import *` takes and
  // the stubs declare: a name with a leading underscore (a help attribute, a
  // hook of the tests and benches) is reachable as an attribute, no more.
  // So is a name of Python's own (the alias TimeoutError): a star import
  // must not rebind what `except TimeoutError:` means in the importer.
  if (name[0] == '_') return;
  if (nb::hasattr(nb::module_::import_("builtins"), name)) return;
  nb::list all;
  if (nb::hasattr(m, "__all__")) {
    all = nb::borrow<nb::list>(m.attr("__all__"));
  } else {
    m.attr("__all__") = all;
  }
  all.append(nb::str(name));
}

namespace {

// The package's pure-Python modules (vantrel.dask, ...) live in one folder
// with its type stubs, which is the package's search path: it makes
// `import vantrel.dask` and `python -m vantrel` find them, while
// `import vantrel` imports none of them. Installed, this module is that
// folder's __init__ (site-packages/vantrel/__init__.abi3.so), a package to
// the import system; in the build tree it is vantrel.abi3.so beside a link
// named `vantrel` to the sources. The folder never holds an __init__.py,
// which would stand for the package beside this module.
void set_package_path(nb::module_ m) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&set_package_path), &info) == 0 || info.dli_fname == nullptr) return;
  const std::filesystem::path here(info.dli_fname);
  const bool package_init = here.filename().string().starts_with("__init__.");
  const std::filesystem::path folder = package_init ? here.parent_path() : here.parent_path() / "vantrel";
  nb::list path;
  path.append(nb::str(folder.string().c_str()));
  m.attr("__path__") = path;
}

void module_body(nb::module_ m) {
  // Neither installation may fail the import: a provider or a log subscriber
  // the host process installed first simply stays in place.
  {
    const vantrel::util::tls_gate::Token token;
    (void)vantrel::util::install_crypto_provider();
  }
  // After OpenSSL's initialisation, so that this exit handler runs before
  // the one OpenSSL registered if another part of the program (Python's
  // `ssl`) initialised it first; and after the interpreter's end, so that
  // code running after the module's own exit hook can still use TLS.
  vantrel::util::tls_gate::close_at_exit();
  (void)logging_bridge::install_logging_bridge();
  park_unwinds_at_dispatch();
  watch_forks_on_library_threads();
  report_leaks_at_exit(false);

  register_config_classes(m);
  register_client_classes(m);
  register_async_client_classes(m);
  register_fluent_api(m);
  register_flatfile_classes(m);
  register_strave_event_classes(m);
  register_tick_classes(m);
  register_generated_market_data_builders(m);
  register_string_enums(m);
  register_generated_util_submodule(m);
  errors::register_exceptions(m);
  register_call_stop_class(m);
  add_decode_and_split_functions(m);
  add_blocked_strave_methods(m);
  add_bench_flood_functions(m);
  expose_constructor_signatures(m);
  register_testing_submodule(m);
  register_endpoints_submodule(m);
  register_scratch_submodule(m);
  set_package_path(m);
}

}  // namespace

}  // namespace vantrel_py

NB_MODULE(vantrel, m) {
  m.doc() =
      "Native client SDK of the Orvalis market-data service. Parsing, gRPC, "
      "streaming and decoding all run in native code; Python is only the interface.";
  m.attr("__version__") = VANTREL_VERSION;
  vantrel_py::module_body(m);
}
