#include "client/client.hpp"

#include <utility>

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

asio::awaitable<std::expected<Client, error::Error>> Client::connect(auth::creds::Credentials credentials,
                                                                    config::DirectConfig config) {
  auto market_data = co_await korvi::MarketDataClient::connect(std::move(config), credentials);
  if (!market_data) co_return std::unexpected(std::move(market_data.error()));
  co_return Client(std::move(*market_data));
}

asio::awaitable<std::expected<std::string, error::Error>> Client::session_uuid() const {
  auth::creds::SecretString id = co_await market_data_.session().current_uuid();
  co_return std::string(id.expose_secret());
}

std::array<std::string_view, 4> Client::subscription_info() const noexcept {
  const auto& tiers = market_data_.subscription_tiers();
  return {tier_label(tiers[0]), tier_label(tiers[1]), tier_label(tiers[2]), tier_label(tiers[3])};
}

void Client::close() noexcept {
  // The market-data side needs no stop: its channels close with the last
  // reference. Streaming joins here with its own teardown.
}

}  // namespace vantrel::client
