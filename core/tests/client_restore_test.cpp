#include "client/restore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "observability/log.hpp"

namespace client_restore_test {

namespace {

using namespace std::chrono_literals;
using vantrel::client::ContractSubscriptions;
using vantrel::client::FullSubscriptions;
using vantrel::client::Subscription;
using vantrel::client::SubscriptionKind;
using vantrel::error::Error;
using vantrel::strave::protocol::contract::Contract;
using vantrel::strave::protocol::subscription::FullSubscriptionKind;
using vantrel::util::Duration;
using vantrel::zelko::types::enums::SecType;
namespace vlog = vantrel::observability::log;

Contract stock(const char* root) { return Contract::stock(root); }

std::string describe(const Subscription& s) {
  if (auto* p = s.per_contract()) {
    return std::string(vantrel::strave::protocol::subscription::to_string(p->kind)) + " " +
           std::string(p->contract.symbol_text());
  }
  auto* f = s.full_stream();
  return std::string(vantrel::strave::protocol::subscription::to_string(f->kind)) + " " +
         std::string(vantrel::zelko::types::enums::to_string(f->sec_type));
}

struct Recorder {
  std::vector<std::string> calls;  // subscribes and pauses, in order
  std::vector<std::pair<Duration, Duration>> draws;
  std::vector<std::string> refuse;  // subscriptions that fail

  vantrel::client::SubscribeFn subscribe() {
    return [this](const Subscription& s) -> std::expected<void, Error> {
      calls.push_back(describe(s));
      for (const auto& r : refuse) {
        if (r == describe(s)) return std::unexpected(Error::Stream{vantrel::error::StreamErrorKind::Disconnected, "x"});
      }
      return {};
    };
  }
  vantrel::strave::io_loop::RandomDuration random() {
    return [this](Duration lo, Duration hi) {
      draws.emplace_back(lo, hi);
      return lo;
    };
  }
  vantrel::strave::io_loop::Sleep sleep() {
    return [this](std::chrono::nanoseconds d) {
      calls.push_back("pause " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
    };
  }
};

const ContractSubscriptions kContracts = {{SubscriptionKind::Quote, stock("AAPL")},
                                          {SubscriptionKind::Trade, stock("MSFT")},
                                          {SubscriptionKind::Quote, stock("SPY")}};
const FullSubscriptions kFull = {{SubscriptionKind::Trade, SecType::Stock},
                                 {SubscriptionKind::Quote, SecType::Option},
                                 {SubscriptionKind::OpenInterest, SecType::Option}};

TEST(ClientRestore, SubscribesInOrderAndPausesAfterEachBurst) {
  struct Case {
    std::uint32_t burst;
    std::uint64_t pace_ms;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> all = {"Quote AAPL", "Trade MSFT", "Quote SPY", "Trades Stock",
                                        "OpenInterest Option"};
  const std::vector<Case> cases = {
      {2, 5, {"Quote AAPL", "Trade MSFT", "pause 4000", "Quote SPY", "Trades Stock", "pause 4000",
              "OpenInterest Option", "pause 4000"}},
      // The skipped Quote entry still counts for pacing.
      {0, 5, {"Quote AAPL", "pause 4000", "Trade MSFT", "pause 4000", "Quote SPY", "pause 4000", "Trades Stock",
              "pause 4000", "pause 4000", "OpenInterest Option", "pause 4000"}},
      {1, 0, all},
      {50, 5, all},
  };
  for (const auto& c : cases) {
    Recorder r;
    auto failed = vantrel::client::restore_subscriptions(kContracts, kFull, c.pace_ms, c.burst, r.subscribe(),
                                                         r.random(), r.sleep());
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(r.calls, c.calls) << "burst " << c.burst;
    for (const auto& [lo, hi] : r.draws) {
      EXPECT_EQ(lo, Duration::from_millis(4));
      EXPECT_EQ(hi, Duration::from_millis(6));
    }
  }
}

TEST(ClientRestore, FailuresAreCollectedAndLogged) {
  Recorder r;
  r.refuse = {"Trade MSFT", "OpenInterest Option"};
  vlog::ScopedCapture capture(vlog::Level::Warn);
  auto failed =
      vantrel::client::restore_subscriptions(kContracts, kFull, 0, 1, r.subscribe(), r.random(), r.sleep());
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(describe(failed[0]), "Trade MSFT");
  EXPECT_EQ(describe(failed[1]), "OpenInterest Option");
  std::vector<std::string> messages;
  for (const auto& e : capture.events_with_target("vantrel::client")) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"failed to re-subscribe after reconnect",
                                                "full-type subscription is not supported for this kind, skipping",
                                                "failed to re-subscribe full-type after reconnect"}));
  const Error e = vantrel::client::partial_reconnect(failed);
  EXPECT_EQ(e.to_string(), "partial reconnect: 2 subscription(s) failed to restore");
  const auto* pr = e.get_if<Error::PartialReconnect>();
  ASSERT_NE(pr, nullptr);
  EXPECT_EQ(pr->failed[0].first, SubscriptionKind::Trade);
  EXPECT_EQ(pr->failed[0].second.symbol_text(), "MSFT");
  EXPECT_EQ(pr->failed[1].first, SubscriptionKind::OpenInterest);
  EXPECT_EQ(pr->failed[1].second.sec_type, SecType::Option);
}

}  // namespace

}  // namespace client_restore_test
