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

namespace vantrel::grpc::channel {

namespace {

ChannelError closed(std::string message) { return ChannelError{ChannelError::ConnectionClosed{std::move(message)}}; }

}  // namespace

ChannelError classify_h2_error(const H2Error& error) {
  const std::string& text = error.text;
  if (error.kind == H2Error::Kind::GoAway || error.kind == H2Error::Kind::Io) return closed(text);
  if (text.find("inactive stream") != std::string::npos) return closed(text);
  if ((error.kind == H2Error::Kind::StreamReset || error.kind == H2Error::Kind::Code) &&
      error.code == kH2RefusedStream) {
    return ChannelError{ChannelError::H2StreamRefused{text}};
  }
  return ChannelError{ChannelError::H2Stream{text}};
}

ChannelError classify_status(const ClientStatus& status, std::optional<std::uint64_t> deadline_ms) {
  if (!status.cause) return ChannelError{ChannelError::Rpc{status::Status::from_client_status(status)}};
  for (const ClientError* e = status.cause.get(); e != nullptr; e = e->cause.get()) {
    if (e->get_if<RequestTimeoutError>()) return ChannelError{ChannelError::Deadline{deadline_ms.value_or(0)}};
    if (const auto* c = e->get_if<ConnectFailureError>()) return closed(c->text);
    if (const auto* h = e->get_if<H2Error>()) return classify_h2_error(*h);
    if (const auto* io = e->get_if<error::IoError>()) return closed(io->message);
  }
  return closed(status.to_string());
}

ChannelError classify_poll_panic_text(std::optional<std::string> text) {
  status::Status s;
  s.code = 13;
  s.message = fmt::format("server sent an undecodable status trailer: {}",
                          text ? *text : std::string("non-string panic payload"));
  return ChannelError{ChannelError::Rpc{std::move(s)}};
}

ChannelError classify_poll_panic(std::exception_ptr payload) {
  std::optional<std::string> text;
  try {
    if (payload) std::rethrow_exception(payload);
  } catch (const char* s) {
    if (s != nullptr) text.emplace(s);
  } catch (const std::string& s) {
    text.emplace(s);
  } catch (const std::exception& e) {
    text.emplace(e.what());
  } catch (...) {
  }
  return classify_poll_panic_text(std::move(text));
}

ChannelError classify_connect_error(std::string_view host, std::uint16_t port, const ClientError& error) {
  for (const ClientError* e = error.cause.get(); e != nullptr; e = e->cause.get()) {
    if (const auto* c = e->get_if<ConnectorError>()) {
      struct V {
        std::string_view host;
        std::uint16_t port;
        ChannelError operator()(const ConnectorError::Tcp& t) const {
          return ChannelError{
              ChannelError::Tcp{std::string(host), port, error::IoError{t.source.kind, t.source.message}}};
        }
        ChannelError operator()(const ConnectorError::Tls& t) const {
          return ChannelError{ChannelError::Tls{std::string(host), error::IoError{t.source.kind, t.source.message}}};
        }
        ChannelError operator()(const ConnectorError::InvalidServerName& n) const {
          return ChannelError{ChannelError::InvalidServerName{n.host}};
        }
      };
      return std::visit(V{host, port}, c->value);
    }
    if (const auto* h = e->get_if<H2Error>()) return classify_h2_error(*h);
    if (const auto* io = e->get_if<error::IoError>()) {
      if (io->kind == error::IoErrorKind::TimedOut) {
        return closed(fmt::format("connect to {}:{} timed out: {}", host, port, io->message));
      }
      return ChannelError{ChannelError::Tcp{std::string(host), port, error::IoError{io->kind, io->message}}};
    }
  }
  return ChannelError{ChannelError::H2Handshake{error.to_string()}};
}

ChannelError classify_dispatch_error(const ClientError& error) {
  for (const ClientError* e = error.cause.get(); e != nullptr; e = e->cause.get()) {
    if (const auto* h = e->get_if<H2Error>()) return classify_h2_error(*h);
  }
  return closed(error.to_string());
}

}  // namespace vantrel::grpc::channel
