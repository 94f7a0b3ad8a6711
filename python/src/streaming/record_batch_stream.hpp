#pragma once
// RecordBatchStream: the pull-based Arrow reader that `StreamView.batches`
// opens over a unified client's streaming session.

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/client.hpp"

namespace vantrel_py {

namespace nb = nanobind;

// Starts a batch streaming session on `client` and returns a new
// RecordBatchStream; absent options take the reader's defaults. Raises the
// mapped exception on failure. Called with the interpreter lock held.
nb::object open_reader(std::shared_ptr<vantrel::client::Client> client, std::optional<std::size_t> batch_size,
                       std::optional<std::uint64_t> linger_ms, std::optional<std::string> backpressure,
                       std::optional<std::size_t> capacity);

}  // namespace vantrel_py
