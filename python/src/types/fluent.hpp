#pragma once
// The fluent contract API: Contract, Subscription and SecType of the Python
// module, thin immutable wrappers over the core's streaming contract and
// subscription values, and the conversion the streaming methods use to turn
// their arguments into core subscriptions.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "strave/protocol/contract.hpp"
#include "strave/protocol/subscription.hpp"
#include "zelko/types/enums.hpp"

namespace vantrel_py::fluent {

namespace nb = nanobind;

// A security type as Python shows it everywhere: Contract.sec_type, the
// events' contracts, str() and repr() of SecType ("STOCK", ..., "UNKNOWN").
std::string_view upper_name(vantrel::zelko::types::enums::SecType t) noexcept;

// The strike of Contract.option: an integer, a float or a text, tried in
// that order. Its text form is what the core's option constructor parses.
struct StrikeArg {
  std::variant<std::int64_t, double, std::string> value;  // Int, Float, Text

  static StrikeArg from(nb::handle obj);
  // Decimal digits for Int; the shortest positional decimal for Float
  // (550.0 -> "550", NaN -> "NaN", infinities "inf"/"-inf"); Text unchanged.
  std::string to_text() const;
};

struct PyContract {
  vantrel::strave::protocol::contract::Contract inner;
};

struct PySubscription {
  vantrel::strave::protocol::subscription::Subscription inner;
};

struct PySecType {
  std::int32_t code;  // the core SecType's value: -1 unknown, 0 stock .. 3 rate
};

// A copy of the core value of a Subscription (the root text is shared), or
// TypeError "expected a Subscription value (...)". Needs the interpreter lock.
vantrel::strave::protocol::subscription::Subscription coerce_subscription(nb::handle obj);

// Every item of any iterable through coerce_subscription, in order; the first
// failure raises and nothing is returned. Needs the interpreter lock.
std::vector<vantrel::strave::protocol::subscription::Subscription> coerce_subscription_list(nb::handle obj);

// Adds Contract, Subscription, SecType, __fluent_api__ and __fluent_classes__.
void register_fluent(nb::module_ m);

}  // namespace vantrel_py::fluent
