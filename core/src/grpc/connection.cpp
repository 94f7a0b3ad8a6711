#include "grpc/connection.hpp"

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "grpc/connector.hpp"
#include "grpc/wiping_allocator.hpp"
#include "observability/log.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/deadline.hpp"
#include "runtime/on_strand.hpp"
#include "runtime/runtime.hpp"
#include "util/secret_traces.hpp"
#include "version.hpp"

namespace vantrel::grpc::channel::detail {

namespace {

using runtime::as_tuple;

// Caps on what one response may carry in its header blocks; nghttp2 bounds a
// single field, these bound the list we keep.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxHeaderCount = 256;
constexpr std::size_t kWriteChunk = 64 * 1024;
// gRPC's GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA default (see ping_loop).
constexpr std::uint32_t kMaxPingsWithoutData = 2;
constexpr std::string_view kConnectionTarget = "vantrel::grpc::connection";

std::shared_ptr<const ClientError> io_link(error::IoError io, std::shared_ptr<const ClientError> cause = nullptr) {
  return ClientError::make(std::move(io), std::move(cause));
}

std::string h2_code_name(std::uint32_t code) { return nghttp2_http2_strerror(code); }

}  // namespace

// --- KeepaliveInterval ---------------------------------------------------------

std::optional<std::chrono::seconds> KeepaliveInterval::double_from(std::chrono::seconds used) noexcept {
  std::int64_t expected = used.count();
  const std::int64_t cap = kMaxKeepaliveInterval.count();
  const std::int64_t next = expected > cap / 2 ? cap : expected * 2;
  if (next <= expected) return std::nullopt;
  if (!seconds_.compare_exchange_strong(expected, next, std::memory_order_relaxed)) return std::nullopt;
  return std::chrono::seconds(next);
}

// --- StreamState -------------------------------------------------------------

void StreamState::notify() noexcept {
  std::unique_ptr<Waiter> w;
  {
    std::lock_guard lock(mu);
    notified = true;
    w = std::move(waiter);
  }
  if (w) w->complete({});
}

asio::ip::tcp::socket& MaybeTlsStream::lowest_layer() noexcept {
  if (auto* p = std::get_if<asio::ip::tcp::socket>(&value)) return *p;
  return std::get<1>(value)->next_layer();
}

// --- nghttp2 callbacks ---------------------------------------------------------
// Each catches everything: no exception crosses into nghttp2's C frames.

struct Callbacks {
  static Connection& conn(void* user) { return *static_cast<Connection*>(user); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) noexcept {
    try {
      if (frame->hd.type != NGHTTP2_HEADERS) return 0;
      StreamState* st = conn(user).find(frame->hd.stream_id);
      if (st == nullptr || st->dropped) return 0;
      st->header_bytes += namelen + valuelen + 32;
      if (st->header_bytes > kMaxHeaderBytes || st->headers.size() >= kMaxHeaderCount) {
        conn(user).fail_stream(*st, ClientStatus{13, "response header list too large", {}, {}, nullptr}, false);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // nghttp2 resets the stream
      }
      st->headers.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                               std::string(reinterpret_cast<const char*>(value), valuelen));
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept {
    try {
      Connection& c = conn(user);
      if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) c.pings_without_data_ = 0;
      switch (frame->hd.type) {
        case NGHTTP2_HEADERS: {
          StreamState* st = c.find(frame->hd.stream_id);
          if (st == nullptr || st->dropped || st->finished) return 0;
          const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
          if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
            c.on_response_headers(*st, end);
          } else if (end) {
            c.on_end_stream(*st);
          }
          return 0;
        }
        case NGHTTP2_DATA: {
          StreamState* st = c.find(frame->hd.stream_id);
          if (st == nullptr || st->dropped || st->finished) return 0;
          if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) c.on_end_stream(*st);
          return 0;
        }
        case NGHTTP2_RST_STREAM: {
          if (StreamState* st = c.find(frame->hd.stream_id)) st->reset_code = frame->rst_stream.error_code;
          return 0;
        }
        case NGHTTP2_SETTINGS:
          if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !c.remote_settings_) {
            c.remote_settings_ = true;
            c.settings_wait_.cancel();
          }
          return 0;
        case NGHTTP2_GOAWAY:
          c.goaway_last_id_ = frame->goaway.last_stream_id;
          c.goaway_code_ = frame->goaway.error_code;
          c.usable_.store(false, std::memory_order_release);
          // Called before nghttp2 closes the streams the GOAWAY names: a call
          // that fails through it finds the interval raised and logged.
          c.on_goaway(frame->goaway.error_code,
                      std::string_view(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                                       frame->goaway.opaque_data_len));
          return 0;
        case NGHTTP2_PING:
          if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 && c.awaiting_ack_) {
            c.ping_acked_ = true;
            c.ping_timer_.cancel();
          }
          return 0;
        default:
          return 0;
      }
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user) noexcept {
    try {
      Connection& c = conn(user);
      StreamState* st = c.find(stream_id);
      if (st == nullptr) {
        nghttp2_session_consume_connection(session, len);
        return 0;
      }
      st->received += len;
      if (st->dropped || st->finished) {
        // Nobody will read these bytes: give the window back at once.
        c.consume(*st, st->received);
        return 0;
      }
      std::deque<framing::Message> fresh;
      auto err = st->assembler.push({data, len}, fresh);
      bool wake = !fresh.empty();
      bool partial_for_waiting_reader = false;
      {
        std::lock_guard lock(st->mu);
        for (auto& m : fresh) st->messages.push_back(std::move(m));
        partial_for_waiting_reader = st->reader_waiting && st->messages.empty();
      }
      if (err) {
        c.fail_stream(*st, ClientStatus{err->code, std::move(err->message), {}, {}, nullptr}, true);
        // The stream is over: what it still holds, queued or not yet
        // framed, no longer counts against the connection.
        c.consume(*st, st->received);
        return 0;
      }
      if (partial_for_waiting_reader) c.consume(*st, st->assembler.offset());
      if (wake) st->notify();
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept {
    if (frame->hd.type == NGHTTP2_GOAWAY) conn(user).sent_goaway_code_ = frame->goaway.error_code;
    if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) conn(user).pings_without_data_ = 0;
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) noexcept {
    try {
      Connection& c = conn(user);
      auto it = c.streams_.find(stream_id);
      if (it == c.streams_.end()) return 0;
      auto keep = it->second;
      c.finish_stream(*keep, error_code);
      c.streams_.erase(it);
      c.open_count_.store(c.streams_.size(), std::memory_order_relaxed);
      if (c.owner_gone_ && c.streams_.empty()) {
        // Closing is deferred: nghttp2 is still on the stack.
        asio::post(c.strand_, [self = c.shared_from_this()] {
          try {
            self->close(ClientError::make(WrapperError{"channel dropped"}));
          } catch (...) {
          }
        });
      }
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) noexcept {
    auto* st = static_cast<StreamState*>(source->ptr);
    const std::size_t n = std::min(length, st->body.size() - st->body_sent);
    if (n > 0) std::memcpy(buf, st->body.data() + st->body_sent, n);
    // The body carries the session id.
    util::secret_traces::mark();
    st->body_sent += n;
    if (st->body_sent == st->body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      util::WipedBytes().swap(st->body);
      st->body_sent = 0;
    }
    return static_cast<ssize_t>(n);
  }
};

// --- Connection ----------------------------------------------------------------

Connection::Connection(Private, Strand strand, MaybeTlsStream stream, Endpoint endpoint)
    : strand_(std::move(strand)),
      stream_(std::move(stream)),
      endpoint_(std::move(endpoint)),
      ping_timer_(strand_),
      keepalive_interval_(endpoint_.keepalive ? endpoint_.keepalive->current() : endpoint_.tuning.keepalive_interval),
      settings_wait_(strand_, asio::steady_timer::time_point::max()) {}

Connection::~Connection() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

StreamState* Connection::find(std::int32_t id) noexcept {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

bool Connection::init_session() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::on_frame_send);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  // Flow control is handed back only as the reader takes messages.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  const int rv = nghttp2_session_client_new3(&session_, cbs, this, opt, wiping_allocator());
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  constexpr std::uint32_t kMaxWindow = 2147483647u;
  const nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, std::min(endpoint_.tuning.stream_window, kMaxWindow)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv)) != 0) return false;
  const auto conn_window = static_cast<std::int32_t>(std::min(endpoint_.tuning.connection_window, kMaxWindow));
  if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, conn_window) != 0) return false;
  return true;
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, std::shared_ptr<const ClientError>>> Connection::open(
    Endpoint endpoint) {
  using Result = std::expected<std::shared_ptr<Connection>, std::shared_ptr<const ClientError>>;
  Strand strand(runtime::Runtime::instance().executor());

  auto wrap = [](std::shared_ptr<const ClientError> cause) {
    return ClientError::make(WrapperError{"client error (Connect)"}, std::move(cause));
  };

  auto on_strand = [](Endpoint ep, Strand strand, decltype(wrap) wrap) -> asio::awaitable<Result> {
    StreamResult stream = std::unexpected(nullptr);
    if (ep.connect_timeout) {
      auto r = co_await runtime::with_deadline(connect_stream(ep, strand), *ep.connect_timeout);
      if (!r) {
        co_return std::unexpected(
            wrap(io_link(error::IoError{error::IoErrorKind::TimedOut, "deadline has elapsed"})));
      }
      stream = std::move(*r);
    } else {
      stream = co_await connect_stream(ep, strand);
    }
    if (!stream) co_return std::unexpected(wrap(stream.error()));
    auto conn = std::make_shared<Connection>(Private{}, strand, std::move(*stream), std::move(ep));
    if (!conn->init_session()) {
      co_return std::unexpected(ClientError::make(WrapperError{"h2 handshake: cannot start the HTTP/2 session"}));
    }
    asio::co_spawn(strand, conn->read_loop(), asio::detached);
    asio::co_spawn(strand, conn->ping_loop(), asio::detached);
    conn->want_write();  // the connection preface and our SETTINGS
    // A peer that takes the connection but never speaks HTTP/2 is no
    // server: the connection is made once the server's SETTINGS arrive.
    // The wait ends early when the connection closes, and a caller that
    // bounds the connect cancels it.
    if (!conn->remote_settings_ && !conn->closed_) {
      auto [wec] = co_await conn->settings_wait_.async_wait(as_tuple);
      (void)wec;
    }
    if (!conn->remote_settings_) {
      const bool cancelled = !conn->closed_;
      conn->close(io_link(error::IoError{error::IoErrorKind::ConnectionAborted, "no HTTP/2 SETTINGS from the server"}));
      if (cancelled) {
        co_return std::unexpected(
            wrap(io_link(error::IoError{error::IoErrorKind::TimedOut, "no HTTP/2 SETTINGS from the server"})));
      }
      co_return std::unexpected(ClientError::make(WrapperError{"h2 handshake: connection closed before SETTINGS"}));
    }
    co_return conn;
  };

  co_return co_await runtime::run_on_strand(strand, on_strand(std::move(endpoint), strand, wrap));
}

