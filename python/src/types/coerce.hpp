#pragma once
// Argument converters of the Python surface: the Python forms a method takes
// for free text, dates, times of day and symbol lists, turned into the exact
// texts the core request builders expect before any core code runs.
//
// Every converter runs on the calling thread with the interpreter lock held,
// keeps no state, and fails by raising one of the interpreter's built-in
// exceptions (TypeError, ValueError, OverflowError, AttributeError) as an
// nb::python_error. Nothing is validated here beyond the Python type: the
// core judges dates, times, rights and intervals when it builds the request.
//
// Methods convert a parameter with the `*_arg(value, "name")` functions (or
// the struct's `extract`), which add the note "while processing '<name>'" to
// the exception on the way out. `from` converts without the note.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvi/symbol_input.hpp"

namespace vantrel_py::coerce {

namespace nb = nanobind;

// The UTF-8 text of a `str` (subclasses included). A string that cannot be
// encoded (a lone surrogate) raises the interpreter's UnicodeEncodeError.
std::string utf8_of(nb::handle s);

// The name of the value's type, as TypeErrors show it.
std::string type_name_of(nb::handle value);
// Its bare `__name__` ("int", "list"), as builtin conversions' errors show
// it; "object" when it has none. Never raises.
std::string builtin_type_name(nb::handle value);
// The TypeError of an argument of the wrong type:
// "<method>() argument '<name>' must be <expected>, not <type>".
[[noreturn]] void wrong_type(const char* method, const char* name, const char* expected, nb::handle value);

// A `str`, or any object whose `value` attribute is a `str` (the string enums,
// an enum.Enum member with a text value). The text is kept as given.
struct PyStringArg {
  std::string value;
  static PyStringArg from(nb::handle obj);
  static PyStringArg extract(nb::handle obj, const char* param);
};

// A date as YYYYMMDD text: a `str` unchanged; an aware datetime as its US
// Eastern calendar date; anything else through its own strftime("%Y%m%d").
struct PyDateArg {
  std::string value;
  static PyDateArg from(nb::handle obj);
  static PyDateArg extract(nb::handle obj, const char* param);
};

// A time of day as HH:MM:SS.mmm text: a `str` unchanged; an aware datetime as
// its US Eastern wall-clock time; anything else through its own
// strftime("%H:%M:%S.%f"), cut (never rounded) to milliseconds.
struct PyTimeArg {
  std::string value;
  static PyTimeArg from(nb::handle obj);
  static PyTimeArg extract(nb::handle obj, const char* param);
};

// Symbols: one `str` is a list of that one text (never split); otherwise a
// sequence (list, tuple, collections.abc.Sequence) of `str`, order kept.
struct PySymbols {
  std::vector<std::string> values;
  static PySymbols from(nb::handle obj);
  static PySymbols extract(nb::handle obj, const char* param);
  vantrel::korvi::endpoints::SymbolInput into_input() && { return {std::move(values)}; }
};

// The US Eastern (date YYYYMMDD, millisecond of day) of a time-zone-aware
// object, or nothing when the object is naive (no tzinfo, or a utcoffset of
// None) and is to be formatted by its own strftime. Raises ValueError for a
// time of day with a tzinfo and for an instant outside 1970..2100 UTC.
std::optional<std::pair<std::int32_t, std::int32_t>> aware_to_eastern(nb::handle obj);

// Parameter-level shorthands: convert, or raise with the parameter's note.
std::string string_arg(nb::handle value, const char* param);
std::string date_arg(nb::handle value, const char* param);
std::string time_arg(nb::handle value, const char* param);
std::vector<std::string> symbols_arg(nb::handle value, const char* param);
// A plain `str` parameter with no other accepted form (symbol, expiration of
// Contract.option): the type-mismatch TypeError otherwise.
std::string str_arg(nb::handle value, const char* param);

// Adds the note "while processing '<param>'" to the exception held by `e`
// (where the interpreter has add_note). Used by callers that convert
// parameters in their own way: catch nb::python_error, note, rethrow.
void add_param_note(nb::python_error& e, const char* param) noexcept;

// Runs `convert`; a Python exception raised inside leaves with the note for
// `param` attached. C++ exceptions that nanobind translates (nb::type_error,
// ...) are turned into the Python exception first so they carry it too.
template <class F>
auto with_param_note(const char* param, F&& convert) -> decltype(convert());

// The conversion layer's TypeError for a value that is not of the expected
// Python type: "'<type>' object cannot be converted to '<expected>'".
[[noreturn]] void raise_type_mismatch(nb::handle value, const char* expected);
// Raises the built-in exception `type` with `message` as an nb::python_error.
[[noreturn]] void raise_builtin(PyObject* type, const std::string& message);

// SipHash-1-3 with both keys 0, the hash the module's value classes use so
// that a value hashes the same in every process. `python_hash` reads the
// result as a signed integer and replaces -1 (an error marker to the
// interpreter) by -2.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes) noexcept;
std::int64_t python_hash(std::span<const std::uint8_t> bytes) noexcept;

// --- implementation of the template -----------------------------------------

namespace detail {
// Restores a C++ exception that nanobind would translate as the matching
// Python exception, held by the returned python_error.
nb::python_error as_python_error(const std::exception& e);
}  // namespace detail

template <class F>
auto with_param_note(const char* param, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (nb::python_error& e) {
    add_param_note(e, param);
    throw;
  } catch (const nb::builtin_exception& e) {
    nb::python_error err = detail::as_python_error(e);
    add_param_note(err, param);
    throw err;
  }
}

}  // namespace vantrel_py::coerce
