#include "grpc/channel.hpp"

#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "error_conversions.hpp"
#include "runtime/mutex.hpp"
#include "util/quote.hpp"

namespace vantrel::grpc::channel {

using Clock = std::chrono::steady_clock;

std::uint32_t window_bytes(std::uint64_t kb) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (kb > kMax / 1024) return static_cast<std::uint32_t>(kMax);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kb * 1024, kMax));
}

ChannelTuning tuning_from_config(const config::MarketDataConfig& config) noexcept {
  // Whole seconds, at least 1, and small enough for the clock's range.
  auto secs = [](std::uint64_t s) {
    constexpr std::uint64_t kMaxSecs = 100ull * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(s, 1, kMaxSecs)));
  };
  ChannelTuning t;
  t.keepalive_interval = secs(config.http2_keepalive_interval_secs);
  t.keepalive_timeout = secs(config.http2_keepalive_timeout_secs);
  t.stream_window = window_bytes(config.stream_window_size_kb);
  t.connection_window = window_bytes(config.connection_window_size_kb);
  return t;
}

namespace {

bool is_unreserved_or_sub_delim(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                      // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':  // sub-delims
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks the path-and-query of a request: "/" first, then URI path and query
// characters (percent escapes well-formed). Returns the parser's complaint.
std::optional<std::string> check_path(std::string_view path) {
  if (path.empty()) return "empty string";
  if (path.front() != '/') return "invalid format";
  bool in_query = false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size() || !is_hex(path[i + 1]) || !is_hex(path[i + 2])) return "invalid uri character";
      i += 2;
      continue;
    }
    if (c == '?') {
      in_query = true;
      continue;
    }
    if (c == '#') return "invalid uri character";
    if (is_unreserved_or_sub_delim(c) || c == ':' || c == '@' || c == '/') continue;
    (void)in_query;
    return "invalid uri character";
  }
  return std::nullopt;
}

}  // namespace

bool is_loopback_literal(std::string_view host) noexcept {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::error_code ec;
  const auto a = asio::ip::make_address(h, ec);
  return !ec && a.is_loopback();
}

std::expected<detail::Endpoint, ChannelError> build_endpoint(
    const std::string& host, std::uint16_t port, std::shared_ptr<const TlsConfig> tls, const ChannelTuning& tuning,
    std::optional<Clock::duration> connect_timeout) {
  detail::Endpoint ep;
  ep.host = host;
  ep.port = port;
  ep.scheme = tls ? "https" : "http";
  ep.tls = std::move(tls);
  ep.tuning = tuning;
  ep.connect_timeout = connect_timeout;
  ep.keepalive = std::make_shared<detail::KeepaliveInterval>(tuning.keepalive_interval);

  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  std::error_code ec;
  const auto literal = asio::ip::make_address(bare, ec);
  const bool v6 = !ec && literal.is_v6();
  ep.authority = v6 ? fmt::format("[{}]:{}", bare, port) : fmt::format("{}:{}", host, port);
  const std::string text = fmt::format("{}://{}", ep.scheme, ep.authority);
  auto invalid = [&text](std::string why) { return std::unexpected(ChannelError{ChannelError::InvalidPath{text, std::move(why)}}); };
  if (host.empty()) return invalid("empty host");
  if (!v6) {
    for (std::size_t i = 0; i < host.size(); ++i) {
      const char c = host[i];
      if (c == '%') {
        if (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2])) return invalid("invalid uri character");
        i += 2;
        continue;
      }
      if (!is_unreserved_or_sub_delim(c)) return invalid("invalid uri character");
    }
  }
  return ep;
}

namespace detail {

struct ChannelShared {
  Endpoint endpoint;
  std::string endpoint_text;
  std::size_t max_message_size = 0;
  std::shared_ptr<pool::InFlightCounter> in_flight = std::make_shared<pool::InFlightCounter>(0);
  std::mutex mu;
  std::shared_ptr<Connection> current;  // guarded by mu
  runtime::AsyncMutex reconnecting;