void Connection::want_write() {
  if (writing_ || closed_ || session_ == nullptr) return;
  if (nghttp2_session_want_write(session_) == 0) return;
  writing_ = true;
  asio::co_spawn(strand_, write_loop(), asio::detached);
}

asio::awaitable<void> Connection::write_loop() {
  auto self = shared_from_this();
  try {
    while (!closed_) {
      util::wipe_and_clear(out_);
      while (out_.size() < kWriteChunk) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          close(ClientError::make(H2Error{H2Error::Kind::GoAway, kH2InternalError,
                                          fmt::format("connection error: {}", nghttp2_strerror(static_cast<int>(n)))}));
          break;
        }
        if (n == 0) break;
        out_.insert(out_.end(), data, data + n);
      }
      if (closed_ || out_.empty()) break;
      std::error_code ec;
      std::size_t written = 0;
      if (auto* p = std::get_if<asio::ip::tcp::socket>(&stream_.value)) {
        std::tie(ec, written) = co_await asio::async_write(*p, asio::buffer(out_), as_tuple);
      } else {
        std::tie(ec, written) = co_await asio::async_write(*std::get<1>(stream_.value), asio::buffer(out_), as_tuple);
      }
      if (ec) {
        close(ClientError::make(H2Error{H2Error::Kind::Io, 0, fmt::format("connection error: {}", io_from(ec).message)},
                                io_link(io_from(ec))));
        break;
      }
    }
  } catch (...) {
    close(ClientError::make(WrapperError{"connection writer failed"}));
  }
  util::wipe_and_clear(out_);
  writing_ = false;
  if (closed_ || session_ == nullptr) co_return;
  if (nghttp2_session_want_write(session_) != 0) {
    want_write();
  } else {
    end_if_session_done();
  }
}

