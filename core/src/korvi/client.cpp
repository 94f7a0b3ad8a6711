#include "korvi/client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "observability/exporter.hpp"
#include "observability/log.hpp"
#include "runtime/deadline.hpp"
#include "util/url.hpp"

namespace vantrel::korvi::client {

namespace {
thread_local std::vector<std::uintptr_t> blocking_scopes;

// A process forked from inside a blocking delivery runs in none: the
// semaphores named are the parent's clients'. On the forking thread, inside
// fork(); the delivery's scopes then find the list empty as they unwind.
void leave_parents_scopes(void*) noexcept { blocking_scopes.clear(); }
[[maybe_unused]] const bool g_scopes_watched = util::fork::on_child(leave_parents_scopes, nullptr);
}  // namespace

BlockingDeliveryScope::BlockingDeliveryScope(std::uintptr_t identity) { blocking_scopes.push_back(identity); }
BlockingDeliveryScope::~BlockingDeliveryScope() {
  if (!blocking_scopes.empty()) blocking_scopes.pop_back();
}
std::vector<std::uintptr_t> BlockingDeliveryScope::current() { return blocking_scopes; }

asio::awaitable<bool> in_delivery_handler(const runtime::AsyncSemaphore& request_semaphore) {
  auto read = DELIVERY_HANDLER_SEMAPHORES.get();
  const auto scopes = co_await std::move(read);
  if (!scopes) co_return false;
  co_return std::find(scopes->begin(), scopes->end(), semaphore_identity(request_semaphore)) != scopes->end();
}

asio::awaitable<std::expected<runtime::SemaphorePermit, error::Error>> acquire_request_permit(
    runtime::AsyncSemaphore& request_semaphore) {
  using Result = std::expected<runtime::SemaphorePermit, error::Error>;
  auto inside = in_delivery_handler(request_semaphore);
  if (co_await std::move(inside)) {
    if (auto permit = request_semaphore.try_acquire()) co_return Result(std::move(*permit));
    co_return Result(std::unexpect, error::Error(error::Error::HandlerReentrancy{}));
  }
  auto wait = request_semaphore.acquire();
  co_return Result(co_await std::move(wait));
}

}  // namespace vantrel::korvi::client