  ~ChannelShared() {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(mu);
      c = std::move(current);
    }
    if (c) c->release_when_idle();
  }

  std::shared_ptr<Connection> usable_connection() {
    std::lock_guard lock(mu);
    if (current && current->usable()) return current;
    return nullptr;
  }

  // The live connection, reconnecting when the current one is dead; one
  // reconnect at a time.
  asio::awaitable<std::expected<std::shared_ptr<Connection>, std::shared_ptr<const ClientError>>> ready(
      std::shared_ptr<ChannelShared> self) {
    if (auto c = usable_connection()) co_return c;
    auto guard = co_await reconnecting.lock();
    if (auto c = usable_connection()) co_return c;
    auto opened = co_await Connection::open(endpoint);
    if (!opened) {
      std::string text = "channel is not ready";
      for (const ClientError* e = opened.error().get(); e != nullptr; e = e->cause.get()) {
        text += ": ";
        text += e->to_string();
      }
      co_return std::unexpected(ClientError::make(WrapperError{std::move(text)}, opened.error()));
    }
    std::shared_ptr<Connection> old;
    {
      std::lock_guard lock(mu);
      old = std::exchange(current, *opened);
    }
    if (old) old->release_when_idle();
    (void)self;
    co_return *opened;
  }
};

}  // namespace detail

const std::shared_ptr<pool::InFlightCounter>& Channel::in_flight_counter() const noexcept { return shared_->in_flight; }
std::size_t Channel::max_message_size() const noexcept { return shared_->max_message_size; }
const std::string& Channel::endpoint() const noexcept { return shared_->endpoint_text; }

std::size_t Channel::open_streams() const {
  std::shared_ptr<detail::Connection> c;
  {
    std::lock_guard lock(shared_->mu);
    c = shared_->current;
  }
  return c ? c->open_streams_snapshot() : 0;
}

std::chrono::seconds Channel::keepalive_interval() const {
  std::shared_ptr<detail::Connection> c;
  {
    std::lock_guard lock(shared_->mu);
    c = shared_->current;
  }
  return c ? c->keepalive_interval() : shared_->endpoint.keepalive->current();
}

void Channel::close_connection() const {
  std::shared_ptr<detail::Connection> c;
  {
    std::lock_guard lock(shared_->mu);
    c = shared_->current;
  }
  if (c) {
    c->shutdown(ClientError::make(error::IoError{error::IoErrorKind::ConnectionAborted, "connection closed locally"}));
  }
}

asio::awaitable<std::expected<Channel, error::Error>> Channel::connect(
    ChannelTuning tuning, std::optional<Clock::duration> connect_timeout, std::string host,
    std::shared_ptr<const TlsConfig> tls, std::size_t max_message_size, std::uint16_t port,
    std::optional<config::Origin> host_origin) {
  if (!tls && !is_loopback_literal(host)) {
    co_return std::unexpected(error::Error::config_invalid(
        "market_data.tls", fmt::format("plain-text HTTP/2 is allowed only to a loopback address, not {}",
                                       util::quoted(host))));
  }
  auto ep = build_endpoint(host, port, tls, tuning, connect_timeout);
  if (!ep) co_return std::unexpected(error::from(std::move(ep.error())));
  ep->host_origin = std::move(host_origin);
  auto shared = std::make_shared<detail::ChannelShared>();
  shared->endpoint_text = fmt::format("{}://{}", ep->scheme, ep->authority);
  shared->endpoint = *ep;
  shared->max_message_size = max_message_size;
  auto opened = co_await detail::Connection::open(std::move(*ep));
  if (!opened) co_return std::unexpected(error::from(classify_connect_error(host, port, *opened.error())));
  shared->current = std::move(*opened);
  co_return Channel(std::move(shared));
}