// nghttp2 wants neither to read nor to write once a GOAWAY has ended the
// session, ours (a protocol error of the peer) or the server's.
void Connection::end_if_session_done() {
  if (closed_ || session_ == nullptr) return;
  if (nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0) return;
  if (sent_goaway_code_ && *sent_goaway_code_ != 0) {
    close(ClientError::make(H2Error{H2Error::Kind::GoAway, *sent_goaway_code_,
                                    fmt::format("connection closed after the client's GOAWAY ({}, code {:#x})",
                                                h2_code_name(*sent_goaway_code_), *sent_goaway_code_)}));
    return;
  }
  if (goaway_last_id_) {
    close(ClientError::make(H2Error{H2Error::Kind::GoAway, goaway_code_,
                                    fmt::format("connection closed after GOAWAY ({})", h2_code_name(goaway_code_))}));
    return;
  }
  close(ClientError::make(H2Error{H2Error::Kind::GoAway, kH2NoError, "connection closed: the HTTP/2 session ended"}));
}

asio::awaitable<void> Connection::read_loop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(64 * 1024);
  try {
    while (!closed_) {
      std::error_code ec;
      std::size_t n = 0;
      if (auto* p = std::get_if<asio::ip::tcp::socket>(&stream_.value)) {
        std::tie(ec, n) = co_await p->async_read_some(asio::buffer(buf), as_tuple);
      } else {
        std::tie(ec, n) = co_await std::get<1>(stream_.value)->async_read_some(asio::buffer(buf), as_tuple);
      }
      if (closed_) break;
      if (ec) {
        const error::IoError io = io_from(ec);
        close(ClientError::make(H2Error{H2Error::Kind::Io, 0, fmt::format("connection error: {}", io.message)},
                                io_link(io)));
        break;
      }
      const ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), n);
      if (rv < 0) {
        close(ClientError::make(H2Error{H2Error::Kind::GoAway, kH2ProtocolError,
                                        fmt::format("connection error: {}", nghttp2_strerror(static_cast<int>(rv)))}));
        break;
      }
      want_write();
      end_if_session_done();
      if (closed_) break;
    }
  } catch (...) {
    close(ClientError::make(WrapperError{"connection reader failed"}));
  }
}

