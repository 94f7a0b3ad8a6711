#pragma once
// One HTTP/2 connection driven by our own coroutines (internal to the gRPC
// transport; use grpc::channel::Channel).
//
// Threading: every nghttp2 call, every socket operation and every callback
// runs on the connection's strand (of the runtime's worker pool). Other
// threads only hand work to it. A call's StreamState is the one object shared
// with the reading side; its `mu` guards the fields marked so, and nothing is
// ever logged or completed while `mu` is held.
//
// What the reading side hands to the strand, and the reader's wake-ups the
// strand hands back, are deferred, never posted: a worker that hands one
// over runs it itself once the handler it is in returns, instead of waking
// another worker for it while it goes idle. An awaited call's reader runs on
// a worker, so each of its turns with the connection was a wake-up of the
// other worker; a blocking call's reader, on its own thread, is woken as
// before. Under load the pool still spreads the work: a worker that takes a
// handler with more waiting wakes another.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/awaitable.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/origin.hpp"
#include "grpc/client_error.hpp"
#include "grpc/framing.hpp"
#include "grpc/tls.hpp"
#include "runtime/strand.hpp"
#include "util/tls_stream.hpp"
#include "util/wiped_bytes.hpp"

struct nghttp2_session;

namespace vantrel::grpc::channel {

// The connection tuning block (see Channel).
struct ChannelTuning {
  std::chrono::seconds keepalive_interval{30};
  std::chrono::seconds keepalive_timeout{10};
  std::uint32_t stream_window = 8388608;
  std::uint32_t connection_window = 16777216;
};

namespace detail {

using Strand = runtime::Strand;

// The keep-alive interval of the connections a channel opens. It starts at
// the configured one and doubles each time a server ends a connection with
// GOAWAY ENHANCE_YOUR_CALM "too_many_pings", as gRPC's own clients do: that
// server's ping policy is stricter than our pace, and a connection that
// kept it would be closed again. Shared by the copies of a channel's
// endpoint; any thread.
class KeepaliveInterval {
 public:
  explicit KeepaliveInterval(std::chrono::seconds initial) noexcept : seconds_(initial.count()) {}

  std::chrono::seconds current() const noexcept { return std::chrono::seconds(seconds_.load(std::memory_order_relaxed)); }
  // Doubles the interval from `used`, that of the connection the server
  // closed, up to kMaxKeepaliveInterval. A connection opened before an
  // earlier doubling changes nothing, so one burst of such GOAWAYs doubles
  // once. The new interval when this call doubled it.
  std::optional<std::chrono::seconds> double_from(std::chrono::seconds used) noexcept;

 private:
  std::atomic<std::int64_t> seconds_;
};

// Far beyond any useful interval, well inside every timer's range.
inline constexpr std::chrono::seconds kMaxKeepaliveInterval{100ll * 365 * 24 * 3600};

// A pending wait of the reading side, type-erased. complete() defers the
// handler to its own executor; it never runs it inline.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void complete(std::error_code ec) noexcept = 0;
};

template <typename Handler>
class WaiterImpl final : public Waiter {
 public:
  explicit WaiterImpl(Handler h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  void complete(std::error_code ec) noexcept override {
    try {
      auto work = std::move(work_);
      asio::defer(work, [h = std::move(handler_), ec]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec);
      });
    } catch (...) {
      // Only allocation can fail; the handler is destroyed unrun.
    }
  }

 private:
  using Work = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                  asio::execution::outstanding_work.tracked))>;
  Handler handler_;
  Work work_;
};

// The state of one call, shared by the connection (strand) and the reader.
class StreamState {
 public:
  explicit StreamState(std::size_t max_message_size) : assembler(max_message_size) {}

  // --- guarded by mu ---------------------------------------------------------
  std::mutex mu;
  bool notified = false;
  bool headers_ready = false;                   // set-up succeeded
  std::optional<ClientStatus> setup_failure;    // set-up failed
  std::deque<framing::Message> messages;        // received, not yet taken
  std::optional<ClientStatus> terminal;         // the end: OK or an error
  bool reader_waiting = false;
  std::unique_ptr<Waiter> waiter;

  // --- strand only -----------------------------------------------------------
  std::int32_t stream_id = -1;
  util::WipedBytes body;  // the framed request; it carries the session id
  std::size_t body_sent = 0;
  framing::MessageAssembler assembler;
  // Flow control: every DATA byte received is counted in `received` and
  // handed back exactly once; `consumed` is how many have been. Until the
  // assembler fails, its offsets are offsets of this byte count.
  std::uint64_t received = 0;
  std::uint64_t consumed = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // response headers, then trailers
  std::size_t header_bytes = 0;
  bool got_response_headers = false;
  bool finished = false;  // outcome published
  bool dropped = false;   // the reader is gone
  std::optional<std::uint32_t> reset_code;  // RST_STREAM received
  std::optional<asio::steady_timer> deadline_timer;

