#include "module.hpp"
#include "streaming_session.hpp"

namespace vantrel_py {

void register_streaming_session_class(nb::module_) {}
nb::object new_streaming_session(bool, nb::object, nb::object) {
  throw nb::builtin_exception(nb::exception_type::runtime_error, "StreamingSession is not available yet");
}

}  // namespace vantrel_py
