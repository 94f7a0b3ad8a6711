#include "flatfiles/session.hpp"

#include <openssl/ssl.h>

#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "error_host_walk.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/deadline.hpp"
#include "strave/decode.hpp"
#include "strave/pinning.hpp"
#include "strave/protocol/wire.hpp"
#include "util/net.hpp"
#include "util/net_connect.hpp"
#include "util/openssl_error.hpp"
#include "util/tls_gate.hpp"
#include "util/trust.hpp"

namespace vantrel::flatfiles::session {

namespace {

using runtime::as_tuple;
constexpr std::string_view kVersionText = R"({"terminal.version":"1.8.6-A","client":"vantrel"})";
// The close notification after a refused login is a courtesy: it never
// holds the caller up for longer than this.
constexpr std::chrono::milliseconds kCloseNotifyLimit{250};

error::Error server_error(std::string message) {
  return error::Error::Auth{error::AuthErrorKind::ServerError, std::move(message)};
}

// A lookup that gave no address is every connector's (lookup_failed); a
// connect that fails names its host.
error::Error session_connect_error(const KorviHost& host, const util::net::ConnectFailure& failure) {
  if (failure.stage != util::net::ConnectFailure::Stage::Connect) {
    return error::Error::Io{util::net::lookup_failed(failure)};
  }
  error::Error failed = framing::io_error_from(failure.code);
  auto* io = std::get_if<error::Error::Io>(&failed.variant());
  if (io == nullptr) return failed;
  return error::connect_failed(fmt::format("{}:{}", host.host, host.port), std::move(io->error));
}

// TLS 1.2 or 1.3 and the pinned verifier: one step of OpenSSL work.
std::expected<std::unique_ptr<asio::ssl::context, util::DeleteInStep>, error::Error> client_context() {
  const util::tls_gate::Token token;
  std::unique_ptr<asio::ssl::context, util::DeleteInStep> context;
  try {
    context.reset(new asio::ssl::context(asio::ssl::context::tls_client));
  } catch (const std::system_error& e) {
    return std::unexpected(error::Error::Tls{{fmt::format("cannot build the TLS configuration: {}", e.what())}});
  }
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(error::Error::Tls{{"the TLS library supports neither TLS 1.2 nor TLS 1.3"}});
  }
  auto verifier = strave::pinning::PinnedVerifier::create(util::trust::flatfile_pinning());
  if (auto applied = verifier->apply_to(ctx); !applied) return std::unexpected(std::move(applied.error()));
  return context;
}

asio::awaitable<void> send_close_notify(framing::TlsStream& stream) {
  auto shut = stream.socket->async_shutdown(as_tuple);
  auto [ec] = co_await std::move(shut);
  (void)ec;
}

}  // namespace

