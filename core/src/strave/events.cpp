#include "strave/events.hpp"

#include <utility>

namespace vantrel::strave::events {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string_view StreamData::kind_name() const noexcept {
  return std::visit(Overload{[](const Quote&) { return std::string_view("quote"); },
                             [](const Trade&) { return std::string_view("trade"); },
                             [](const OpenInterest&) { return std::string_view("open_interest"); },
                             [](const Ohlcvc&) { return std::string_view("ohlcvc"); },
                             [](const MarketValue&) { return std::string_view("market_value"); },
                             [](const IndexMarketValue&) { return std::string_view("index_market_value"); }},
                    value);
}

std::int32_t StreamData::ms_of_day() const noexcept {
  return std::visit([](const auto& d) { return d.ms_of_day; }, value);
}

std::int32_t StreamData::date() const noexcept {
  return std::visit([](const auto& d) { return d.date; }, value);
}

std::uint64_t StreamData::received_at_ns() const noexcept {
  return std::visit([](const auto& d) { return d.received_at_ns; }, value);
}

const ContractPtr& StreamData::contract() const noexcept {
  return std::visit([](const auto& d) -> const ContractPtr& { return d.contract; }, value);
}

std::string_view StreamControl::name() const noexcept {
  static constexpr std::string_view kNames[] = {
      "LoginSuccess", "ContractAssigned", "ReqResponse", "MarketOpen",          "MarketClose", "ServerError",
      "Disconnected", "Reconnecting",     "Reconnected", "ReconnectsExhausted", "ParseError",  "UnknownFrame",
      "Connected",    "Ping",             "ReconnectedServer", "Restart"};
  static_assert(std::size(kNames) == std::variant_size_v<decltype(value)>);
  if (value.valueless_by_exception()) return {};
  return kNames[value.index()];
}

std::optional<StreamEvent> StraveEventInternal::to_event() const& {
  if (const auto* d = data()) return StreamEvent{*d};
  if (const auto* c = control()) return StreamEvent{*c};
  return std::nullopt;
}

std::optional<StreamEvent> StraveEventInternal::to_event() && {
  if (auto* d = std::get_if<StreamData>(&value)) return StreamEvent{std::move(*d)};
  if (auto* c = std::get_if<StreamControl>(&value)) return StreamEvent{std::move(*c)};
  return std::nullopt;
}

}  // namespace vantrel::strave::events