asio::awaitable<std::expected<Channel, error::Error>> Channel::connect_tls_tuned(
    std::string host, std::uint16_t port, std::shared_ptr<const TlsConfig> tls, std::size_t max_message_size,
    ChannelTuning tuning, Clock::duration connect_timeout) {
  if (!tls) co_return std::unexpected(error::Error::config_internal("a TLS channel needs a TLS configuration"));
  co_return co_await connect(tuning, connect_timeout, std::move(host), std::move(tls), max_message_size, port);
}

asio::awaitable<std::expected<Channel, error::Error>> Channel::connect_h2c_tuned(
    std::string host, std::uint16_t port, std::size_t max_message_size, ChannelTuning tuning,
    Clock::duration connect_timeout) {
  co_return co_await connect(tuning, connect_timeout, std::move(host), nullptr, max_message_size, port);
}

asio::awaitable<std::expected<Channel, error::Error>> Channel::connect_with_config(
    const config::MarketDataConfig& config, std::shared_ptr<const TlsConfig> tls) {
  const auto timeout = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(config.connect_timeout_secs, 86400)));
  const auto max = static_cast<std::size_t>(config.max_message_size);
  if (config.tls) {
    co_return co_await connect_tls_tuned(config.host, config.port, std::move(tls), max, tuning_from_config(config),
                                         timeout);
  }
  co_return co_await connect_h2c_tuned(config.host, config.port, max, tuning_from_config(config), timeout);
}

asio::awaitable<std::expected<stream::ServerStreaming<stream::RawBytes>, ChannelError>> Channel::server_streaming_bytes(
    std::string_view path, std::vector<std::uint8_t> message, std::optional<util::Duration> deadline) const {
  return server_streaming_framed(path, framed_copy(message), deadline);
}

util::WipedBytes Channel::framed_copy(std::vector<std::uint8_t>& message) {
  // Sized at construction: g++ 12 at -O3 misreads a resize of an empty
  // vector as a write past its end.
  util::WipedBytes framed(framing::kPrefixSize + message.size());
  std::copy(message.begin(), message.end(), framed.begin() + framing::kPrefixSize);
  util::secure_wipe(message.data(), message.size());
  return framed;
}

asio::awaitable<std::expected<stream::ServerStreaming<stream::RawBytes>, ChannelError>> Channel::server_streaming_framed(
    std::string_view path, util::WipedBytes framed, std::optional<util::Duration> deadline) const {
  using Result = std::expected<stream::ServerStreaming<stream::RawBytes>, ChannelError>;
  const auto start = Clock::now();
  if (auto why = check_path(path)) {
    co_return Result(std::unexpect, ChannelError{ChannelError::InvalidPath{std::string(path), std::move(*why)}});
  }
  std::optional<std::uint64_t> deadline_ms;
  if (deadline) deadline_ms = deadline->as_millis();

  if (!framing::write_prefix(framed)) {
    status::Status s;
    s.code = 8;
    s.message = "request message larger than 4 GiB";
    co_return Result(std::unexpect, ChannelError{ChannelError::Rpc{std::move(s)}});
  }

  auto shared = shared_;
  auto claim = pool::InFlightGuard::claim(shared->in_flight);
  auto conn = co_await shared->ready(shared);
  if (!conn) co_return Result(std::unexpect, classify_dispatch_error(*conn.error()));

  // The cap bounds a response's payload; its message adds the envelope
  // around it, so the decoder (not the transport) refuses an oversized
  // payload, with its own exact text.
  auto state = std::make_shared<detail::StreamState>(shared->max_message_size + kResponseEnvelopeAllowance);
  state->body = std::move(framed);
  stream::detail::CallHandle call(*conn, state);
  (*conn)->start_call(state, std::string(path));

  std::optional<Clock::time_point> at;
  if (deadline) {
    at = stream::detail::saturating_deadline(start, deadline->to_chrono());
    (*conn)->arm_deadline(state, *at);
  }
  for (;;) {
    if (at && Clock::now() >= *at) co_return Result(std::unexpect, ChannelError{ChannelError::Deadline{*deadline_ms}});
    std::optional<ClientStatus> failure;
    bool ready = false;
    {
      std::lock_guard lock(state->mu);
      state->notified = false;
      if (state->setup_failure) {
        failure = state->setup_failure;
      } else {
        ready = state->headers_ready;
      }
    }
    if (failure) co_return Result(std::unexpect, classify_status(*failure, deadline_ms));
    if (ready) break;
    co_await state->async_wait(state, asio::use_awaitable);
  }

  stream::detail::RawStream raw(std::move(call), std::move(claim), shared->max_message_size);
  if (deadline) {
    const auto elapsed = Clock::now() - start;
    const auto whole = deadline->to_chrono();
    if (elapsed >= whole) co_return Result(std::unexpect, ChannelError{ChannelError::Deadline{*deadline_ms}});
    raw.arm_deadline(std::chrono::duration_cast<std::chrono::nanoseconds>(whole - elapsed), *deadline_ms);
  }
  co_return Result(stream::ServerStreaming<stream::RawBytes>(std::move(raw)));
}

}  // namespace vantrel::grpc::channel

