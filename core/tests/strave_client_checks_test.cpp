#include "strave/client_checks.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace strave_client_checks_test {

namespace {

namespace checks = vantrel::strave::client_checks;
using vantrel::error::Error;
using vantrel::strave::protocol::contract::Contract;
using vantrel::strave::protocol::subscription::FullSubscriptionKind;
using vantrel::strave::protocol::subscription::SubscriptionKind;
using vantrel::zelko::types::enums::SecType;

std::string outcome(const std::expected<void, Error>& r) { return r ? "ok" : r.error().to_string(); }

Contract of(SecType t, std::string root = "SPY") {
  Contract c;
  c.symbol = std::make_shared<const std::string>(std::move(root));
  c.sec_type = t;
  return c;
}

TEST(StraveClientChecks, BuildSettingsRingFirstThenRangesInOrder) {
  using Cfg = vantrel::config::strave::StreamingConfig;
  struct Case {
    const char* label;
    void (*change)(Cfg&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"defaults", [](Cfg&) {}, "ok"},
      {"ring 100", [](Cfg& c) { c.ring_size = 100; },
       "configuration error (strave.ring_size): ring_size 100 must be a power of two; nearest valid value is 128"},
      {"ring before ranges", [](Cfg& c) { c.ring_size = 32; c.timeout_ms = 1; },
       "configuration error (strave.ring_size): ring_size 32 is below the minimum of 64"},
      {"read timeout 99", [](Cfg& c) { c.timeout_ms = 99; },
       Error::config_out_of_range("strave.read_timeout_ms", 99, 100, 60000).to_string()},
      {"connect then ping", [](Cfg& c) { c.connect_timeout_ms = 999; c.ping_interval_ms = 1; },
       Error::config_out_of_range("strave.connect_timeout_ms", 999, 1000, 60000).to_string()},
      {"ping", [](Cfg& c) { c.ping_interval_ms = 300001; },
       Error::config_out_of_range("strave.ping_interval_ms", 300001, 100, 300000).to_string()},
      {"slice", [](Cfg& c) { c.io_read_slice_ms = 9; },
       Error::config_out_of_range("strave.io_read_slice_ms", 9, 10, 500).to_string()},
      {"idle", [](Cfg& c) { c.keepalive_idle_secs = 0; },
       Error::config_out_of_range("strave.keepalive_idle_secs", 0, 1, 7200).to_string()},
      {"interval", [](Cfg& c) { c.keepalive_interval_secs = 76; },
       Error::config_out_of_range("strave.keepalive_interval_secs", 76, 1, 75).to_string()},
      {"retries", [](Cfg& c) { c.keepalive_retries = 11; },
       Error::config_out_of_range("strave.keepalive_retries", 11, 1, 10).to_string()},
      {"park huge", [](Cfg& c) { c.park_interval_us = std::numeric_limits<std::uint64_t>::max(); },
       Error::config_out_of_range("strave.park_interval_us", std::numeric_limits<std::int64_t>::max(), 50, 1000000)
           .to_string()},
      {"edges", [](Cfg& c) { c.timeout_ms = 100; c.io_read_slice_ms = 500; c.park_interval_us = 50; }, "ok"},
  };
  for (const auto& c : cases) {
    Cfg cfg;
    c.change(cfg);
    EXPECT_EQ(outcome(checks::check_build_settings(cfg)), c.want) << c.label;
  }
}

TEST(StraveClientChecks, PerContractKindsTheFeedServes) {
  const std::string index_tail = "; the server accepts the subscribe and then never sends a tick. Index publishes "
                                 "trade and market_value.): unsupported per-contract subscription";
  struct Case {
    SubscriptionKind kind;
    SecType sec;
    std::string want;
  };
  const std::vector<Case> cases = {
      {SubscriptionKind::Quote, SecType::Index,
       "configuration error (Subscription::contract: Index contracts have no Quote stream upstream" + index_tail},
      {SubscriptionKind::OpenInterest, SecType::Index,
       "configuration error (Subscription::contract: Index contracts have no OpenInterest stream upstream" +
           index_tail},
      {SubscriptionKind::OpenInterest, SecType::Stock,
       "configuration error (Subscription::contract: Stock contracts have no OpenInterest stream upstream; the server "
       "accepts the subscribe and then never sends a tick. Stock publishes quote, trade and market_value.): "
       "unsupported per-contract subscription"},
      {SubscriptionKind::OpenInterest, SecType::Rate,
       "configuration error (Subscription::contract: Rate contracts have no OpenInterest stream upstream; the server "
       "accepts the subscribe and then never sends a tick. Rate publishes quote, trade and market_value.): "
       "unsupported per-contract subscription"},
      {SubscriptionKind::OpenInterest, SecType::Option, "ok"},
      {SubscriptionKind::Quote, SecType::Stock, "ok"},
      {SubscriptionKind::Quote, SecType::Option, "ok"},
      {SubscriptionKind::Trade, SecType::Index, "ok"},
      {SubscriptionKind::MarketValue, SecType::Index, "ok"},
      {SubscriptionKind::MarketValue, SecType::Rate, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(checks::check_contract_subscription(c.kind, of(c.sec), false)), c.want);
    // Unsubscribing never refuses a kind.
    EXPECT_EQ(outcome(checks::check_contract_subscription(c.kind, of(c.sec), true)), "ok");
  }
}

TEST(StraveClientChecks, TheRootMustFitTheWire) {
  const auto too_long = Error::config_invalid(
      "contract.symbol", "contract symbol too long: 17 bytes (wire format caps the encoded root at 16 bytes)");
  for (bool unsubscribe : {false, true}) {
    EXPECT_EQ(outcome(checks::check_contract_subscription(SubscriptionKind::Trade, of(SecType::Stock, ""),
                                                          unsubscribe)),
              Error::config_missing("contract.symbol").to_string());
    EXPECT_EQ(outcome(checks::check_contract_subscription(SubscriptionKind::Trade,
                                                          of(SecType::Stock, std::string(16, 'A')), unsubscribe)),
              "ok");
    EXPECT_EQ(outcome(checks::check_contract_subscription(SubscriptionKind::Trade,
                                                          of(SecType::Stock, std::string(17, 'A')), unsubscribe)),
              too_long.to_string());
  }
  // The kind is judged before the root.
  EXPECT_NE(outcome(checks::check_contract_subscription(SubscriptionKind::Quote, of(SecType::Index, ""), false))
                .find("Subscription::contract"),
            std::string::npos);
}

TEST(StraveClientChecks, FullStreamBroadcasts) {
  const std::string unknown =
      "configuration error (Subscription::full: Unknown is not a security type the feed publishes, so there is no "
      "full-stream Trades broadcast to subscribe to or unsubscribe from.): unsupported full-stream subscription";
  const std::string oi_stock =
      "configuration error (Subscription::full: Stock has no full-stream OpenInterest broadcast upstream; the server "
      "accepts the subscribe and then never sends a tick. Open interest is published only for options.): "
      "unsupported full-stream subscription";
  const std::string trades_index =
      "configuration error (Subscription::full: Index has no full-stream Trades broadcast upstream; the server "
      "accepts the subscribe and then never sends a tick. Full-stream Trades is published for Stock and Option; "
      "subscribe per-contract instead (for example Contract::index(\"VIX\").trade()).): unsupported full-stream "
      "subscription";
  struct Case {
    FullSubscriptionKind kind;
    SecType sec;
    bool unsubscribe;
    std::string want;
  };
  const std::vector<Case> cases = {
      {FullSubscriptionKind::Trades, SecType::Unknown, false, unknown},
      {FullSubscriptionKind::Trades, SecType::Unknown, true, unknown},
      {FullSubscriptionKind::OpenInterest, SecType::Stock, false, oi_stock},
      {FullSubscriptionKind::OpenInterest, SecType::Stock, true, "ok"},
      {FullSubscriptionKind::OpenInterest, SecType::Option, false, "ok"},
      {FullSubscriptionKind::Trades, SecType::Index, false, trades_index},
      {FullSubscriptionKind::Trades, SecType::Rate, true, "ok"},
      {FullSubscriptionKind::Trades, SecType::Stock, false, "ok"},
      {FullSubscriptionKind::Trades, SecType::Option, false, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(checks::check_full_subscription(c.kind, c.sec, c.unsubscribe)), c.want);
  }
}

}  // namespace

}  // namespace strave_client_checks_test