namespace vantrel::korvi::client {

namespace log = observability::log;
using error::Error;

proto::QueryInfo ClientState::build_query_info(auth::creds::SecretString session_id) const {
  return proto::make_query_info(std::move(session_id), metadata, client_type);
}

proto::QueryInfo ShardDispatch::query_info(auth::creds::SecretString session_id) const {
  proto::QueryInfo info = query_info_template;
  info.auth_token.session_uuid = std::move(session_id);
  return info;
}

std::expected<void, error::Error> ClientState::usable_here() const {
  if (util::fork::inherited(born)) return std::unexpected(error::Error::created_before_fork("this client"));
  return {};
}

ShardDispatch MarketDataClient::shard_dispatch() const {
  return ShardDispatch{state_->build_query_info(auth::creds::SecretString(std::string_view())), state_->config.retry,
                       state_->request_semaphore, state_->session, state_->pool};
}

std::size_t effective_pool_size(const config::DirectConfig& config, const auth::pellam::AuthResponse& response) {
  if (config.market_data.max_concurrent_requests) {
    return std::max<std::size_t>(*config.market_data.max_concurrent_requests, 1);
  }
  return account_allowance_of(response);
}

std::size_t account_allowance_of(const auth::pellam::AuthResponse& response) {
  if (!response.user) return 4;
  return response.user->max_concurrent_requests();
}

std::array<std::int32_t, 4> subscription_tiers_of(const auth::pellam::AuthResponse& response) noexcept {
  std::array<std::int32_t, 4> tiers{-1, -1, -1, -1};
  if (!response.user) return tiers;
  const auto& u = *response.user;
  const std::optional<std::int32_t> raw[4] = {u.stock_subscription, u.options_subscription, u.indices_subscription,
                                              u.interest_rate_subscription};
  for (std::size_t i = 0; i < 4; ++i) {
    if (raw[i] && *raw[i] >= 0 && *raw[i] <= 3) tiers[i] = *raw[i];
  }
  return tiers;
}

asio::awaitable<std::expected<std::vector<grpc::channel::Channel>, error::Error>> open_channel_pool(
    const config::MarketDataConfig& md, std::shared_ptr<const grpc::channel::TlsConfig> tls, std::size_t n) {
  using Result = std::expected<std::vector<grpc::channel::Channel>, error::Error>;
  const grpc::channel::ChannelTuning tuning = grpc::channel::tuning_from_config(md);
  const auto timeout = std::chrono::seconds(static_cast<std::int64_t>(md.connect_timeout_secs));
  const auto max_message = static_cast<std::size_t>(md.max_message_size);
  std::vector<grpc::channel::Channel> channels;
  channels.reserve(n);
  auto close_all = [&channels] {
    for (const auto& c : channels) c.close_connection();
  };
  for (std::size_t i = 0; i < n; ++i) {
    // The client bounds each connect itself, so the one timeout names the
    // connect whatever stage it stalled in.
    auto connect = grpc::channel::Channel::connect(tuning, std::nullopt, md.host, md.tls ? tls : nullptr, max_message,
                                                   md.port, md.host_origin);
    auto bounded = runtime::with_deadline(std::move(connect), timeout);
    auto outcome = co_await std::move(bounded);
    if (!outcome) {
      close_all();
      co_return Result(std::unexpect,
                       Error(Error::Transport{error::TransportErrorKind::ConnectionClosed,
                                              fmt::format("{} connect to {}:{} timed out after {}s",
                                                          md.tls ? "tls" : "h2c", md.host, md.port,
                                                          md.connect_timeout_secs)}));
    }
    if (!*outcome) {
      close_all();
      Error e = std::move(outcome->error());
      if (auto* t = e.get_if<Error::Transport>()) {
        co_return Result(std::unexpect, Error(Error::Transport{t->kind, fmt::format("channel {}: {}", i, t->message)}));
      }
      co_return Result(std::unexpect, std::move(e));
    }
    channels.push_back(std::move(**outcome));
  }
  co_return Result(std::move(channels));
}

asio::awaitable<std::expected<MarketDataClient, error::Error>> MarketDataClient::connect(
    config::DirectConfig config, const auth::creds::Credentials& credentials) {
  using Result = std::expected<MarketDataClient, error::Error>;
  auto validated = std::move(config).validate();
  if (!validated) co_return Result(std::unexpect, std::move(validated.error()));
  if (auto hooked = observability::try_install_exporter({validated->metrics_port}); !hooked) {
    co_return Result(std::unexpect, std::move(hooked.error()));
  }
  config::DirectConfig cfg = std::move(*validated);

  VANTREL_INFO(kLogTarget, "authenticating with Pellam API");
  VANTREL_TRACE(kLogTarget, "Pellam auth URL", log::field("pellam_url", util::loggable_url(cfg.auth.pellam_url)));
  const auto auth_env = auth::pellam::auth_env_for(cfg.market_data_environment);
  auto login = auth::pellam::authenticate_at(cfg.auth.pellam_url, credentials, auth_env,
                                             auth::pellam::ExchangeSettings::from_config(cfg.auth));
  auto response = co_await std::move(login);
  if (!response) co_return Result(std::unexpect, std::move(response.error()));

  if (response->user && response->user->stock_subscription) {
    VANTREL_DEBUG(kLogTarget, "session established (session_id redacted)",
                  log::field("stock_tier", *response->user->stock_subscription));
  } else {
    VANTREL_DEBUG(kLogTarget, "session established (session_id redacted)");
  }
  const auto& md = cfg.market_data;
  VANTREL_DEBUG(kLogTarget, "connecting to KORVI", log::field("host", md.host), log::field("port", md.port),
                log::field("tls", md.tls));

  const std::size_t n = effective_pool_size(cfg, *response);
  std::shared_ptr<const grpc::channel::TlsConfig> tls;
  if (md.tls) {
    auto built = grpc::channel::build_tls_config();
    if (!built) co_return Result(std::unexpect, std::move(built.error()));
    tls = std::move(*built);
  }
  auto open = open_channel_pool(md, tls, n);
  auto channels = co_await std::move(open);
  if (!channels) co_return Result(std::unexpect, std::move(channels.error()));
  auto pool = grpc::pool::ChannelPool::from_channels(std::move(*channels));
  if (!pool) co_return Result(std::unexpect, std::move(pool.error()));
  VANTREL_INFO(kLogTarget, fmt::format("KORVI channel pool connected ({} h2 connections)", n),
               log::field("pool_size", n));

  auto semaphore = std::make_shared<runtime::AsyncSemaphore>(n);
  VANTREL_DEBUG(kLogTarget, "request semaphore initialized", log::field("pool_size", n));
  const auto tiers = subscription_tiers_of(*response);
  const auto failure_memory =
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg.retry.max_delay.to_chrono());
  auto session = auth::session::SessionToken::create(std::move(response->session_id), cfg.auth.pellam_url, auth_env,
                                                     credentials.clone(), auth::pellam::ExchangeSettings::from_config(cfg.auth),
                                                     failure_memory);
  std::string client_type = cfg.auth.client_type;
  // Never destroyed in a forked child: its channels' sockets and timers are
  // registered with the parent's event loop, which the two processes share.
  auto state = std::shared_ptr<const ClientState>(
      new const ClientState{std::move(session), std::move(*pool), std::move(cfg), proto::client_metadata(),
                            std::move(client_type), std::move(semaphore), credentials.clone(), tiers,
                            account_allowance_of(*response)},
      util::fork::DeleteInMakerOnly{});
  co_return Result(MarketDataClient(std::move(state)));
}

}  // namespace vantrel::korvi::client