namespace vantrel::grpc::stream::detail {

using Clock = std::chrono::steady_clock;

Clock::time_point saturating_deadline(Clock::time_point now, std::chrono::nanoseconds d) noexcept {
  // Far enough for any call, near enough for every timer implementation.
  constexpr auto kFar = std::chrono::hours(24 * 365 * 30);
  if (d > std::chrono::duration_cast<std::chrono::nanoseconds>(kFar)) return now + kFar;
  return now + d;
}

void RawStream::arm_deadline(std::chrono::nanoseconds remaining, std::uint64_t deadline_ms) {
  deadline_at_ = saturating_deadline(Clock::now(), remaining);
  deadline_ms_ = deadline_ms;
  if (call_.connection()) call_.connection()->arm_deadline(call_.state(), *deadline_at_);
}

asio::awaitable<std::optional<std::expected<std::vector<std::uint8_t>, channel::ChannelError>>> RawStream::next() {
  using Item = std::expected<std::vector<std::uint8_t>, channel::ChannelError>;
  if (done_ || !call_.state()) co_return std::nullopt;
  const auto state = call_.state();
  const auto conn = call_.connection();
  for (;;) {
    if (deadline_at_ && Clock::now() >= *deadline_at_) {
      done_ = true;
      co_return std::optional<Item>(std::in_place, std::unexpect, channel::ChannelError{channel::ChannelError::Deadline{deadline_ms_}});
    }
    std::optional<framing::Message> message;
    std::optional<channel::ClientStatus> terminal;
    {
      std::lock_guard lock(state->mu);
      state->notified = false;
      if (!state->messages.empty()) {
        message = std::move(state->messages.front());
        state->messages.pop_front();
      } else if (state->terminal) {
        terminal = state->terminal;
      } else {
        state->reader_waiting = true;
      }
    }
    if (message) {
      conn->consumed_to(state, message->end_offset);
      co_return std::optional<Item>(std::move(message->body));
    }
    if (terminal) {
      done_ = true;
      if (terminal->code == 0) co_return std::nullopt;
      co_return std::optional<Item>(std::in_place, std::unexpect, channel::classify_status(*terminal, armed_deadline_ms()));
    }
    // The reader waits: a partial message may be larger than the window, so
    // what has arrived of it goes back to flow control now.
    conn->reader_waits(state);
    struct Unwait {
      const std::shared_ptr<channel::detail::StreamState>& s;
      ~Unwait() {
        std::lock_guard lock(s->mu);
        s->reader_waiting = false;
      }
    } unwait{state};
    co_await state->async_wait(state, asio::use_awaitable);
  }
}

}  // namespace vantrel::grpc::stream::detail
