#pragma once
// The one client object of the library: the configuration, the credentials,
// the connected market-data client and the account's subscription tiers.
// The Python Client, AsyncClient and MarketDataClient each wrap one behind a
// shared reference, and the views made from them share it.
//
// Guarantees:
// - connect opens the market-data side only (login, channel pool, session);
//   nothing of streaming is opened until streaming starts.
// - close is idempotent and never fails; reads of the session and the tiers
//   stay valid after it (views obtained earlier keep working).

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "auth/creds.hpp"
#include "config/config.hpp"
#include "error.hpp"
#include "korvi/client.hpp"

namespace vantrel::client {

// "Unknown" for -1 (the login answer gave no tier), "Free" for 0 and other
// negatives, then "Value", "Standard", and "Pro" from 3 up.
std::string_view tier_label(std::int32_t tier) noexcept;

class Client {
 public:
  // Logs in and opens the market-data channel pool with `config` (validated
  // there). Any failure is returned and nothing is kept.
  static asio::awaitable<std::expected<Client, error::Error>> connect(auth::creds::Credentials credentials,
                                                                     config::DirectConfig config);

  const korvi::MarketDataClient& market_data() const noexcept { return market_data_; }
  const config::DirectConfig& config() const noexcept { return market_data_.config(); }

  // The current session id, as the latest session refresh left it.
  asio::awaitable<std::expected<std::string, error::Error>> session_uuid() const;

  // The tier labels of stock, options, indices and interest rate, in that order.
  std::array<std::string_view, 4> subscription_info() const noexcept;
  const std::array<std::int32_t, 4>& subscription_tiers() const noexcept {
    return market_data_.subscription_tiers();
  }

  // Stops streaming, if any. Idempotent.
  void close() noexcept;
  // Whether a live streaming session exists.
  bool is_streaming() const noexcept { return false; }

 private:
  explicit Client(korvi::MarketDataClient market_data) : market_data_(std::move(market_data)) {}

  korvi::MarketDataClient market_data_;
};

}  // namespace vantrel::client
