#include "strave/client_checks.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>

#include "util/ring.hpp"

namespace vantrel::strave::client_checks {

namespace {

using error::ConfigErrorKind;
using error::Error;

// A refusal whose value text explains it and whose message names the rule.
Error refused_setting(std::string field, std::string value, std::string message) {
  return Error::Config{ConfigErrorKind{ConfigErrorKind::InvalidValue{std::move(field), std::move(value)}},
                      std::move(message), nullptr};
}

std::int64_t as_signed(std::uint64_t v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > max ? max : v);
}

struct Range {
  const char* field;
  std::uint64_t value;
  std::int64_t min;
  std::int64_t max;
};

std::string_view name(SecType t) { return zelko::types::enums::to_string(t); }

}  // namespace

std::expected<void, error::Error> check_build_settings(const config::strave::StreamingConfig& s) {
  if (auto ring = util::ring::check_ring_size(s.ring_size); !ring) {
    return std::unexpected(Error::config_invalid("strave.ring_size", ring.error()));
  }
  const Range ranges[] = {
      {"strave.read_timeout_ms", s.timeout_ms, 100, 60000},
      {"strave.connect_timeout_ms", s.connect_timeout_ms, 1000, 60000},
      {"strave.ping_interval_ms", s.ping_interval_ms, 100, 300000},
      {"strave.io_read_slice_ms", s.io_read_slice_ms, 10, 500},
      {"strave.keepalive_idle_secs", s.keepalive_idle_secs, 1, 7200},
      {"strave.keepalive_interval_secs", s.keepalive_interval_secs, 1, 75},
      {"strave.keepalive_retries", s.keepalive_retries, 1, 10},
      {"strave.park_interval_us", s.park_interval_us, 50, 1000000},
  };
  for (const Range& r : ranges) {
    const std::int64_t v = as_signed(r.value);
    if (v < r.min || v > r.max) return std::unexpected(Error::config_out_of_range(r.field, v, r.min, r.max));
  }
  return {};
}

std::expected<void, error::Error> check_contract_subscription(SubscriptionKind kind, const Contract& contract,
                                                              bool unsubscribe) {
  if (!unsubscribe) {
    const SecType t = contract.sec_type;
    const char* publishes = nullptr;
    if (kind == SubscriptionKind::Quote && t == SecType::Index) publishes = "trade and market_value";
    if (kind == SubscriptionKind::OpenInterest) {
      if (t == SecType::Index) publishes = "trade and market_value";
      if (t == SecType::Stock || t == SecType::Rate) publishes = "quote, trade and market_value";
    }
    if (publishes != nullptr) {
      return std::unexpected(refused_setting(
          "Subscription::contract",
          fmt::format("{} contracts have no {} stream upstream; the server accepts the subscribe and then never "
                      "sends a tick. {} publishes {}.",
                      name(t), protocol::subscription::to_string(kind), name(t), publishes),
          "unsupported per-contract subscription"));
    }
  }
  const std::size_t root = contract.symbol_text().size();
  if (root == 0) return std::unexpected(Error::config_missing("contract.symbol"));
  if (root > kMaxRootBytes) {
    return std::unexpected(Error::config_invalid(
        "contract.symbol",
        fmt::format("contract symbol too long: {} bytes (wire format caps the encoded root at 16 bytes)", root)));
  }
  return {};
}

std::expected<void, error::Error> check_full_subscription(FullSubscriptionKind kind, SecType sec_type,
                                                          bool unsubscribe) {
  const auto kind_name = protocol::subscription::to_string(kind);
  if (sec_type == SecType::Unknown) {
    return std::unexpected(refused_setting(
        "Subscription::full",
        fmt::format("{} is not a security type the feed publishes, so there is no full-stream {} broadcast to "
                    "subscribe to or unsubscribe from.",
                    name(sec_type), kind_name),
        "unsupported full-stream subscription"));
  }
  if (unsubscribe) return {};
  const char* tail = nullptr;
  if (kind == FullSubscriptionKind::OpenInterest && sec_type != SecType::Option) {
    tail = "Open interest is published only for options.";
  } else if (kind == FullSubscriptionKind::Trades && (sec_type == SecType::Index || sec_type == SecType::Rate)) {
    tail =
        "Full-stream Trades is published for Stock and Option; subscribe per-contract instead (for example "
        "Contract::index(\"VIX\").trade()).";
  }
  if (tail != nullptr) {
    return std::unexpected(refused_setting(
        "Subscription::full",
        fmt::format("{} has no full-stream {} broadcast upstream; the server accepts the subscribe and then never "
                    "sends a tick. {}",
                    name(sec_type), kind_name, tail),
        "unsupported full-stream subscription"));
  }
  return {};
}

}  // namespace vantrel::strave::client_checks
