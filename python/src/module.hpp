#pragma once
// The steps of the module body, each adding its part of the Python surface,
// and the one way they add a name to the module.

#include <nanobind/nanobind.h>

#include <string>

namespace vantrel_py {

namespace nb = nanobind;

// Sets the attribute, then appends `name` to the module's __all__ (creating
// the list on first use) unless it starts with an underscore or is a name of
// Python's builtins, which a star import would shadow. Every addition
// of the module body goes through it, so __all__ lists each public name once,
// in the order of the steps.
void add(nb::module_ m, const char* name, nb::handle value);

// Classes are process-wide: a later import of the module (another module
// object) adds the class made by the first one under its name again and
// returns true; false when the class does not exist yet.
template <class T>
bool add_existing(nb::module_ m, const char* name) {
  nb::handle made = nb::type<T>();
  if (!made.is_valid()) return false;
  add(m, name, made);
  return true;
}

// Steps of the module body, in the order lib.cpp runs them. Each raises
// (nb::python_error or a nanobind exception) to fail the import.
void register_config_classes(nb::module_ m);      // Credentials, Config
void register_client_classes(nb::module_ m);      // Client, MarketDataView
void register_async_client_classes(nb::module_ m);  // AsyncClient, MarketDataClient
// Called from the two steps above, at their places in the order:
void register_stream_view_class(nb::module_ m);          // StreamView (streaming/stream_view.cpp)
void register_record_batch_stream_class(nb::module_ m);  // RecordBatchStream (streaming/record_batch_stream.cpp)
void register_streaming_client_class(nb::module_ m);     // StreamingClient (streaming/streaming_client.cpp)
void register_streaming_session_class(nb::module_ m);    // StreamingSession (streaming/streaming_session.cpp)
void register_fluent_api(nb::module_ m);
void register_flatfile_classes(nb::module_ m);  // FlatFilesNamespace, FlatFileRowList (flatfiles/flatfiles.cpp)
void register_tick_classes(nb::module_ m);
void register_generated_market_data_builders(nb::module_ m);
void register_string_enums(nb::module_ m);
void register_generated_util_submodule(nb::module_ m);
namespace errors {
void register_exceptions(nb::module_ m);
}
void add_decode_and_split_functions(nb::module_ m);  // split_date_range
void add_blocked_strave_methods(nb::module_ m);
void add_bench_flood_functions(nb::module_ m);  // __bench_flood_events* (testing/bench_flood.cpp)
// After every class: the classes' __signature__ (types/constructor_signature.cpp).
void expose_constructor_signatures(nb::module_ m);
// vantrel._testing: not part of __all__ nor of the stubs.
void register_testing_submodule(nb::module_ m);
// vantrel._endpoints (market_data/endpoints.cpp): neither.
void register_endpoints_submodule(nb::module_ m);
// vantrel._scratch (flatfiles/scratch_submodule.cpp): neither.
void register_scratch_submodule(nb::module_ m);

// Inside a catch block: the exception in flight becomes the pending Python
// error (a C++ failure as RuntimeError naming it, bad_alloc as MemoryError).
void set_error_from_current_exception() noexcept;
// The same, then handed to sys.unraisablehook: for failures on a thread or
// in a callback with no Python caller to raise them to.
void write_unraisable_current_exception() noexcept;

// A copy of `text` that lives as long as the process: signatures and names
// the bound functions point at.
const char* kept(std::string text);

// The exits of the context managers (the clients, the batch reader): they
// never swallow the exception of the body, so a type checker takes a `with`
// block that returns for the end of the function.
inline constexpr const char* kExitSignature =
    "def __exit__(self, _exc_type: type[BaseException] | None = None, _exc_value: BaseException | None = None, "
    "_traceback: types.TracebackType | None = None) -> typing.Literal[False]";
inline constexpr const char* kAsyncExitSignature =
    "def __aexit__(self, _exc_type: type[BaseException] | None = None, _exc_value: BaseException | None = None, "
    "_traceback: types.TracebackType | None = None) -> typing.Awaitable[typing.Literal[False]]";

}  // namespace vantrel_py
