#pragma once
// The market-data client core: the connected client, request permits and
// the delivery-handler re-entrancy rule.
//
// MarketDataClient is built only by connect(): it logs in, opens one HTTP/2
// connection per request permit and is immutable from then on. Its state is
// shared (ClientState): every builder, request and dispatch bundle holds a
// reference, so none of them can outlive what it reads, and every handle
// sees the same request semaphore.
//
// Every market-data request holds one permit of its client's request
// semaphore for its whole attempt loop. A streamed request keeps its permit
// while its delivery handler runs; a request that handler issues on the same
// client while every permit is taken would wait for ever, so it fails at once
// instead. Delivery scopes mark the tasks in which a handler runs.

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "auth/creds.hpp"
#include "auth/pellam.hpp"
#include "auth/session.hpp"
#include "config/config.hpp"
#include "error.hpp"
#include "grpc/channel.hpp"
#include "grpc/pool.hpp"
#include "grpc/tls.hpp"
#include "korvi/builders_fwd_generated.hpp"
#include "korvi/symbol_input.hpp"
#include "proto/messages.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task_local.hpp"
#include "util/duration.hpp"
#include "util/fork.hpp"

namespace vantrel::korvi::client {

// The identities of the request semaphores whose delivery handler is running
// in the calling task, innermost last; absent outside every delivery scope.
// Only in_delivery_scope adds to it.
inline runtime::TaskLocal<std::vector<std::uintptr_t>> DELIVERY_HANDLER_SEMAPHORES;

// A semaphore's identity: its address, the same for every handle to it.
inline std::uintptr_t semaphore_identity(const runtime::AsyncSemaphore& semaphore) noexcept {
  return reinterpret_cast<std::uintptr_t>(&semaphore);
}

// True when the calling task runs inside a delivery scope of `request_semaphore`.
asio::awaitable<bool> in_delivery_handler(const runtime::AsyncSemaphore& request_semaphore);

// Runs `op` with the calling task's delivery scopes extended by `identity`;
// the previous scopes are in force again when `op` ends or is dropped.
template <typename R>
asio::awaitable<R> in_delivery_scope(std::uintptr_t identity, asio::awaitable<R> op) {
  auto read = DELIVERY_HANDLER_SEMAPHORES.get();
  std::optional<std::vector<std::uintptr_t>> current = co_await std::move(read);
  std::vector<std::uintptr_t> scopes = current ? std::move(*current) : std::vector<std::uintptr_t>{};
  scopes.push_back(identity);
  auto scoped = DELIVERY_HANDLER_SEMAPHORES.scope(std::move(scopes), std::move(op));
  if constexpr (std::is_void_v<R>) {
    co_await std::move(scoped);
  } else {
    co_return co_await std::move(scoped);
  }
}

// Marks the calling thread as running a blocking delivery handler of the
// semaphore `identity` while it lives. A request created on that thread in
// the meantime runs in that delivery scope, wherever it is then driven.
class BlockingDeliveryScope {
 public:
  explicit BlockingDeliveryScope(std::uintptr_t identity);
  ~BlockingDeliveryScope();
  BlockingDeliveryScope(const BlockingDeliveryScope&) = delete;
  BlockingDeliveryScope& operator=(const BlockingDeliveryScope&) = delete;

  // The scopes open on the calling thread, outermost first.
  static std::vector<std::uintptr_t> current();
};

// One permit of `request_semaphore`. Inside a delivery handler of the same
// semaphore a permit is taken only when one is free, else HandlerReentrancy
// at once (holding nothing); elsewhere it waits, first come first served.
// Cancelling the wait withdraws it (asio::system_error operation_aborted).
asio::awaitable<std::expected<runtime::SemaphorePermit, error::Error>> acquire_request_permit(
    runtime::AsyncSemaphore& request_semaphore);

inline constexpr std::string_view kLogTarget = "vantrel::korvi::client";

// What a connected client holds, in release order.
struct ClientState {
  auth::session::SessionToken session;
  grpc::pool::ChannelPool pool;
  config::DirectConfig config;  // validated
  std::map<std::string, std::string> metadata;  // {"client": "terminal"}
  std::string client_type;
  std::shared_ptr<runtime::AsyncSemaphore> request_semaphore;  // one permit per channel
  auth::creds::Credentials credentials;
  // Stock, options, indices and interest-rate tiers: 0 Free .. 3 Pro, -1
  // when the user record lacks it, holds 4 or more, or is absent.
  std::array<std::int32_t, 4> subscription_tiers{-1, -1, -1, -1};
  // What the account may hold open at once, whatever this client's own
  // limit: the login's allowance (account_allowance_of).
  std::size_t account_allowance = 4;
  // The process that connected: a forked child's copy is the parent's
  // connections on the parent's runtime, which the child never touches
  // (nor destroys: see connect).
  util::fork::Generation born = util::fork::generation();

