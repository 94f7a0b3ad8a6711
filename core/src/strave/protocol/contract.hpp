#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zelko/types/enums.hpp"

namespace vantrel::strave::protocol::contract {

// A streaming contract: a small immutable value whose copies share the symbol.
// Options carry all three option fields; other types carry none.
struct Contract {
  std::shared_ptr<const std::string> symbol;
  zelko::types::enums::SecType sec_type = zelko::types::enums::SecType::Unknown;
  std::optional<std::int32_t> expiration;
  std::optional<bool> is_call;
  std::optional<std::int32_t> strike_thousandths;

  std::string_view symbol_text() const noexcept { return symbol ? std::string_view(*symbol) : std::string_view(); }

  friend bool operator==(const Contract& a, const Contract& b) noexcept {
    return a.symbol_text() == b.symbol_text() && a.sec_type == b.sec_type && a.expiration == b.expiration &&
           a.is_call == b.is_call && a.strike_thousandths == b.strike_thousandths;
  }
};

}  // namespace vantrel::strave::protocol::contract
