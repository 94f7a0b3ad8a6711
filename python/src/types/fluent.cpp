// Contract, Subscription and SecType: immutable wrappers over the core's
// streaming values. The core owns the contract record, the option parsing and
// the pairing of a contract with a kind; this layer adds the argument forms,
// the property values, the texts, equality and a process-independent hash.

#include "types/fluent.hpp"

#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "module.hpp"
#include "testing/testing.hpp"
#include "types/coerce.hpp"
#include "util/decimal.hpp"

namespace vantrel_py::fluent {

std::string_view upper_name(vantrel::zelko::types::enums::SecType t) noexcept {
  using enum vantrel::zelko::types::enums::SecType;
  switch (t) {
    case Stock: return "STOCK";
    case Option: return "OPTION";
    case Index: return "INDEX";
    case Rate: return "RATE";
    case Unknown: break;
  }
  return "UNKNOWN";
}

namespace {

using vantrel::strave::protocol::contract::Contract;
using vantrel::strave::protocol::subscription::FullSubscriptionKind;
using vantrel::strave::protocol::subscription::Subscription;
using vantrel::strave::protocol::subscription::SubscriptionKind;
using CoreSecType = vantrel::zelko::types::enums::SecType;

constexpr const char* kContractDoc =
    "Fluent contract identifier exposed to Python.\n\n"
    "    Contract.stock(\"AAPL\")\n"
    "    Contract.option(\"SPY\", expiration=\"20261218\", strike=\"550\", right=\"C\")";

constexpr const char* kSubscriptionDoc =
    "A streaming subscription: what to receive, for one contract or for every\n"
    "contract of a security type.\n\n"
    "Made by Contract.quote(), Contract.trade(), Contract.open_interest(),\n"
    "SecType.OPTION.full_trades() and SecType.OPTION.full_open_interest();\n"
    "pass it to client.subscribe(sub) or client.subscribe_many([sub, ...]).";

constexpr const char* kSecTypeDoc =
    "The core security-type value, offered with class-level constants\n"
    "(STOCK, OPTION, INDEX, RATE) so that SecType.OPTION.full_trades() can be written.";

constexpr const char* kOptionDoc =
    "Construct an option contract.\n\n"
    "expiration is YYYYMMDD or YYYY-MM-DD; strike is the price in dollars, and a\n"
    "number and a string are equivalent (550, 550.0 and \"550\" give the same\n"
    "contract); right is \"C\", \"P\", \"call\", \"put\" in any case, or Right.CALL / Right.PUT.\n"
    "Raises ValueError when the contract is not valid.";

constexpr const char* kNotASubscription =
    "expected a Subscription value (use Contract.quote() / .trade() / .open_interest() or "
    "SecType.OPTION.full_trades())";

// Shown in repr() of a full-stream Subscription.
std::string_view debug_name(CoreSecType t) {
  switch (t) {
    case CoreSecType::Stock: return "Stock";
    case CoreSecType::Option: return "Option";
    case CoreSecType::Index: return "Index";
    case CoreSecType::Rate: return "Rate";
    case CoreSecType::Unknown: break;
  }
  return "Unknown";
}

std::string_view kind_name(SubscriptionKind k) {
  switch (k) {
    case SubscriptionKind::Quote: return "quote";
    case SubscriptionKind::Trade: return "trade";
    case SubscriptionKind::OpenInterest: return "open_interest";
    case SubscriptionKind::MarketValue: return "market_value";
  }
  return "quote";
}

std::string_view kind_name(FullSubscriptionKind k) {
  return k == FullSubscriptionKind::Trades ? "full_trades" : "full_open_interest";
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The hash input: root, 0xFF, type code, then each optional field as an
// 8-byte presence flag followed by the value when present.
std::int64_t contract_hash(const Contract& c) {
  std::vector<std::uint8_t> bytes;
  const std::string_view root = c.symbol_text();
  bytes.reserve(root.size() + 48);
  bytes.insert(bytes.end(), root.begin(), root.end());
  bytes.push_back(0xFF);
  put_le(bytes, static_cast<std::uint32_t>(static_cast<std::int32_t>(c.sec_type)), 4);
  put_le(bytes, c.expiration ? 1 : 0, 8);
  if (c.expiration) put_le(bytes, static_cast<std::uint32_t>(*c.expiration), 4);
  put_le(bytes, c.is_call ? 1 : 0, 8);
  if (c.is_call) bytes.push_back(*c.is_call ? 1 : 0);
  put_le(bytes, c.strike_thousandths ? 1 : 0, 8);
  if (c.strike_thousandths) put_le(bytes, static_cast<std::uint32_t>(*c.strike_thousandths), 4);
  return coerce::python_hash(bytes);
}

// "<class name>: <message>" of the pending exception, which is consumed.
std::string describe_pending_error() {
  nb::python_error e;
  std::string type = "Exception";
  std::string message;
  try {
    type = nb::cast<std::string>(e.type().attr("__name__"));
    message = nb::cast<std::string>(nb::str(e.value()));
  } catch (...) {
    PyErr_Clear();
  }
  return type + ": " + message;
}

std::string variant_failure(const char* variant, const std::string& cause) {
  return std::string("\n- variant ") + variant + " (" + variant + "): TypeError: failed to extract field StrikeArg::" +
         variant + ".0, caused by " + cause;
}

// SecType's constants live in its class dictionary and each refers back to
// the class; the collector must see that cycle to free both at shutdown.
int traverse_sectype(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int clear_sectype(PyObject*) { return 0; }

PyType_Slot kSecTypeSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse_sectype)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear_sectype)},
    {0, nullptr},
};

