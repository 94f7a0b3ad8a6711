#include "grpc/client_error.hpp"

#include <fmt/format.h>

#include "util/quote.hpp"

namespace vantrel::grpc::channel {

std::string ConnectorError::to_string() const {
  struct V {
    std::string operator()(const Tcp& e) const { return fmt::format("tcp connect: {}", e.source.to_string()); }
    std::string operator()(const Tls& e) const { return fmt::format("tls handshake: {}", e.source.to_string()); }
    std::string operator()(const InvalidServerName& e) const {
      return fmt::format("invalid server name {}", util::quoted(e.host));
    }
  };
  return std::visit(V{}, value);
}

std::string ConnectorError::debug() const {
  struct V {
    std::string operator()(const Tcp& e) const { return fmt::format("Tcp {{ source: {} }}", e.source.debug()); }
    std::string operator()(const Tls& e) const { return fmt::format("Tls {{ source: {} }}", e.source.debug()); }
    std::string operator()(const InvalidServerName& e) const {
      return fmt::format("InvalidServerName {{ host: {} }}", util::quoted(e.host));
    }
  };
  return std::visit(V{}, value);
}

std::string ClientError::to_string() const {
  struct V {
    std::string operator()(const RequestTimeoutError& e) const { return e.text; }
    std::string operator()(const ConnectFailureError& e) const { return e.text; }
    std::string operator()(const H2Error& e) const { return e.text; }
    std::string operator()(const error::IoError& e) const { return e.message; }
    std::string operator()(const ConnectorError& e) const { return e.to_string(); }
    std::string operator()(const WrapperError& e) const { return e.text; }
  };
  return std::visit(V{}, value);
}

std::string ClientStatus::to_string() const {
  std::string out = fmt::format("status: {}, message: {}", code, util::quoted(message));
  if (cause) {
    out += ", cause: ";
    bool first = true;
    for (const ClientError* e = cause.get(); e != nullptr; e = e->cause.get()) {
      if (!first) out += ": ";
      out += e->to_string();
      first = false;
    }
  }
  return out;
}

}  // namespace vantrel::grpc::channel
