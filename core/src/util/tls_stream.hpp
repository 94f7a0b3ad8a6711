#pragma once
// A TLS session over an asio stream: asio's own TLS engine and operations
// (asio::ssl::detail), with each OpenSSL step of the engine inside a token
// of the TLS gate (util/tls_gate.hpp): a handshake step, the encryption of a
// record, the decryption of one, the close alert. Between the steps (a wait
// for the socket, or for the other direction's operation to end) the thread
// holds no token, so neither the exit nor a fork waits on a session that
// waits for its peer. asio::ssl::stream drives the same engine, but its
// steps cannot be told apart from its waits from outside.
//
//   util::TlsStream<asio::ip::tcp::socket> tls(std::move(socket), context);
//   co_await tls.async_handshake(asio::ssl::stream_base::client, token);
//   co_await asio::async_write(tls, buffers, token);
//
// Guarantees:
// - asio::ssl::stream's asynchronous operations (handshake, read_some,
//   write_some, shutdown; any completion token) with its completions, its
//   rules (one read and one write in flight at a time) and its SSL object.
// - A completion handler runs outside any token.
// - The SSL object is made and freed inside a token; once the exit has
//   closed the gate, the making or the freeing thread parks.
// - DeleteInStep frees a TLS context inside a token, for an owner that may
//   let it go on any thread.

#include <asio/async_result.hpp>
#include <asio/detail/non_const_lvalue.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/detail/engine.hpp>
#include <asio/ssl/detail/handshake_op.hpp>
#include <asio/ssl/detail/io.hpp>
#include <asio/ssl/detail/read_op.hpp>
#include <asio/ssl/detail/shutdown_op.hpp>
#include <asio/ssl/detail/stream_core.hpp>
#include <asio/ssl/detail/write_op.hpp>
#include <asio/ssl/stream_base.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "util/tls_gate.hpp"

namespace vantrel::util {

template <typename Next>
class TlsStream : public asio::ssl::stream_base {
 public:
  using next_layer_type = Next;
  using lowest_layer_type = typename Next::lowest_layer_type;
  using executor_type = typename lowest_layer_type::executor_type;

  template <typename Arg>
  TlsStream(Arg&& next, asio::ssl::context& context) : next_(std::forward<Arg>(next)) {
    const tls_gate::Token token;
    core_.emplace(context.native_handle(), next_.lowest_layer().get_executor());
  }

  // No operation may be in flight.
  ~TlsStream() {
    const tls_gate::Token token;
    core_.reset();
  }

  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() noexcept { return next_.lowest_layer().get_executor(); }
  SSL* native_handle() noexcept { return core_->engine_.native_handle(); }
  next_layer_type& next_layer() noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.lowest_layer(); }

  template <typename CompletionToken>
  auto async_handshake(handshake_type type, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        Initiate{this}, token, Step<asio::ssl::detail::handshake_op>{asio::ssl::detail::handshake_op(type)});
  }

  template <typename MutableBuffers, typename CompletionToken>
  auto async_read_some(const MutableBuffers& buffers, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, std::size_t)>(
        Initiate{this}, token,
        Step<asio::ssl::detail::read_op<MutableBuffers>>{asio::ssl::detail::read_op<MutableBuffers>(buffers)});
  }

  template <typename ConstBuffers, typename CompletionToken>
  auto async_write_some(const ConstBuffers& buffers, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, std::size_t)>(
        Initiate{this}, token,
        Step<asio::ssl::detail::write_op<ConstBuffers>>{asio::ssl::detail::write_op<ConstBuffers>(buffers)});
  }

  template <typename CompletionToken>
  auto async_shutdown(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        Initiate{this}, token, Step<asio::ssl::detail::shutdown_op>{asio::ssl::detail::shutdown_op()});
  }

 private:
  // One of asio's operations, each of its engine steps inside a token.
  template <typename Op>
  struct Step {
    Op op;

    static constexpr const char* tracking_name() { return Op::tracking_name(); }

    asio::ssl::detail::engine::want operator()(asio::ssl::detail::engine& engine, std::error_code& ec,
                                               std::size_t& bytes_transferred) const {
      const tls_gate::Token token;
      return op(engine, ec, bytes_transferred);
    }

    template <typename Handler>
    void call_handler(Handler& handler, const std::error_code& ec, const std::size_t& bytes_transferred) const {
      op.call_handler(handler, ec, bytes_transferred);
    }
  };

  struct Initiate {
    TlsStream* self;

    using executor_type = typename TlsStream::executor_type;
    executor_type get_executor() const noexcept { return self->get_executor(); }

    template <typename Handler, typename Op>
    void operator()(Handler&& handler, const Op& op) const {
      asio::detail::non_const_lvalue<Handler> h(handler);
      asio::ssl::detail::async_io(self->next_, *self->core_, op, h.value);
    }
  };

  Next next_;
  // Emplaced and reset inside a token (the engine's SSL object).
  std::optional<asio::ssl::detail::stream_core> core_;
};

// SSL_CTX_free gives back what the context holds in OpenSSL's shared
// tables: one step.
struct DeleteInStep {
  void operator()(asio::ssl::context* context) const noexcept {
    const tls_gate::Token token;
    delete context;
  }
};

}  // namespace vantrel::util