PyContract make_contract(Contract c) { return PyContract{std::move(c)}; }

PySubscription make_subscription(Subscription s) { return PySubscription{std::move(s)}; }

PyContract option(nb::handle symbol, nb::handle expiration, nb::handle strike, nb::handle right) {
  const std::string root = coerce::str_arg(symbol, "symbol");
  const std::string expiration_text = coerce::str_arg(expiration, "expiration");
  const StrikeArg strike_arg = coerce::with_param_note("strike", [&] { return StrikeArg::from(strike); });
  const std::string right_text = coerce::string_arg(right, "right");
  auto built = Contract::option(root, expiration_text, strike_arg.to_text(), right_text);
  if (!built) coerce::raise_builtin(PyExc_ValueError, built.error().to_string());
  return make_contract(std::move(*built));
}

nb::object contract_eq(const PyContract& self, nb::handle other) {
  if (!nb::isinstance<PyContract>(other)) return nb::borrow(Py_NotImplemented);
  return nb::bool_(self.inner == nb::cast<const PyContract&>(other).inner);
}

nb::object sectype_eq(const PySecType& self, nb::handle other) {
  if (!nb::isinstance<PySecType>(other)) return nb::borrow(Py_NotImplemented);
  return nb::bool_(self.code == nb::cast<const PySecType&>(other).code);
}

std::string subscription_repr(const PySubscription& self) {
  namespace sub = vantrel::strave::protocol::subscription;
  if (const auto* p = self.inner.per_contract())
    return "Subscription(" + std::string(sub::to_string(p->kind)) + ", " + p->contract.to_string() + ")";
  const auto* f = self.inner.full_stream();
  return "Subscription(full " + std::string(sub::to_string(f->kind)) + ", " + std::string(debug_name(f->sec_type)) +
         ")";
}

void bind_contract(nb::class_<PyContract>& cls) {
  cls.def_static(
      "stock", [](nb::handle symbol) { return make_contract(Contract::stock(coerce::str_arg(symbol, "symbol"))); },
      nb::arg("symbol").none(), nb::sig("def stock(symbol: str) -> Contract"), "Construct a stock contract.");
  cls.def_static(
      "index", [](nb::handle symbol) { return make_contract(Contract::index(coerce::str_arg(symbol, "symbol"))); },
      nb::arg("symbol").none(), nb::sig("def index(symbol: str) -> Contract"), "Construct an index contract.");
  cls.def_static("option", &option, nb::arg("symbol").none(), nb::kw_only(), nb::arg("expiration").none(),
                 nb::arg("strike").none(), nb::arg("right").none(),
                 nb::sig("def option(symbol: str, *, expiration: str, strike: str | float, right: str | Right) -> Contract"), kOptionDoc);

  cls.def(
      "quote", [](const PyContract& self) { return make_subscription(self.inner.quote()); },
      nb::sig("def quote(self) -> Subscription"), "Per-contract Quote subscription.");
  cls.def(
      "trade", [](const PyContract& self) { return make_subscription(self.inner.trade()); },
      nb::sig("def trade(self) -> Subscription"), "Per-contract Trade subscription.");
  cls.def(
      "open_interest", [](const PyContract& self) { return make_subscription(self.inner.open_interest()); },
      nb::sig("def open_interest(self) -> Subscription"), "Per-contract OpenInterest subscription.");
  cls.def(
      "market_value", [](const PyContract& self) { return make_subscription(self.inner.market_value()); },
      nb::sig("def market_value(self) -> Subscription"), "Per-contract market-value subscription.");

  cls.def_prop_ro(
      "symbol", [](const PyContract& self) { return std::string(self.inner.symbol_text()); },
      nb::sig("def symbol(self) -> str"), "The root symbol.");
  cls.def_prop_ro(
      "sec_type", [](const PyContract& self) { return std::string(upper_name(self.inner.sec_type)); },
      nb::sig("def sec_type(self) -> str"), "The security type name: STOCK, OPTION, INDEX, RATE or UNKNOWN.");
  cls.def_prop_ro(
      "expiration",
      [](const PyContract& self) -> nb::object {
        if (!self.inner.expiration) return nb::none();
        return nb::int_(*self.inner.expiration);
      },
      nb::sig("def expiration(self) -> int | None"), "The option expiration as YYYYMMDD, or None.");
  cls.def_prop_ro(
      "strike",
      [](const PyContract& self) -> nb::object {
        if (!self.inner.strike_thousandths) return nb::none();
        return nb::float_(static_cast<double>(*self.inner.strike_thousandths) / 1000.0);
      },
      nb::sig("def strike(self) -> float | None"), "The option strike in dollars, or None.");
  cls.def_prop_ro(
      "right",
      [](const PyContract& self) -> nb::object {
        if (!self.inner.is_call) return nb::none();
        return nb::str(*self.inner.is_call ? "C" : "P");
      },
      nb::sig("def right(self) -> str | None"), "\"C\" for a call, \"P\" for a put, or None.");

  cls.def("__str__", [](const PyContract& self) { return self.inner.to_string(); },
          nb::sig("def __str__(self) -> str"));
  cls.def("__repr__", [](const PyContract& self) { return "Contract(" + self.inner.to_string() + ")"; },
          nb::sig("def __repr__(self) -> str"));
  cls.def("__eq__", &contract_eq, nb::arg("other").none(), nb::sig("def __eq__(self, other: object, /) -> bool"));
  cls.def("__hash__", [](const PyContract& self) { return contract_hash(self.inner); },
          nb::sig("def __hash__(self) -> int"));
}