// A gRPC server counts a ping that comes sooner than its minimum interval
// after the previous one (5 minutes by default) as a strike, and at the third
// strike ends the connection with GOAWAY ENHANCE_YOUR_CALM "too_many_pings",
// failing every call on it; headers or data forgive the strikes, those it
// writes as well as those it reads. So a connection sends at most
// kMaxPingsWithoutData pings after each HEADERS or DATA frame it writes or
// reads, and each ping sent is bounded by the keep-alive timeout. A call
// whose response is flowing is thus watched at every interval, and a server
// that stops mid-response (frozen, or cut off by a middlebox that dropped
// the flow without a word) is found within one interval and one timeout.
// Once the pings are spent, a call that waits in silence is watched by the
// kernel's TCP keep-alive (connector.cpp), whose probes no ping policy sees,
// and by its own deadline; the next frame either way makes room for two
// pings again.
asio::awaitable<void> Connection::ping_loop() {
  auto self = shared_from_this();
  try {
    while (!closed_) {
      ping_timer_.expires_after(keepalive_interval_);
      co_await ping_timer_.async_wait(as_tuple);
      if (closed_) break;
      if (streams_.empty()) continue;  // pings only while a call is open
      if (pings_without_data_ >= kMaxPingsWithoutData) continue;
      if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) != 0) continue;
      ++pings_without_data_;
      awaiting_ack_ = true;
      ping_acked_ = false;
      want_write();
      ping_timer_.expires_after(endpoint_.tuning.keepalive_timeout);
      co_await ping_timer_.async_wait(as_tuple);
      awaiting_ack_ = false;
      if (closed_) break;
      if (!ping_acked_) {
        const error::IoError io{error::IoErrorKind::TimedOut, "keep-alive ping timed out"};
        close(ClientError::make(H2Error{H2Error::Kind::Io, 0, fmt::format("connection error: {}", io.message)},
                                io_link(io)));
        break;
      }
    }
  } catch (...) {
    close(ClientError::make(WrapperError{"keep-alive task failed"}));
  }
}