std::vector<std::uint8_t> build_version_payload() {
  std::vector<std::uint8_t> out;
  out.reserve(4 + kVersionText.size());
  const auto n = static_cast<std::uint32_t>(kVersionText.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  out.insert(out.end(), kVersionText.begin(), kVersionText.end());
  return out;
}

asio::awaitable<std::expected<std::unique_ptr<framing::TlsStream>, error::Error>> connect_tls(KorviHost host) {
  using Result = std::expected<std::unique_ptr<framing::TlsStream>, error::Error>;
  auto executor = co_await asio::this_coro::executor;

  // The server name: an address in its text form (no SNI), or a DNS name.
  std::error_code addr_ec;
  const auto literal = asio::ip::make_address(host.host, addr_ec);
  const bool is_ip = !addr_ec;
  std::string server_name = is_ip ? literal.to_string() : host.host;
  if (!is_ip) {
    if (auto problem = util::net::dns_name_problem(host.host)) {
      co_return Result(std::unexpect,
                       error::Error::config_invalid("korvi.sni", fmt::format("invalid SNI {}: {}", host.host, *problem)));
    }
  }

  auto stream = std::make_unique<framing::TlsStream>();
  if (auto context = client_context(); context) {
    stream->context = std::move(*context);
  } else {
    co_return Result(std::unexpect, std::move(context.error()));
  }

  auto connecting = util::net::connect_first_address(executor, host.host, host.port);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return Result(std::unexpect, session_connect_error(host, connected.error()));
  asio::ip::tcp::socket sock = std::move(*connected);
  std::error_code nd;
  sock.set_option(asio::ip::tcp::no_delay(true), nd);
  if (nd) co_return Result(std::unexpect, framing::io_error_from(nd));

  stream->socket = std::make_unique<framing::TlsStream::Socket>(std::move(sock), *stream->context);
  SSL* ssl = stream->socket->native_handle();
  if (auto bound = strave::pinning::PinnedVerifier::bind_server_name(ssl, server_name, !is_ip); !bound) {
    co_return Result(std::unexpect, std::move(bound.error()));
  }
  auto handshaking = stream->socket->async_handshake(asio::ssl::stream_base::client, as_tuple);
  auto [hec] = co_await std::move(handshaking);
  if (hec) {
    std::string why;
    if (auto refusal = strave::pinning::PinnedVerifier::refusal(ssl)) {
      why = refusal->message;
    } else {
      why = util::error_text(hec);
    }
    co_return Result(std::unexpect, error::Error::Io{error::IoError{error::IoErrorKind::InvalidData, std::move(why)}});
  }
  co_return Result(std::move(stream));
}

asio::awaitable<std::expected<AuthedSession, error::Error>> login(std::unique_ptr<framing::TlsStream> stream,
                                                                  const auth::creds::Credentials& credentials) {
  using Result = std::expected<AuthedSession, error::Error>;
  {
    auto payload = strave::protocol::wire::build_login_payload(credentials);
    if (!payload) co_return Result(std::unexpect, std::move(payload.error()));
    auto sending = framing::write_frame(*stream, framing::CREDENTIALS, framing::kLoginRequestId, *payload);
    auto sent = co_await std::move(sending);
    if (!sent) co_return Result(std::unexpect, std::move(sent.error()));
  }
  {
    const auto version = build_version_payload();
    auto sending = framing::write_frame(*stream, framing::VERSION, framing::kLoginRequestId, version);
    auto sent = co_await std::move(sending);
    if (!sent) co_return Result(std::unexpect, std::move(sent.error()));
  }

  LoginReplies replies;
  for (int i = 0; i < LoginReplies::kMaxReplies; ++i) {
    auto reading = framing::read_frame(*stream);
    auto frame = co_await std::move(reading);
    if (!frame) co_return Result(std::unexpect, std::move(frame.error()));
    auto verdict = replies.take(frame->msg_code, frame->payload);
    if (!verdict) continue;
    if (!*verdict) {
      if (frame->msg_code == framing::DISCONNECTED) {
        auto closing = runtime::with_deadline(send_close_notify(*stream), kCloseNotifyLimit);
        co_await std::move(closing);
      }
      co_return Result(std::unexpect, std::move(verdict->error()));
    }
    co_return AuthedSession{std::move(stream), std::move(**verdict)};
  }
  co_return Result(std::unexpect, replies.exhausted());
}

std::optional<std::expected<std::string, error::Error>> LoginReplies::take(std::uint16_t msg_code,
                                                                           std::span<const std::uint8_t> payload) {
  using Verdict = std::expected<std::string, error::Error>;
  switch (msg_code) {
    case framing::METADATA:
      bundle_ = strave::decode::utf8_lossy(payload);
      break;
    case framing::SESSION_TOKEN:
    case framing::CONNECTED:
      established_ = true;
      break;
    case framing::IGNORED:
      break;
    case framing::DISCONNECTED:
      return Verdict(std::unexpect, error::Error::FlatFilesUnavailable{{types::FlatFilesUnavailableReason::AuthRejected{
                                        framing::disconnect_ordinal(payload)}}});
    default:
      return Verdict(std::unexpect, server_error(fmt::format("unexpected historical frame during login: msg={} size={}",
                                                             msg_code, payload.size())));
  }
  if (bundle_ && established_) return Verdict(std::move(*bundle_));
  return std::nullopt;
}

error::Error LoginReplies::exhausted() const {
  if (!bundle_) return server_error("market-data auth did not return METADATA bundle");
  return server_error("market-data auth did not return SESSION_TOKEN");
}

asio::awaitable<std::expected<AuthedSession, error::Error>> connect_and_login(
    KorviHost host, const auth::creds::Credentials& credentials) {
  auto connecting = connect_tls(std::move(host));
  auto stream = co_await std::move(connecting);
  if (!stream) co_return std::expected<AuthedSession, error::Error>(std::unexpect, std::move(stream.error()));
  auto logging_in = login(std::move(*stream), credentials);
  co_return co_await std::move(logging_in);
}

}  // namespace vantrel::flatfiles::session
