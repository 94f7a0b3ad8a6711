#include "client/restore.hpp"

#include <optional>
#include <string>

#include "observability/log.hpp"

namespace vantrel::client {

namespace {

constexpr std::string_view kRestoreTarget = "vantrel::client";
using strave::protocol::subscription::FullSubscriptionKind;
using observability::log::field;

std::string kind_name(SubscriptionKind k) { return std::string(strave::protocol::subscription::to_string(k)); }
std::string sec_name(SecType t) { return std::string(zelko::types::enums::to_string(t)); }

}  // namespace

std::vector<Subscription> restore_subscriptions(const ContractSubscriptions& per_contract,
                                                const FullSubscriptions& full, std::uint64_t pace_ms,
                                                std::uint32_t burst, const SubscribeFn& subscribe,
                                                const strave::io_loop::RandomDuration& random,
                                                const strave::io_loop::Sleep& sleep) {
  const std::uint32_t every = burst <= 1 ? 1 : burst;
  std::uint32_t since_pause = 0;
  const auto pace = [&] {
    if (++since_pause < every) return;
    since_pause = 0;
    if (pace_ms == 0) return;
    const auto micros = [](std::uint64_t us) {
      return util::Duration{us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000 * 1000)};
    };
    const auto d = random(micros(pace_ms * 800), micros(pace_ms * 1200));
    sleep(d.to_chrono());
  };

  std::vector<Subscription> failed;
  for (const auto& [kind, contract] : per_contract) {
    Subscription s = Subscription::contract(kind, contract);
    if (auto done = subscribe(s); !done) {
      VANTREL_WARN(kRestoreTarget, "failed to re-subscribe after reconnect", field("kind", kind_name(kind)),
                   field("contract", contract.to_string()), field("error", done.error().to_string()));
      failed.push_back(std::move(s));
    }
    pace();
  }
  for (const auto& [kind, sec_type] : full) {
    std::optional<FullSubscriptionKind> full_kind;
    if (kind == SubscriptionKind::Trade) full_kind = FullSubscriptionKind::Trades;
    if (kind == SubscriptionKind::OpenInterest) full_kind = FullSubscriptionKind::OpenInterest;
    if (!full_kind) {
      VANTREL_WARN(kRestoreTarget, "full-type subscription is not supported for this kind, skipping",
                   field("kind", kind_name(kind)), field("sec_type", sec_name(sec_type)));
    } else {
      Subscription s = Subscription::full(*full_kind, sec_type);
      if (auto done = subscribe(s); !done) {
        VANTREL_WARN(kRestoreTarget, "failed to re-subscribe full-type after reconnect", field("kind", kind_name(kind)),
                     field("sec_type", sec_name(sec_type)), field("error", done.error().to_string()));
        failed.push_back(std::move(s));
      }
    }
    pace();
  }
  return failed;
}

error::Error partial_reconnect(const std::vector<Subscription>& failed) {
  error::Error::PartialReconnect out;
  for (const Subscription& s : failed) {
    if (const auto* p = s.per_contract()) {
      out.failed.emplace_back(p->kind, p->contract);
    } else if (const auto* f = s.full_stream()) {
      Contract c;
      c.sec_type = f->sec_type;
      out.failed.emplace_back(f->kind == FullSubscriptionKind::Trades ? SubscriptionKind::Trade
                                                                      : SubscriptionKind::OpenInterest,
                              std::move(c));
    }
  }
  return out;
}

}  // namespace vantrel::client
