// vantrel.util: names and flags for the numeric codes tick rows carry, the
// Eastern date/time-of-day to epoch conversion, and the trade-sequence
// conversions. The tables are generated constant data (util_tables.hpp).

#include <nanobind/nanobind.h>
#include <nanobind/stl/string_view.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "module.hpp"
#include "types/coerce.hpp"
#include "types/text.hpp"
#include "types/util_tables.hpp"
#include "zelko/time.hpp"

namespace vantrel_py {

namespace {

namespace tables = util_tables;

constexpr std::string_view kUnknown = "UNKNOWN";

using coerce::raise_builtin;

// The argument as a Python int, through __index__ as the interpreter's own
// integer parameters do; anything else is a TypeError naming the argument.
nb::object index_of(nb::handle value, const char* function, const char* argument) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index != nullptr) return nb::steal(index);
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
  PyErr_Clear();
  raise_builtin(PyExc_TypeError, std::string(function) + "(): argument '" + argument + "' must be int, not " +
                                     nb::type_name(value.type()).c_str());
}

[[noreturn]] void out_of_range(const char* function, const char* argument, const char* range) {
  raise_builtin(PyExc_OverflowError,
                std::string(function) + "(): argument '" + argument + "' does not fit in " + range);
}

std::int64_t int64_arg(nb::handle value, const char* function, const char* argument) {
  const nb::object index = index_of(value, function, argument);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0) out_of_range(function, argument, "a signed 64-bit integer");
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

std::int32_t int32_arg(nb::handle value, const char* function, const char* argument) {
  const nb::object index = index_of(value, function, argument);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    out_of_range(function, argument, "a signed 32-bit integer");
  }
  return static_cast<std::int32_t>(v);
}

std::uint64_t uint64_arg(nb::handle value, const char* function, const char* argument) {
  const nb::object index = index_of(value, function, argument);
  const int negative = PyObject_RichCompareBool(index.ptr(), nb::int_(0).ptr(), Py_LT);
  if (negative < 0) throw nb::python_error();
  if (negative != 0) out_of_range(function, argument, "an unsigned 64-bit integer");
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
    out_of_range(function, argument, "an unsigned 64-bit integer");
  }
  return v;
}

// Row `code` of a table, or null for a code without a row.
template <class Row>
const Row* row(std::span<const Row> table, std::int32_t code) {
  if (code < 0 || static_cast<std::size_t>(code) >= table.size()) return nullptr;
  return &table[static_cast<std::size_t>(code)];
}

constexpr const char* kCalendarDoc =
    "The name of a calendar-day status code (the status column of calendar rows):\n"
    "0 \"open\", 1 \"early_close\", 2 \"full_close\", 3 \"weekend\". Codes outside the\n"
    "table give \"UNKNOWN\".";

constexpr const char* kTimestampDoc =
    "Combine an Eastern-Time \"YYYYMMDD\" date and milliseconds of the day into Unix\n"
    "epoch milliseconds (UTC, daylight-saving aware). Works with the date and\n"
    "time-of-day pair of any tick class. Returns None when the date is absent (0)\n"
    "or either input is out of its domain: a date outside 1900-2100 or not in the\n"
    "calendar, or ms_of_day outside 0..86399999.";

constexpr const char* kSignedToUnsignedDoc =
    "Convert a trade sequence number from its signed 32-bit wire form to its\n"
    "unsigned monotonic form: values 0..2147483647 are unchanged, negative values\n"
    "have 2^32 added. Raises ValueError for a value outside the i32 wire range\n"
    "(-2_147_483_648 ..= 2_147_483_647) and OverflowError for one outside the\n"
    "signed 64-bit range.";

constexpr const char* kUnsignedToSignedDoc =
    "Convert a trade sequence number from its unsigned form (0 ..= 2^32 - 1) back\n"
    "to its signed 32-bit wire form: values from 2^31 on have 2^32 subtracted.\n"
    "Raises ValueError for a value above the unsigned wire range and OverflowError\n"
    "for a negative value or one above 2^64 - 1.";


nb::object timestamp_ms(nb::handle date, nb::handle ms_of_day) {
  const std::int32_t d = int32_arg(date, "timestamp_ms", "date");
  const std::int32_t ms = int32_arg(ms_of_day, "timestamp_ms", "ms_of_day");
  const auto epoch_ms = vantrel::zelko::time::date_ms_to_epoch_ms(d, ms);
  if (!epoch_ms) return nb::none();
  return nb::int_(*epoch_ms);
}

nb::int_ sequence_signed_to_unsigned(nb::handle signed_value) {
  const std::int64_t v = int64_arg(signed_value, "sequence_signed_to_unsigned", "signed_value");
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    raise_builtin(PyExc_ValueError, "sequence_signed_to_unsigned: " + std::to_string(v) +
                                        " is outside the i32 wire range (-2_147_483_648 ..= 2_147_483_647)");
  }
  return nb::int_(v >= 0 ? v : v + (std::int64_t{1} << 32));
}

nb::int_ sequence_unsigned_to_signed(nb::handle unsigned_value) {
  const std::uint64_t v = uint64_arg(unsigned_value, "sequence_unsigned_to_signed", "unsigned_value");
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    raise_builtin(PyExc_ValueError, "sequence_unsigned_to_signed: " + std::to_string(v) +
                                        " is above the unsigned wire range (0 ..= 2^32 - 1)");
  }
  const auto signed_value = static_cast<std::int64_t>(v);
  return nb::int_(v < (std::uint64_t{1} << 31) ? signed_value : signed_value - (std::int64_t{1} << 32));
}

