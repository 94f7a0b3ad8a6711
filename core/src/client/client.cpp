#include "client/client.hpp"

#include <utility>

#include "observability/log.hpp"
#include "observability/metrics.hpp"

namespace vantrel::client {

std::string_view tier_label(std::int32_t tier) noexcept {
  if (tier == -1) return "Unknown";
  if (tier <= 0) return "Free";
  switch (tier) {
    case 1:
      return "Value";
    case 2:
      return "Standard";
    default:
      return "Pro";
  }
}

Client::Client(korvi::MarketDataClient market_data, auth::creds::Credentials credentials)
    : market_data_(std::move(market_data)),
      credentials_(std::move(credentials)),
      streaming_(StreamingState::create()) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (streaming_) StreamingState::quiesce_detached(std::move(streaming_));
    market_data_ = std::move(other.market_data_);
    credentials_ = std::move(other.credentials_);
    streaming_ = std::move(other.streaming_);
    seams_ = std::move(other.seams_);
    dispatcher_spawn_ = std::move(other.dispatcher_spawn_);
  }
  return *this;
}

Client::~Client() {
  // A moved-from client has no streaming state to stop.
  if (streaming_) StreamingState::quiesce_detached(std::move(streaming_));
}

asio::awaitable<std::expected<Client, error::Error>> Client::connect(auth::creds::Credentials credentials,
                                                                    config::DirectConfig config) {
  auto market_data = co_await korvi::MarketDataClient::connect(std::move(config), credentials);
  if (!market_data) co_return std::unexpected(std::move(market_data.error()));
  co_return Client(std::move(*market_data), std::move(credentials));
}

asio::awaitable<std::expected<std::string, error::Error>> Client::session_uuid() const {
  if (auto here = market_data_.state()->usable_here(); !here) co_return std::unexpected(std::move(here.error()));
  auth::creds::SecretString id = co_await market_data_.session().current_uuid();
  co_return std::string(id.expose_secret());
}

std::array<std::string_view, 4> Client::subscription_info() const noexcept {
  const auto& tiers = market_data_.subscription_tiers();
  return {tier_label(tiers[0]), tier_label(tiers[1]), tier_label(tiers[2]), tier_label(tiers[3])};
}

// --- streaming --------------------------------------------------------------------

StartInputs Client::start_inputs(util::AbortFlag abort, HeldDelivery* hold) const {
  return StartInputs{&credentials_, &config(), seams_, dispatcher_spawn_, abort, hold};
}

std::expected<std::uint64_t, error::Error> Client::start_streaming_scoped(EventHandler handler, PassScope scope,
                                                                         util::AbortFlag abort, HeldDelivery* hold) {
  return start_scoped(std::move(handler), std::move(scope), abort, std::nullopt, hold);
}

std::expected<std::uint64_t, error::Error> Client::start_scoped(EventHandler handler, PassScope scope,
                                                                util::AbortFlag abort,
                                                                std::optional<std::uint64_t> claimed,
                                                                HeldDelivery* hold) {
  DispatcherBody body = [handler = std::move(handler), scope = std::move(scope)](
                            const std::shared_ptr<ReadyLatch>& latch, std::shared_ptr<strave::StreamingClient> session,
                            std::shared_ptr<StreamingState> state) mutable {
    start_dispatcher(latch, std::move(handler), std::move(scope), std::move(session), std::move(state));
  };
  auto started = start_session(streaming_, start_inputs(abort, hold), std::move(body), true, nullptr, claimed);
  if (!started) return std::unexpected(std::move(started.error()));
  return started->second;
}

std::expected<std::pair<std::shared_ptr<strave::StreamingClient>, std::uint64_t>, error::Error>
Client::start_streaming_batches(std::shared_ptr<strave::batch_reader::Shared> shared, std::size_t batch_size,
                                std::chrono::nanoseconds linger, strave::batch_reader::Backpressure backpressure,
                                util::AbortFlag abort, HeldDelivery* hold) {
  // Wakes a dispatcher blocked on a full queue when a teardown cannot wait.
  std::move_only_function<void()> callback = [shared] { shared->close_and_wake(); };
  DispatcherBody body = [shared, batch_size, linger, backpressure](const std::shared_ptr<ReadyLatch>& latch,
                                                                   std::shared_ptr<strave::StreamingClient> session,
                                                                   std::shared_ptr<StreamingState> state) {
    start_batch_dispatcher(latch, shared, batch_size, linger, backpressure, std::move(session), std::move(state));
  };
  return start_session(streaming_, start_inputs(abort, hold), std::move(body), false, std::move(callback));
}

std::expected<void, error::Error> Client::reconnect_streaming_scoped(EventHandler handler, PassScope scope,
                                                                    util::AbortFlag abort,
                                                                    std::optional<std::uint64_t>* published,
                                                                    HeldDelivery* hold) {
  observability::metrics::increment_counter("vantrel.strave.reconnects");
  if (published != nullptr) published->reset();
  ContractSubscriptions per_contract;
  FullSubscriptions full;
  if (auto live = streaming_->live()) {
    per_contract = live->active_subscriptions();
    full = live->active_full_subscriptions();
  } else if (auto saved = streaming_->saved_subscriptions()) {
    per_contract = std::move(saved->first);
    full = std::move(saved->second);
  }
  // The start claims the generation this stop leaves: a close after it, even
  // before the start begins, fails the start.
  const std::uint64_t claimed = streaming_->stop_for_reconnect(per_contract, full);
  auto started = start_scoped(std::move(handler), std::move(scope), abort, claimed, hold);
  if (!started) return std::unexpected(std::move(started.error()));
  if (published != nullptr) *published = *started;
  return restore_subscriptions(per_contract, full);
}

std::expected<void, error::Error> Client::subscribe(const strave::Subscription& subscription) {
  auto live = streaming_->live();
  if (!live) return std::unexpected(streaming_not_started());
  return live->subscribe(subscription);
}

std::expected<void, error::Error> Client::unsubscribe(const strave::Subscription& subscription) {
  auto live = streaming_->live();
  if (!live) return std::unexpected(streaming_not_started());
  return live->unsubscribe(subscription);
}

std::expected<void, error::Error> Client::restore_subscriptions(const ContractSubscriptions& per_contract,
                                                                const FullSubscriptions& full) {
  const auto& reconnect = config().reconnect;
  auto failed = client::restore_subscriptions(per_contract, full, reconnect.replay_pace_ms,
                                              reconnect.replay_burst_size,
                                              [this](const strave::Subscription& s) { return subscribe(s); });
  if (failed.empty()) return {};
  return std::unexpected(partial_reconnect(failed));
}

void Client::stop_streaming(bool bounded) noexcept {
  if (streaming_) streaming_->stop(/*detach_join=*/bounded);
}

void Client::close() noexcept {
  if (streaming_) streaming_->close();
}

void Client::undo_start(std::uint64_t generation) noexcept {
  if (streaming_) streaming_->undo_start(generation);
}

bool Client::is_streaming() const {
  if (!streaming_ || !streaming_->slot_is_active()) return false;
  return !streaming_->record_failed();
}

}  // namespace vantrel::client