void Connection::on_goaway(std::uint32_t code, std::string_view debug_data) {
  if (code != NGHTTP2_ENHANCE_YOUR_CALM || debug_data != "too_many_pings" || !endpoint_.keepalive) return;
  const auto raised = endpoint_.keepalive->double_from(keepalive_interval_);
  if (!raised) return;
  VANTREL_WARN(kConnectionTarget, "server sent GOAWAY too_many_pings; keep-alive interval increased for new connections",
               observability::log::field("endpoint", fmt::format("{}://{}", endpoint_.scheme, endpoint_.authority)),
               observability::log::field("previous_secs", keepalive_interval_.count()),
               observability::log::field("interval_secs", raised->count()));
}

void Connection::close(std::shared_ptr<const ClientError> why) {
  if (closed_) return;
  closed_ = true;
  usable_.store(false, std::memory_order_release);
  close_reason_ = why;
  auto streams = std::move(streams_);
  streams_.clear();
  open_count_.store(0, std::memory_order_relaxed);
  for (auto& [id, st] : streams) {
    if (st->finished || st->dropped) continue;
    fail_stream(*st, ClientStatus{14, why ? why->to_string() : std::string("connection closed"), {}, {}, why}, false);
  }
  std::error_code ignored;
  ping_timer_.cancel();
  settings_wait_.cancel();
  stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.lowest_layer().close(ignored);
}

void Connection::shutdown(std::shared_ptr<const ClientError> why) {
  asio::post(strand_, [self = shared_from_this(), why = std::move(why)]() mutable {
    try {
      self->close(std::move(why));
    } catch (...) {
    }
  });
}

void Connection::release_when_idle() {
  asio::post(strand_, [self = shared_from_this()] {
    try {
      self->owner_gone_ = true;
      self->usable_.store(false, std::memory_order_release);
      if (self->streams_.empty()) self->close(ClientError::make(WrapperError{"channel dropped"}));
    } catch (...) {
    }
  });
}

void Connection::start_call(std::shared_ptr<StreamState> state, std::string path) {
  asio::defer(strand_, [self = shared_from_this(), state = std::move(state), path = std::move(path)]() mutable {
    try {
      self->submit(std::move(state), path);
    } catch (...) {
      // A failed submission is published by submit itself; only allocation
      // can throw here.
    }
  });
}

void Connection::submit(std::shared_ptr<StreamState> st, const std::string& path) {
  if (st->dropped) return;
  if (closed_ || !usable()) {
    auto cause = ClientError::make(
        H2Error{H2Error::Kind::Local, 0, "request on inactive stream: the connection no longer accepts calls"},
        close_reason_);
    publish_setup_failure(*st, ClientStatus{14, cause->to_string(), {}, {}, cause});
    return;
  }
  auto nv = [](const char* name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name), value.size(),
                      NGHTTP2_NV_FLAG_NO_COPY_NAME};
  };
  static const std::string kPost = "POST";
  static const std::string kContentType = "application/grpc";
  static const std::string kTrailers = "trailers";
  static const std::string kUserAgent = "vantrel-grpc/" VANTREL_WIRE_VERSION;
  const nghttp2_nv headers[] = {
      nv(":method", kPost),          nv(":scheme", endpoint_.scheme),   nv(":path", path),
      nv(":authority", endpoint_.authority), nv("content-type", kContentType), nv("te", kTrailers),
      nv("user-agent", kUserAgent),
  };
  nghttp2_data_provider body{};
  body.source.ptr = st.get();
  body.read_callback = &Callbacks::read_body;
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &body, st.get());
  if (id < 0) {
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) usable_.store(false, std::memory_order_release);
    auto cause = ClientError::make(
        H2Error{H2Error::Kind::Local, 0, fmt::format("request on inactive stream: {}", nghttp2_strerror(id))});
    publish_setup_failure(*st, ClientStatus{14, cause->to_string(), {}, {}, cause});
    return;
  }
  st->stream_id = id;
  streams_.emplace(id, st);
  open_count_.store(streams_.size(), std::memory_order_relaxed);
  want_write();
}

void Connection::consume(StreamState& st, std::uint64_t offset) {
  const std::uint64_t upto = std::min(offset, st.received);
  if (upto <= st.consumed || session_ == nullptr) return;
  const std::uint64_t delta = upto - st.consumed;
  st.consumed = upto;
  if (st.stream_id >= 0 && find(st.stream_id) == &st) {
    // Counts for the connection too (and only once).
    nghttp2_session_consume(session_, st.stream_id, delta);
  } else {
    nghttp2_session_consume_connection(session_, delta);
  }
  want_write();
}

