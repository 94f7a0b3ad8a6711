#include "grpc/channel_error.hpp"

#include <fmt/format.h>

#include "util/quote.hpp"

namespace vantrel::grpc::channel {

std::string ChannelError::to_string() const {
  struct V {
    std::string operator()(const Tcp& e) const {
      return fmt::format("tcp connect to {}:{}: {}", e.host, e.port, e.source.to_string());
    }
    std::string operator()(const Tls& e) const {
      return fmt::format("tls handshake to {}: {}", e.host, e.source.to_string());
    }
    std::string operator()(const InvalidServerName& e) const {
      return fmt::format("invalid server name {} for TLS", util::quoted(e.host));
    }
    std::string operator()(const H2Handshake& e) const { return fmt::format("h2 handshake: {}", e.message); }
    std::string operator()(const H2Stream& e) const { return fmt::format("h2 stream: {}", e.message); }
    std::string operator()(const H2StreamRefused& e) const { return fmt::format("h2 stream refused: {}", e.message); }
    std::string operator()(const InvalidPath& e) const {
      return fmt::format("invalid method path {}: {}", util::quoted(e.path), e.message);
    }
    std::string operator()(const Rpc& e) const { return fmt::format("rpc failed: {}", e.status.to_string()); }
    std::string operator()(const Deadline& e) const { return fmt::format("rpc deadline {}ms elapsed", e.elapsed_ms); }
    std::string operator()(const ConnectionClosed& e) const {
      return fmt::format("h2 connection closed: {}", e.message);
    }
  };
  return std::visit(V{}, value);
}

}  // namespace vantrel::grpc::channel
