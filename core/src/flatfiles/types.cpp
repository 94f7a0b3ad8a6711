#include "flatfiles/types.hpp"

#include <fmt/format.h>

#include "util/quote.hpp"

namespace vantrel::flatfiles::types {

std::string FlatFilesUnavailableReason::to_string() const {
  struct V {
    std::string operator()(const AuthRejected& r) const {
      return fmt::format("market-data auth rejected (RemoveReason ord={})", r.reason_code);
    }
    std::string operator()(const RequestRejected& r) const {
      return fmt::format("FLAT_FILE request rejected: {}", r.server_message);
    }
    std::string operator()(const StreamTruncated& r) const {
      return fmt::format("stream truncated after {} bytes", r.bytes_received);
    }
  };
  return std::visit(V{}, value);
}

std::string FlatFilesUnavailableReason::debug() const {
  struct V {
    std::string operator()(const AuthRejected& r) const {
      return fmt::format("AuthRejected {{ reason_code: {} }}", r.reason_code);
    }
    std::string operator()(const RequestRejected& r) const {
      return fmt::format("RequestRejected {{ server_message: {} }}", util::quoted(r.server_message));
    }
    std::string operator()(const StreamTruncated& r) const {
      return fmt::format("StreamTruncated {{ bytes_received: {} }}", r.bytes_received);
    }
  };
  return std::visit(V{}, value);
}

}  // namespace vantrel::flatfiles::types
