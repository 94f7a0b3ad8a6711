#include "module.hpp"
#include "record_batch_stream.hpp"

namespace vantrel_py {

void register_record_batch_stream_class(nb::module_) {}
nb::object open_reader(std::shared_ptr<vantrel::client::Client>, std::optional<std::size_t>,
                       std::optional<std::uint64_t>, std::optional<std::string>, std::optional<std::size_t>) {
  throw nb::builtin_exception(nb::exception_type::runtime_error, "RecordBatchStream is not available yet");
}

}  // namespace vantrel_py