void Connection::consume_all_of_closed(StreamState& st) {
  if (session_ != nullptr && st.received > st.consumed) {
    nghttp2_session_consume_connection(session_, st.received - st.consumed);
    st.consumed = st.received;
  }
}

void Connection::consumed_to(std::shared_ptr<StreamState> state, std::uint64_t offset) {
  asio::defer(strand_, [self = shared_from_this(), state = std::move(state), offset] {
    try {
      self->consume(*state, offset);
    } catch (...) {
    }
  });
}

void Connection::reader_waits(std::shared_ptr<StreamState> state) {
  asio::defer(strand_, [self = shared_from_this(), state = std::move(state)] {
    try {
      // Messages queued since the reader asked stay charged to the window
      // until it takes them; only a partial message goes back early.
      bool waiting_on_partial = false;
      {
        std::lock_guard lock(state->mu);
        waiting_on_partial = state->reader_waiting && state->messages.empty();
      }
      if (waiting_on_partial) self->consume(*state, state->assembler.offset());
    } catch (...) {
    }
  });
}

void Connection::arm_deadline(std::shared_ptr<StreamState> state, std::chrono::steady_clock::time_point at) {
  asio::defer(strand_, [self = shared_from_this(), state = std::move(state), at]() mutable {
    try {
      state->deadline_timer.emplace(self->strand_, at);
      state->deadline_timer->async_wait([weak = std::weak_ptr<StreamState>(state)](std::error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) s->notify();
      });
    } catch (...) {
    }
  });
}

void Connection::drop_call(std::shared_ptr<StreamState> state) {
  asio::defer(strand_, [self = shared_from_this(), state = std::move(state)] {
    try {
      StreamState& st = *state;
      st.dropped = true;
      if (st.deadline_timer) st.deadline_timer->cancel();
      if (self->closed_ || st.stream_id < 0 || self->find(st.stream_id) != &st) return;
      // Everything received but unread goes back to flow control.
      self->consume(st, st.received);
      if (!st.finished || nghttp2_session_get_stream_remote_close(self->session_, st.stream_id) == 0) {
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st.stream_id, NGHTTP2_CANCEL);
        self->want_write();
      }
    } catch (...) {
    }
  });
}

void Connection::publish_setup_failure(StreamState& st, ClientStatus status) {
  st.finished = true;
  {
    std::lock_guard lock(st.mu);
    st.setup_failure = std::move(status);
  }
  st.notify();
}

void Connection::publish_terminal(StreamState& st, ClientStatus status) {
  st.finished = true;
  {
    std::lock_guard lock(st.mu);
    st.terminal = std::move(status);
  }
  st.notify();
}

void Connection::fail_stream(StreamState& st, ClientStatus status, bool reset) {
  if (st.finished) return;
  bool ready = false;
  {
    std::lock_guard lock(st.mu);
    ready = st.headers_ready;
  }
  if (ready) {
    publish_terminal(st, std::move(status));
  } else {
    publish_setup_failure(st, std::move(status));
  }
  if (reset && !closed_ && session_ != nullptr && st.stream_id >= 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.stream_id, NGHTTP2_CANCEL);
    want_write();
  }
}

ClientStatus Connection::status_from_headers(const StreamState& st) const {
  ClientStatus s;
  std::optional<std::string> grpc_status;
  std::optional<std::uint32_t> http;
  for (const auto& [k, v] : st.headers) {
    if (k == ":status") {
      std::uint32_t n = 0;
      bool ok = !v.empty() && v.size() <= 3;
      for (const char c : v) {
        if (c < '0' || c > '9') ok = false;
        else n = n * 10 + static_cast<std::uint32_t>(c - '0');
      }
      if (ok) http = n;
      continue;
    }
    if (!k.empty() && k.front() == ':') continue;
    if (k == "grpc-status") grpc_status = v;
    else if (k == "grpc-message") s.message = framing::percent_decode(v);
    else if (k == "grpc-status-details-bin") s.details = framing::base64_decode(v).value_or(std::string());
    s.metadata.emplace_back(k, v);
  }
  if (http && *http != 200) {
    s.code = framing::status_from_http(*http);
    s.message = fmt::format("HTTP status code {}", *http);
    s.details.clear();
    return s;
  }
  if (!grpc_status) {
    s.code = 13;
    s.message = "missing grpc-status in the response trailers";
    return s;
  }
  std::int64_t code = 0;
  bool ok = !grpc_status->empty() && grpc_status->size() <= 9;
  for (const char c : *grpc_status) {
    if (c < '0' || c > '9') ok = false;
    else code = code * 10 + (c - '0');
  }
  if (!ok) {
    s.code = 2;
    s.message = "invalid grpc-status in the response";
    return s;
  }
  s.code = static_cast<std::int32_t>(code);
  return s;
}