void bind_subscription(nb::class_<PySubscription>& cls) {
  cls.def_prop_ro(
      "kind",
      [](const PySubscription& self) {
        if (const auto* p = self.inner.per_contract()) return std::string(kind_name(p->kind));
        return std::string(kind_name(self.inner.full_stream()->kind));
      },
      nb::sig("def kind(self) -> str"), "quote, trade, open_interest, market_value, full_trades or full_open_interest.");
  cls.def_prop_ro(
      "is_full", [](const PySubscription& self) { return self.inner.full_stream() != nullptr; },
      nb::sig("def is_full(self) -> bool"), "True for a full-stream subscription.");
  cls.def_prop_ro(
      "contract",
      [](const PySubscription& self) -> nb::object {
        if (const auto* p = self.inner.per_contract()) return nb::cast(PyContract{p->contract});
        return nb::none();
      },
      nb::sig("def contract(self) -> Contract | None"), "The contract of a per-contract subscription, else None.");
  cls.def_prop_ro(
      "sec_type",
      [](const PySubscription& self) -> nb::object {
        if (const auto* f = self.inner.full_stream())
          return nb::cast(PySecType{static_cast<std::int32_t>(f->sec_type)});
        return nb::none();
      },
      nb::sig("def sec_type(self) -> SecType | None"), "The security type of a full-stream subscription, else None.");
  cls.def("__repr__", &subscription_repr, nb::sig("def __repr__(self) -> str"));
}

void bind_sectype(nb::class_<PySecType>& cls) {
  cls.def(
      "full_trades",
      [](const PySecType& self) {
        return make_subscription(Subscription::full(FullSubscriptionKind::Trades, static_cast<CoreSecType>(self.code)));
      },
      nb::sig("def full_trades(self) -> Subscription"),
      "Full-stream Trade subscription for this security type.\n\n"
      "Every trade of every contract of the type; the feed publishes it for STOCK and OPTION.");
  cls.def(
      "full_open_interest",
      [](const PySecType& self) {
        return make_subscription(
            Subscription::full(FullSubscriptionKind::OpenInterest, static_cast<CoreSecType>(self.code)));
      },
      nb::sig("def full_open_interest(self) -> Subscription"),
      "Full-stream OpenInterest subscription for this security type.");
  cls.def(
      "__str__", [](const PySecType& self) { return std::string(upper_name(static_cast<CoreSecType>(self.code))); },
      nb::sig("def __str__(self) -> str"));
  cls.def(
      "__repr__",
      [](const PySecType& self) { return "SecType." + std::string(upper_name(static_cast<CoreSecType>(self.code))); },
      nb::sig("def __repr__(self) -> str"));
  cls.def("__eq__", &sectype_eq, nb::arg("other").none(), nb::sig("def __eq__(self, other: object, /) -> bool"));
  cls.def(
      "__hash__", [](const PySecType& self) -> std::int64_t { return self.code == -1 ? -2 : self.code; },
      nb::sig("def __hash__(self) -> int"));
  cls.attr("STOCK") = nb::cast(PySecType{0});
  cls.attr("OPTION") = nb::cast(PySecType{1});
  cls.attr("INDEX") = nb::cast(PySecType{2});
  cls.attr("RATE") = nb::cast(PySecType{3});
}

}  // namespace