template <class F>
void add_function(nb::module_ util, const char* name, F&& f, const char* arg, const char* sig,
                  const char* doc = nullptr) {
  // Functions with nothing to say beyond their signature get no docstring text.
  nb::object fn = doc != nullptr ? nb::cpp_function(std::forward<F>(f), nb::scope(util), nb::name(name),
                                                    nb::arg(arg).none(), nb::sig(sig), doc)
                                 : nb::cpp_function(std::forward<F>(f), nb::scope(util), nb::name(name),
                                                    nb::arg(arg).none(), nb::sig(sig));
  add(util, name, fn);
}

}  // namespace

void register_generated_util_submodule(nb::module_ m) {
  using tables::EXCHANGES;
  using tables::QUOTE_CONDITIONS;
  using tables::TRADE_CONDITIONS;
  PyObject* raw = PyModule_New("util");
  if (raw == nullptr) throw nb::python_error();
  nb::module_ util = nb::steal<nb::module_>(raw);
  util.doc() =
      "The names of the tick columns' codes (trade and quote conditions, exchanges,\n"
      "calendar statuses), the Eastern date and time of day as Unix epoch\n"
      "milliseconds, and the trade sequence numbers' two forms.";

  add_function(util, "condition_name", [](nb::handle code) {
    const auto* r = row(TRADE_CONDITIONS, int32_arg(code, "condition_name", "code"));
    return text(r ? r->name : kUnknown);
  }, "code", "def condition_name(code: int) -> str");
  add_function(util, "condition_description", [](nb::handle code) {
    const auto* r = row(TRADE_CONDITIONS, int32_arg(code, "condition_description", "code"));
    return text(r ? r->description : std::string_view());
  }, "code", "def condition_description(code: int) -> str");
  add_function(util, "is_cancel", [](nb::handle code) {
    const auto* r = row(TRADE_CONDITIONS, int32_arg(code, "is_cancel", "code"));
    return r != nullptr && r->cancel;
  }, "code", "def is_cancel(code: int) -> bool");
  add_function(util, "updates_volume", [](nb::handle code) {
    const auto* r = row(TRADE_CONDITIONS, int32_arg(code, "updates_volume", "code"));
    return r != nullptr && r->volume;
  }, "code", "def updates_volume(code: int) -> bool");
  add_function(util, "quote_condition_name", [](nb::handle code) {
    const auto* r = row(QUOTE_CONDITIONS, int32_arg(code, "quote_condition_name", "code"));
    return text(r ? r->name : kUnknown);
  }, "code", "def quote_condition_name(code: int) -> str");
  add_function(util, "quote_condition_description", [](nb::handle code) {
    const auto* r = row(QUOTE_CONDITIONS, int32_arg(code, "quote_condition_description", "code"));
    return text(r ? r->description : std::string_view());
  }, "code", "def quote_condition_description(code: int) -> str");
  add_function(util, "is_firm", [](nb::handle code) {
    const auto* r = row(QUOTE_CONDITIONS, int32_arg(code, "is_firm", "code"));
    return r != nullptr && r->firm;
  }, "code", "def is_firm(code: int) -> bool");
  add_function(util, "is_halted", [](nb::handle code) {
    const auto* r = row(QUOTE_CONDITIONS, int32_arg(code, "is_halted", "code"));
    return r != nullptr && r->halted;
  }, "code", "def is_halted(code: int) -> bool");
  add_function(util, "exchange_name", [](nb::handle code) {
    const auto* r = row(EXCHANGES, int32_arg(code, "exchange_name", "code"));
    return text(r ? r->name : kUnknown);
  }, "code", "def exchange_name(code: int) -> str");
  add_function(util, "exchange_symbol", [](nb::handle code) {
    const auto* r = row(EXCHANGES, int32_arg(code, "exchange_symbol", "code"));
    return text(r ? r->symbol : kUnknown);
  }, "code", "def exchange_symbol(code: int) -> str");
  add_function(util, "calendar_status_name", [](nb::handle code) {
    const auto* r = row(tables::CALENDAR_STATUSES, int32_arg(code, "calendar_status_name", "code"));
    return text(r ? *r : kUnknown);
  }, "code", "def calendar_status_name(code: int) -> str", kCalendarDoc);
  add(util, "timestamp_ms",
      nb::cpp_function(&timestamp_ms, nb::scope(util), nb::name("timestamp_ms"), nb::arg("date").none(),
                       nb::arg("ms_of_day").none(), nb::sig("def timestamp_ms(date: int, ms_of_day: int) -> int | None"),
                       kTimestampDoc));
  add_function(util, "sequence_signed_to_unsigned", &sequence_signed_to_unsigned, "signed_value",
               "def sequence_signed_to_unsigned(signed_value: int) -> int", kSignedToUnsignedDoc);
  add_function(util, "sequence_unsigned_to_signed", &sequence_unsigned_to_signed, "unsigned_value",
               "def sequence_unsigned_to_signed(unsigned_value: int) -> int", kUnsignedToSignedDoc);

  nb::module_::import_("sys").attr("modules")["vantrel.util"] = util;
  add(m, "util", util);
}

}  // namespace vantrel_py
