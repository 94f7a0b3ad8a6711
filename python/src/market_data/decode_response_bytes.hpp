#pragma once
// decode_response_bytes: recorded response chunks of an endpoint, decoded
// offline into the typed list the live call returns. The endpoint table
// (python/decode_endpoints_generated.hpp) is generated from the endpoint
// rows; this header gives it the types it is made of.

#include <nanobind/nanobind.h>

#include <string_view>

#include "proto/response.hpp"
#include "zelko/types/tick.hpp"

namespace vantrel_py::recorded {

namespace nb = nanobind;
namespace tk = vantrel::zelko::types::tick;

// The typed list of record type T from the merged table of a response: the
// rows as the record's parser reads them, with the presence and symbols a
// live response gets. Needs the interpreter lock; raises RuntimeError with
// the parser's text, MemoryError when memory runs out. The table is freed
// before the list object is made.
template <class T>
nb::object decode_merged(vantrel::proto::DataTable&& merged);

struct EndpointDecoder {
  std::string_view endpoint;
  nb::object (*decode)(vantrel::proto::DataTable&&);
};

// Adds the module function `decode_response_bytes` (through add(), so it
// joins __all__).
void add_decode_response_bytes(nb::module_ m);

}  // namespace vantrel_py::recorded