StrikeArg StrikeArg::from(nb::handle obj) {
  std::string failures;
  {
    const long long v = PyLong_AsLongLong(obj.ptr());
    if (!(v == -1 && PyErr_Occurred() != nullptr)) return {static_cast<std::int64_t>(v)};
    failures += variant_failure("Int", describe_pending_error());
  }
  {
    const double v = PyFloat_AsDouble(obj.ptr());
    if (!(v == -1.0 && PyErr_Occurred() != nullptr)) return {v};
    failures += variant_failure("Float", describe_pending_error());
  }
  if (nb::isinstance<nb::str>(obj)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (data != nullptr) return {std::string(data, static_cast<std::size_t>(size))};
    failures += variant_failure("Text", describe_pending_error());
  } else {
    std::string type = "object";
    try {
      type = nb::cast<std::string>(obj.type().attr("__name__"));
    } catch (...) {
      PyErr_Clear();
    }
    failures += variant_failure("Text", "TypeError: '" + type + "' object cannot be converted to 'str'");
  }
  coerce::raise_builtin(PyExc_TypeError, "failed to extract enum StrikeArg ('Int | Float | Text')" + failures);
}

std::string StrikeArg::to_text() const {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return vantrel::util::shortest_decimal(*d);
  return std::get<std::string>(value);
}

Subscription coerce_subscription(nb::handle obj) {
  if (!nb::isinstance<PySubscription>(obj)) coerce::raise_builtin(PyExc_TypeError, kNotASubscription);
  return nb::cast<const PySubscription&>(obj).inner;
}

std::vector<Subscription> coerce_subscription_list(nb::handle obj) {
  nb::object it = nb::steal(PyObject_GetIter(obj.ptr()));
  if (!it.is_valid()) throw nb::python_error();
  std::vector<Subscription> out;
  while (true) {
    nb::object item = nb::steal(PyIter_Next(it.ptr()));
    if (!item.is_valid()) {
      if (PyErr_Occurred() != nullptr) throw nb::python_error();
      return out;
    }
    out.push_back(coerce_subscription(item));
  }
}

void register_fluent(nb::module_ m) {
  if (add_existing<PyContract>(m, "Contract")) {
    add_existing<PySubscription>(m, "Subscription");
    add_existing<PySecType>(m, "SecType");
  } else {
    nb::class_<PyContract> contract(m, "Contract", kContractDoc);
    nb::class_<PySubscription> subscription(m, "Subscription", kSubscriptionDoc);
    nb::class_<PySecType> sec_type(m, "SecType", kSecTypeDoc, nb::type_slots(kSecTypeSlots));
    bind_contract(contract);
    bind_subscription(subscription);
    bind_sectype(sec_type);
    add(m, "Contract", contract);
    add(m, "Subscription", subscription);
    add(m, "SecType", sec_type);
  }

  nb::dict api;
  api["contract"] = "Contract.stock(...) | Contract.option(...)";
  api["subscription"] = "contract.quote() / .trade() / .open_interest()";
  api["full_stream"] = "SecType.OPTION.full_trades() / .full_open_interest()";
  api["subscribe"] = "client.subscribe(sub) | client.subscribe_many([sub, ...])";
  add(m, "__fluent_api__", api);
  nb::list classes;
  classes.append("Contract");
  classes.append("Subscription");
  classes.append("SecType");
  add(m, "__fluent_classes__", classes);
}

}  // namespace vantrel_py::fluent

namespace vantrel_py {

void register_fluent_api(nb::module_ m) { fluent::register_fluent(m); }

namespace testing {

// The conversion subscribe_many applies to its argument, handing back the
// converted values as new Subscription objects.
void add_fluent_functions(nb::module_ t) {
  t.def(
      "coerce_subscription_list",
      [](nb::handle subs) {
        nb::list out;
        for (auto& s : fluent::coerce_subscription_list(subs))
          out.append(nb::cast(fluent::PySubscription{std::move(s)}));
        return out;
      },
      nb::arg("subs").none(), nb::sig("def coerce_subscription_list(subs) -> list[Subscription]"),
      "Convert an iterable of Subscription values as subscribe_many does; returns copies.");
}

}  // namespace testing
}  // namespace vantrel_py
