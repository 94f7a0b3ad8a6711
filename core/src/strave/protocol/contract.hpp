#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelko/types/enums.hpp"

// error.hpp includes this header (an error can carry contracts), so the error
// type is only declared here; a caller of Contract::option includes error.hpp.
namespace vantrel::error {
class Error;
}  // namespace vantrel::error

namespace vantrel::strave::protocol::subscription {
struct Subscription;
}  // namespace vantrel::strave::protocol::subscription

namespace vantrel::strave::protocol::contract {

// Why a contract record read from the wire was refused.
struct ContractParseError {
  struct TooShort {
    friend bool operator==(const TooShort&, const TooShort&) = default;
  };
  struct InvalidTotalSize {
    std::uint8_t total;
    friend bool operator==(const InvalidTotalSize&, const InvalidTotalSize&) = default;
  };
  struct InvalidUtf8 {
    friend bool operator==(const InvalidUtf8&, const InvalidUtf8&) = default;
  };
  struct UnknownSecType {
    std::uint8_t code;
    friend bool operator==(const UnknownSecType&, const UnknownSecType&) = default;
  };
  std::variant<TooShort, InvalidTotalSize, InvalidUtf8, UnknownSecType> value;

  std::string to_string() const;
  friend bool operator==(const ContractParseError&, const ContractParseError&) = default;
};

// A streaming contract: a small immutable value whose copies share the symbol.
// Options carry all three option fields; other types carry none.
struct Contract {
  std::shared_ptr<const std::string> symbol;
  zelko::types::enums::SecType sec_type = zelko::types::enums::SecType::Unknown;
  std::optional<std::int32_t> expiration;  // YYYYMMDD
  std::optional<bool> is_call;
  std::optional<std::int32_t> strike_thousandths;

  std::string_view symbol_text() const noexcept { return symbol ? std::string_view(*symbol) : std::string_view(); }

  friend bool operator==(const Contract& a, const Contract& b) noexcept {
    return a.symbol_text() == b.symbol_text() && a.sec_type == b.sec_type && a.expiration == b.expiration &&
           a.is_call == b.is_call && a.strike_thousandths == b.strike_thousandths;
  }

  // The root is taken as given: the server is the judge of which roots exist.
  static Contract stock(std::string_view root);
  static Contract index(std::string_view root);

  // An option from the texts a user writes. Checked in this order, the first
  // failure returned as a config_invalid error: the expiration ('-' removed,
  // then YYYYMMDD of a real date in 1900..2100), the right (one side only),
  // the strike (a decimal number of dollars, kept in thousandths rounded half
  // away from zero; it must fit in int32 and be positive).
  static std::expected<Contract, error::Error> option(std::string_view root, std::string_view expiration_text,
                                                      std::string_view strike_text, std::string_view right_text);

  // The per-contract subscription of each kind. Whether the feed publishes
  // that kind for this security type is checked by the subscriber, not here.
  subscription::Subscription quote() const;
  subscription::Subscription trade() const;
  subscription::Subscription open_interest() const;
  subscription::Subscription market_value() const;

  // The wire record: total length (itself included), root length, root, type
  // code; options add expiration (int32 BE, 0 when absent), right (1 call,
  // else 0) and strike (int32 BE, 0 when absent). The caller guarantees a root
  // of 1..16 bytes, so every length fits its byte.
  std::vector<std::uint8_t> encode_unchecked() const;
  void encode_unchecked_into(std::vector<std::uint8_t>& out) const;

  // Reads one record from the front of `bytes`: the contract and the record's
  // length. Bytes after the record are the caller's.
  static std::expected<std::pair<Contract, std::size_t>, ContractParseError> from_bytes(
      std::span<const std::uint8_t> bytes);

  // "SPY OPTION 20261218 C 550.5", "AAPL STOCK".
  std::string to_string() const;
  // Contract { symbol: "AAPL", sec_type: Stock, expiration: None, ... }
  std::string debug() const;
};

}  // namespace vantrel::strave::protocol::contract

template <>
struct fmt::formatter<vantrel::strave::protocol::contract::Contract> : fmt::formatter<std::string_view> {
  auto format(const vantrel::strave::protocol::contract::Contract& c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<vantrel::strave::protocol::contract::ContractParseError> : fmt::formatter<std::string_view> {
  auto format(const vantrel::strave::protocol::contract::ContractParseError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
