#include "error_conversions.hpp"

#include <fmt/format.h>

namespace vantrel::error {

Error from(grpc::status::Status status) {
  return Error::Grpc{grpc_status_kind_from_code(status.code), std::move(status.message), status.retry_after,
                     status.http_status};
}

Error from(grpc::channel::ChannelError channel_error) {
  using CE = grpc::channel::ChannelError;
  auto transport = [&](TransportErrorKind kind) -> Error {
    return Error::Transport{kind, channel_error.to_string()};
  };
  struct V {
    decltype(transport)& t;
    Error operator()(CE::Rpc& e) const { return from(std::move(e.status)); }
    Error operator()(CE::Deadline& e) const { return Error::Timeout{e.elapsed_ms}; }
    Error operator()(CE::Tcp&) const { return t(TransportErrorKind::Tcp); }
    Error operator()(CE::Tls&) const { return t(TransportErrorKind::Tls); }
    Error operator()(CE::InvalidServerName&) const { return t(TransportErrorKind::InvalidServerName); }
    Error operator()(CE::H2Handshake&) const { return t(TransportErrorKind::H2Handshake); }
    Error operator()(CE::H2Stream&) const { return t(TransportErrorKind::H2Stream); }
    Error operator()(CE::H2StreamRefused&) const { return t(TransportErrorKind::H2StreamRefused); }
    Error operator()(CE::InvalidPath&) const { return t(TransportErrorKind::InvalidPath); }
    Error operator()(CE::ConnectionClosed&) const { return t(TransportErrorKind::ConnectionClosed); }
  };
  return std::visit(V{transport}, channel_error.value);
}

Error from(korvi::decode::error::DecodeError decode_error) {
  std::string text = decode_error.to_string();
  DecodeErrorKind kind{DecodeErrorKind::Codec{text}};
  return Error::Decode{std::move(kind), std::move(text), make_cause(std::move(decode_error))};
}

Error from(korvi::endpoint_args::EndpointError endpoint_error) {
  using EE = korvi::endpoint_args::EndpointError;
  struct V {
    Error operator()(EE::InvalidParams& e) const { return Error::config_invalid("endpoint.params", std::move(e.message)); }
    Error operator()(EE::Core& e) const { return std::move(e.error); }
    Error operator()(EE::InvalidName& e) const { return Error::config_invalid("endpoint.name", std::move(e.message)); }
  };
  return std::visit(V{}, endpoint_error.value);
}

Error from(strave::StreamError stream_error) {
  using K = strave::StreamError::Kind;
  std::string& m = stream_error.message;
  switch (stream_error.kind) {
    case K::ConnectionRefused: return Error::Stream{StreamErrorKind::ConnectionRefused, std::move(m)};
    case K::Timeout: return Error::Stream{StreamErrorKind::Timeout, std::move(m)};
    case K::ProtocolError: return Error::Stream{StreamErrorKind::ProtocolError, std::move(m)};
    case K::Disconnected: return Error::Stream{StreamErrorKind::Disconnected, std::move(m)};
    case K::TooManyRequests: return Error::Stream{StreamErrorKind::TooManyRequests, std::move(m)};
    case K::Authentication: return Error::Auth{AuthErrorKind::InvalidCredentials, std::move(m)};
    case K::Config: {
      // The kind names the field, but the message is the text alone.
      std::string text = m;
      return Error::Config{ConfigErrorKind{ConfigErrorKind::InvalidValue{"strave", std::move(m)}}, std::move(text),
                           nullptr};
    }
    case K::DispatcherFailed:
      return Error::Stream{StreamErrorKind::Disconnected, fmt::format("dispatcher failed: {}", m)};
    case K::ReentrantDrain: return Error::Stream{StreamErrorKind::ReentrantDrain, std::move(m)};
    case K::Io: return Error::Io{IoError::other(std::move(m))};
  }
  return Error::Stream{StreamErrorKind::ProtocolError, std::move(m)};
}

strave::StreamError to_stream_error(Error error) {
  using K = strave::StreamError::Kind;
  constexpr std::string_view kDispatcherFailed = "dispatcher failed: ";
  if (auto* s = error.get_if<Error::Stream>()) {
    switch (s->kind) {
      case StreamErrorKind::ConnectionRefused: return {K::ConnectionRefused, std::move(s->message)};
      case StreamErrorKind::Timeout: return {K::Timeout, std::move(s->message)};
      case StreamErrorKind::ProtocolError: return {K::ProtocolError, std::move(s->message)};
      case StreamErrorKind::TooManyRequests: return {K::TooManyRequests, std::move(s->message)};
      case StreamErrorKind::ReentrantDrain: return {K::ReentrantDrain, std::move(s->message)};
      case StreamErrorKind::Disconnected:
        if (std::string_view(s->message).starts_with(kDispatcherFailed)) {
          return {K::DispatcherFailed, s->message.substr(kDispatcherFailed.size())};
        }
        return {K::Disconnected, std::move(s->message)};
    }
  }
  if (auto* t = error.get_if<Error::Tls>()) return {K::ConnectionRefused, std::move(t->error.message)};
  if (auto* t = error.get_if<Error::Timeout>()) {
    return {K::Timeout, fmt::format("deadline exceeded after {}ms", t->duration_ms)};
  }
  if (auto* a = error.get_if<Error::Auth>()) return {K::Authentication, std::move(a->message)};
  if (auto* c = error.get_if<Error::Config>()) return {K::Config, std::move(c->message)};
  if (auto* io = error.get_if<Error::Io>()) return {K::Io, io->error.to_string()};
  return {K::ProtocolError, error.to_string()};
}

}  // namespace vantrel::error