  // Before every request: fails at once in a forked child.
  std::expected<void, error::Error> usable_here() const;

  // The metadata of one request carrying `session_id`.
  proto::QueryInfo build_query_info(auth::creds::SecretString session_id) const;
};

// What the bands of a split request need of their client.
struct ShardDispatch {
  proto::QueryInfo query_info_template;  // empty session id
  config::retry::RetryPolicy retry;
  std::shared_ptr<runtime::AsyncSemaphore> request_semaphore;
  auth::session::SessionToken session;
  grpc::pool::ChannelPool pool;

  // The template with the band's own session id.
  proto::QueryInfo query_info(auth::creds::SecretString session_id) const;
};

class MarketDataClient {
 public:
  // Validates `config`, logs in, opens the channel pool one connection after
  // another and sets up the semaphore and the session. Any failure returns
  // at once and closes what was opened.
  static asio::awaitable<std::expected<MarketDataClient, error::Error>> connect(
      config::DirectConfig config, const auth::creds::Credentials& credentials);

  proto::QueryInfo build_query_info(auth::creds::SecretString session_id) const {
    return state_->build_query_info(std::move(session_id));
  }
  // The least-loaded channel; the pick's guard is held for one attempt.
  grpc::pool::ChannelPool::Pick channel() const { return state_->pool.next(); }
  ShardDispatch shard_dispatch() const;

  runtime::AsyncSemaphore& request_semaphore() const { return *state_->request_semaphore; }
  const auth::session::SessionToken& session() const noexcept { return state_->session; }
  const config::DirectConfig& config() const noexcept { return state_->config; }
  const grpc::pool::ChannelPool& pool() const noexcept { return state_->pool; }
  const std::string& client_type() const noexcept { return state_->client_type; }
  const std::array<std::int32_t, 4>& subscription_tiers() const noexcept { return state_->subscription_tiers; }
  std::size_t account_allowance() const noexcept { return state_->account_allowance; }
  const std::shared_ptr<const ClientState>& state() const noexcept { return state_; }

  // The endpoint factories: one per builder row of the endpoint table.
#include "korvi/client_factories_generated.inc"

  // The list methods, each with its _with_deadline twin.
#include "korvi/list_endpoints_generated.inc"

 private:
  explicit MarketDataClient(std::shared_ptr<const ClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<const ClientState> state_;
};

// The pool size: the configured max_concurrent_requests (at least 1), else
// the account's allowance.
std::size_t effective_pool_size(const config::DirectConfig& config, const auth::pellam::AuthResponse& response);
// The requests the account may hold open at once: 4 without a user record,
// else the tier allowance (1, 2, 4 or 8).
std::size_t account_allowance_of(const auth::pellam::AuthResponse& response);

// The four subscription tiers of a login answer (-1 where unknown).
std::array<std::int32_t, 4> subscription_tiers_of(const auth::pellam::AuthResponse& response) noexcept;

// Opens `n` channels one after another, each bounded by the connect
// timeout; on failure the channels opened so far are closed.
asio::awaitable<std::expected<std::vector<grpc::channel::Channel>, error::Error>> open_channel_pool(
    const config::MarketDataConfig& market_data, std::shared_ptr<const grpc::channel::TlsConfig> tls, std::size_t n);

}  // namespace vantrel::korvi::client

namespace vantrel::korvi {
using client::MarketDataClient;
}
