// The string enums Right, Venue, Interval, RateType, RequestType and Version:
// named constants for the string-valued request parameters. A constant and
// its plain value text are interchangeable wherever a method takes such a
// parameter, since the argument converter reads the constant's `value`.
// They are plain classes (not Python's enum), and they hash deterministically
// so that the hash of a constant is the same in every process.

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module.hpp"
#include "types/coerce.hpp"
#include "types/text.hpp"

namespace vantrel_py::coerce {

namespace {

struct Constant {
  const char* attribute;
  std::string_view value;  // the wire text of the request parameter
};

constexpr Constant kRight[] = {{"CALL", "call"}, {"PUT", "put"}, {"BOTH", "both"}};
constexpr Constant kVenue[] = {{"NQB", "nqb"}, {"UTP_CTA", "utp_cta"}};
constexpr Constant kInterval[] = {
    {"TICK", "tick"}, {"MS_10", "10ms"}, {"MS_100", "100ms"}, {"MS_500", "500ms"}, {"S_1", "1s"},
    {"S_5", "5s"},    {"S_10", "10s"},   {"S_15", "15s"},     {"S_30", "30s"},     {"M_1", "1m"},
    {"M_5", "5m"},    {"M_10", "10m"},   {"M_15", "15m"},     {"M_30", "30m"},     {"H_1", "1h"},
};
constexpr Constant kRateType[] = {
    {"SOFR", "sofr"},
    {"TREASURY_M1", "treasury_m1"},
    {"TREASURY_M3", "treasury_m3"},
    {"TREASURY_M6", "treasury_m6"},
    {"TREASURY_Y1", "treasury_y1"},
    {"TREASURY_Y2", "treasury_y2"},
    {"TREASURY_Y3", "treasury_y3"},
    {"TREASURY_Y5", "treasury_y5"},
    {"TREASURY_Y7", "treasury_y7"},
    {"TREASURY_Y10", "treasury_y10"},
    {"TREASURY_Y20", "treasury_y20"},
    {"TREASURY_Y30", "treasury_y30"},
};
constexpr Constant kRequestType[] = {{"TRADE", "trade"}, {"QUOTE", "quote"}, {"EOD", "eod"}, {"OHLC", "ohlc"}};
constexpr Constant kVersion[] = {{"LATEST", "latest"}, {"V1", "1"}};

struct EnumClass {
  const char* name;
  std::span<const Constant> constants;
};

constexpr std::array<EnumClass, 6> kClasses{{
    {"Right", kRight},
    {"Venue", kVenue},
    {"Interval", kInterval},
    {"RateType", kRateType},
    {"RequestType", kRequestType},
    {"Version", kVersion},
}};

// The hash of a value text: its bytes and a 0xFF terminator, so it differs
// from the hash of the plain text and never depends on the process's seed.
std::int64_t value_hash(std::string_view value) {
  std::vector<std::uint8_t> bytes(value.begin(), value.end());
  bytes.push_back(0xff);
  return python_hash(bytes);
}

// One C++ type per class, so each is its own Python type.
template <std::size_t K>
struct StringEnumValue {
  std::string_view value;
};


// The constants live in their own class's dictionary and each refers back to
// its class: the collector must see that cycle to free both at shutdown.
int traverse_constant(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int clear_constant(PyObject*) { return 0; }

PyType_Slot kConstantSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse_constant)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear_constant)},
    {0, nullptr},
};

template <std::size_t K>
nb::handle enum_class(nb::module_ m) {
  using T = StringEnumValue<K>;
  // The class object is made once per process; a later import reuses the
  // registered one.
  if (nb::handle made = nb::type<T>(); made.is_valid()) return made;
  const EnumClass& entry = kClasses[K];
  nb::class_<T> cls(m, entry.name, nb::type_slots(kConstantSlots));
  cls.def_prop_ro("value", [](const T& self) { return text(self.value); })
      .def("__str__", [](const T& self) { return text(self.value); })
      .def("__repr__",
           [](const T& self) {
             std::string out = kClasses[K].name;
             out += '.';
             out += self.value;
             return text(out);
           })
      .def(
          "__eq__",
          [](const T& self, nb::handle other) -> nb::object {
            if (!nb::isinstance<T>(other)) return nb::borrow(Py_NotImplemented);
            return nb::bool_(nb::cast<const T&>(other).value == self.value);
          },
          nb::arg("other").none(), nb::sig("def __eq__(self, other: object, /) -> bool"))
      .def(
          "__ne__",
          [](const T& self, nb::handle other) -> nb::object {
            if (!nb::isinstance<T>(other)) return nb::borrow(Py_NotImplemented);
            return nb::bool_(nb::cast<const T&>(other).value != self.value);
          },
          nb::arg("other").none(), nb::sig("def __ne__(self, other: object, /) -> bool"))
      .def("__hash__", [](const T& self) { return value_hash(self.value); });
  for (const Constant& c : entry.constants) cls.attr(c.attribute) = nb::cast(T{c.value});
  return nb::type<T>();
}

template <std::size_t... K>
void register_all(nb::module_ m, std::index_sequence<K...>) {
  (add(m, kClasses[K].name, enum_class<K>(m)), ...);
}

}  // namespace

void register_string_enums(nb::module_ m) { register_all(m, std::make_index_sequence<kClasses.size()>{}); }

}  // namespace vantrel_py::coerce

namespace vantrel_py {

void register_string_enums(nb::module_ m) { coerce::register_string_enums(m); }

}  // namespace vantrel_py