  // Waits until the connection publishes something new (or the wait is
  // cancelled through the handler's slot: operation_aborted). Completion
  // signature void(std::error_code), on the awaiting coroutine's executor.
  template <typename Token>
  auto async_wait(std::shared_ptr<StreamState> self, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<StreamState> st) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto w = std::make_unique<WaiterImpl<std::decay_t<decltype(handler)>>>(std::move(handler));
          Waiter* id = w.get();
          // The slot is set before the waiter is published: once published,
          // a completion on another thread may clear it at any moment.
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<StreamState>(st), id](asio::cancellation_type type) {
              if (type == asio::cancellation_type::none) return;
              auto s = weak.lock();
              if (!s) return;
              std::unique_ptr<Waiter> taken;
              {
                std::lock_guard lock(s->mu);
                if (s->waiter.get() == id) taken = std::move(s->waiter);
              }
              if (taken) taken->complete(asio::error::operation_aborted);
            });
          }
          std::unique_ptr<Waiter> now;
          {
            std::lock_guard lock(st->mu);
            if (st->notified) {
              now = std::move(w);
            } else {
              st->waiter = std::move(w);
            }
          }
          if (now) now->complete({});
        },
        token, std::move(self));
  }

  // Marks news and wakes the reader. Call without holding mu.
  void notify() noexcept;
};

// The byte stream of one connection.
struct MaybeTlsStream {
  std::variant<asio::ip::tcp::socket, std::unique_ptr<util::TlsStream<asio::ip::tcp::socket>>> value;
  asio::ip::tcp::socket& lowest_layer() noexcept;
};

struct Endpoint {
  std::string host;       // as configured
  std::uint16_t port = 0;
  std::string authority;  // host (IPv6 bracketed) and port
  std::string scheme;     // "https" or "http"
  std::shared_ptr<const TlsConfig> tls;
  ChannelTuning tuning;
  std::optional<std::chrono::steady_clock::duration> connect_timeout;
  // The channel's; a connection pings at the interval current when it opens.
  std::shared_ptr<KeepaliveInterval> keepalive;
  // Where the host came from, when a setting or an argument gave it.
  std::optional<config::Origin> host_origin;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Runs the connector (connector.hpp: resolve, TCP connect, TLS handshake)
  // under the connect timeout and starts the HTTP/2 session. The error is the
  // client's connect error: a wrapper whose cause chain says why.
  static asio::awaitable<std::expected<std::shared_ptr<Connection>, std::shared_ptr<const ClientError>>> open(
      Endpoint endpoint);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False once the connection has closed, failed or received GOAWAY: new
  // calls need a new connection.
  bool usable() const noexcept { return usable_.load(std::memory_order_acquire); }

  // Starts a call: hands the request to the strand. The outcome is published
  // to `state`.
  void start_call(std::shared_ptr<StreamState> state, std::string path);
  // The reader took everything up to `offset`: hand it back to flow control.
  void consumed_to(std::shared_ptr<StreamState> state, std::uint64_t offset);
  // The reader waits for a partial message: hand back everything received.
  void reader_waits(std::shared_ptr<StreamState> state);
  // Arms the wake-up of a call's deadline.
  void arm_deadline(std::shared_ptr<StreamState> state, std::chrono::steady_clock::time_point at);
  // The reader dropped the call: reset the stream if it is still open.
  void drop_call(std::shared_ptr<StreamState> state);
  // Closes the connection (idempotent); open calls fail with `why`.
  void shutdown(std::shared_ptr<const ClientError> why);
  // The owning channel is gone: no new calls; the connection closes once its
  // open calls have ended (at once when there are none).
  void release_when_idle();

  // Number of calls open on the wire (strand-only snapshot for tests).
  std::size_t open_streams_snapshot() const noexcept { return open_count_.load(std::memory_order_relaxed); }
  // The interval this connection pings at.
  std::chrono::seconds keepalive_interval() const noexcept { return keepalive_interval_; }

 private:
  struct Private {};

 public:
  Connection(Private, Strand strand, MaybeTlsStream stream, Endpoint endpoint);

 private:
  friend struct Callbacks;

  bool init_session();
  void want_write();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> read_loop();
  asio::awaitable<void> ping_loop();
  void close(std::shared_ptr<const ClientError> why);
  void submit(std::shared_ptr<StreamState> state, const std::string& path);
  void consume(StreamState& st, std::uint64_t offset);
  void consume_all_of_closed(StreamState& st);
  void end_if_session_done();
  void finish_stream(StreamState& st, std::uint32_t error_code);
  void publish_setup_failure(StreamState& st, ClientStatus status);
  void publish_terminal(StreamState& st, ClientStatus status);
  void on_response_headers(StreamState& st, bool end_stream);
  void on_end_stream(StreamState& st);
  ClientStatus status_from_headers(const StreamState& st) const;
  void fail_stream(StreamState& st, ClientStatus status, bool reset);
  void on_goaway(std::uint32_t code, std::string_view debug_data);
  StreamState* find(std::int32_t id) noexcept;

  Strand strand_;
  MaybeTlsStream stream_;
  Endpoint endpoint_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  std::atomic<std::size_t> open_count_{0};
  std::atomic<bool> usable_{true};
  bool closed_ = false;
  bool writing_ = false;
  util::WipedBytes out_;  // wiped after every write: request bodies pass through it
  asio::steady_timer ping_timer_;
  const std::chrono::seconds keepalive_interval_;
  // Keep-alive pings sent since the last HEADERS or DATA frame, ours or the
  // server's.
  std::uint32_t pings_without_data_ = 0;
  // Waited on by open() until the server's first SETTINGS (or the close).
  asio::steady_timer settings_wait_;
  bool remote_settings_ = false;
  bool owner_gone_ = false;
  bool awaiting_ack_ = false;
  bool ping_acked_ = false;
  std::optional<std::int32_t> goaway_last_id_;
  std::uint32_t goaway_code_ = 0;
  std::optional<std::uint32_t> sent_goaway_code_;  // our own GOAWAY, when nghttp2 sent one
  std::shared_ptr<const ClientError> close_reason_;
};

}  // namespace detail
}  // namespace vantrel::grpc::channel