void Connection::on_response_headers(StreamState& st, bool end_stream) {
  st.got_response_headers = true;
  if (end_stream) {
    on_end_stream(st);
    return;
  }
  // A normal response: 200, a gRPC content type, no compression, and no
  // failure status before any message.
  std::optional<std::uint32_t> http;
  bool grpc_type = false;
  std::optional<std::string> encoding;
  bool has_status = false;
  for (const auto& [k, v] : st.headers) {
    if (k == ":status") http = static_cast<std::uint32_t>(std::atoi(v.c_str()));
    else if (k == "content-type") grpc_type = v.rfind("application/grpc", 0) == 0;
    else if (k == "grpc-encoding") encoding = v;
    else if (k == "grpc-status") has_status = true;
  }
  if (http != 200u) {
    ClientStatus s = status_from_headers(st);
    fail_stream(st, std::move(s), true);
    return;
  }
  if (has_status) {
    ClientStatus s = status_from_headers(st);
    if (s.code != 0) {
      fail_stream(st, std::move(s), true);
      return;
    }
  }
  if (!grpc_type) {
    fail_stream(st, ClientStatus{2, "invalid content-type in the response", {}, {}, nullptr}, true);
    return;
  }
  if (encoding && *encoding != "identity") {
    fail_stream(st, ClientStatus{12, fmt::format("response compression {:?} is not accepted", *encoding), {}, {}, nullptr},
                true);
    return;
  }
  {
    std::lock_guard lock(st.mu);
    st.headers_ready = true;
  }
  st.notify();
}

void Connection::on_end_stream(StreamState& st) {
  if (st.finished) return;
  ClientStatus s = status_from_headers(st);
  bool ready = false;
  {
    std::lock_guard lock(st.mu);
    ready = st.headers_ready;
  }
  if (!ready) {
    if (s.code == 0) {
      // Trailers-only success: a stream that ends at once.
      st.finished = true;
      {
        std::lock_guard lock(st.mu);
        st.headers_ready = true;
        st.terminal = std::move(s);
      }
      st.notify();
    } else {
      publish_setup_failure(st, std::move(s));
    }
    return;
  }
  if (s.code == 0 && st.assembler.mid_message()) {
    s = ClientStatus{13, "the response ended inside a message", {}, std::move(s.metadata), nullptr};
  }
  publish_terminal(st, std::move(s));
}

void Connection::finish_stream(StreamState& st, std::uint32_t error_code) {
  // Unread bytes of a closed stream no longer count against the connection.
  consume_all_of_closed(st);
  if (st.deadline_timer && st.dropped) st.deadline_timer->cancel();
  if (st.finished || st.dropped) return;
  std::shared_ptr<const ClientError> cause;
  if (st.reset_code) {
    cause = ClientError::make(H2Error{H2Error::Kind::StreamReset, *st.reset_code,
                                      fmt::format("stream error received: RST_STREAM {} (code {:#x})",
                                                  h2_code_name(*st.reset_code), *st.reset_code)});
  } else if (goaway_last_id_ && st.stream_id > *goaway_last_id_) {
    cause = ClientError::make(H2Error{H2Error::Kind::GoAway, goaway_code_,
                                      fmt::format("connection going away: GOAWAY {} (code {:#x}), last stream {}",
                                                  h2_code_name(goaway_code_), goaway_code_, *goaway_last_id_)});
  } else if (error_code != 0) {
    cause = ClientError::make(H2Error{H2Error::Kind::Code, error_code,
                                      fmt::format("stream error: {} (code {:#x})", h2_code_name(error_code), error_code)});
  } else {
    cause = ClientError::make(H2Error{H2Error::Kind::Code, kH2NoError, "stream closed before the response ended"});
  }
  fail_stream(st, ClientStatus{14, cause->to_string(), {}, {}, cause}, false);
}

}  // namespace vantrel::grpc::channel::detail
