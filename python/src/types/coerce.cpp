// Argument converters: str / enum values, dates, times of day and symbol
// lists from their Python forms. The `str` case is tested first everywhere,
// so the common call is one type check and one copy.

#include "types/coerce.hpp"

#include <nanobind/stl/string.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zelko/time.hpp"

namespace vantrel_py::coerce {

namespace {

// The last instant of 2100-12-31 UTC; an instant before 1970 reads as a huge
// unsigned number, so one comparison bounds both ends.
constexpr std::uint64_t kLastSupportedMs = 4'133'980'799'999ULL;

constexpr const char* kTimeWithZone =
    "a time with a tzinfo has no date to place it in Eastern Time; pass a naive Eastern wall-clock time or an "
    "aware datetime";

std::string str_or_mismatch(nb::handle value) {
  if (!nb::isinstance<nb::str>(value)) raise_type_mismatch(value, "str");
  return utf8_of(value);
}

std::string call_strftime(nb::handle obj, const char* format) {
  // A missing strftime raises the interpreter's own AttributeError.
  nb::object result = obj.attr("strftime")(format);
  return str_or_mismatch(result);
}

long long read_long_long(nb::handle u, const char* attr) {
  nb::object v = u.attr(attr);
  const long long out = PyLong_AsLongLong(v.ptr());
  if (out == -1 && PyErr_Occurred() != nullptr) throw nb::python_error();
  return out;
}

std::int32_t read_i32(nb::handle u, const char* attr) {
  const long long v = read_long_long(u, attr);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    raise_builtin(PyExc_OverflowError, "Python int too large to convert to C int");
  return static_cast<std::int32_t>(v);
}

std::uint32_t read_u32(nb::handle u, const char* attr) {
  const long long v = read_long_long(u, attr);
  if (v < 0) raise_builtin(PyExc_OverflowError, "can't convert negative int to unsigned");
  if (static_cast<unsigned long long>(v) > std::numeric_limits<std::uint32_t>::max())
    raise_builtin(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
  return static_cast<std::uint32_t>(v);
}

void append_padded(std::string& out, std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

bool all_ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::string builtin_type_name(nb::handle value) {
  nb::object name = nb::steal(PyObject_GetAttrString(value.type().ptr(), "__name__"));
  if (!name.is_valid() || !nb::isinstance<nb::str>(name)) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

std::string utf8_of(nb::handle s) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  if (data == nullptr) throw nb::python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

std::string type_name_of(nb::handle value) { return nb::cast<std::string>(nb::type_name(value.type())); }

[[noreturn]] void wrong_type(const char* method, const char* name, const char* expected, nb::handle value) {
  throw nb::type_error(
      fmt::format("{}() argument '{}' must be {}, not {}", method, name, expected, type_name_of(value)).c_str());
}

[[noreturn]] void raise_builtin(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

[[noreturn]] void raise_type_mismatch(nb::handle value, const char* expected) {
  raise_builtin(PyExc_TypeError, "'" + builtin_type_name(value) + "' object cannot be converted to '" + expected + "'");
}

void add_param_note(nb::python_error& e, const char* param) noexcept {
  if (!e.value().is_valid()) return;
  try {
    nb::handle exc = e.value();
    if (!nb::hasattr(exc, "add_note")) return;
    exc.attr("add_note")(nb::str(("while processing '" + std::string(param) + "'").c_str()));
  } catch (nb::python_error& ignored) {
    // A note that cannot be attached must not replace the real error.
  } catch (...) {
  }
}

namespace detail {
nb::python_error as_python_error(const std::exception& e) {
  PyObject* type = PyExc_RuntimeError;
  if (const auto* b = dynamic_cast<const nb::builtin_exception*>(&e)) {
    switch (b->type()) {
      case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
      case nb::exception_type::index_error: type = PyExc_IndexError; break;
      case nb::exception_type::key_error: type = PyExc_KeyError; break;
      case nb::exception_type::value_error: type = PyExc_ValueError; break;
      case nb::exception_type::type_error: type = PyExc_TypeError; break;
      case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
      case nb::exception_type::import_error: type = PyExc_ImportError; break;
      case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
      case nb::exception_type::next_overload: type = PyExc_TypeError; break;
      case nb::exception_type::runtime_error: type = PyExc_RuntimeError; break;
    }
  }
  PyErr_SetString(type, e.what());
  return nb::python_error();
}
}  // namespace detail

PyStringArg PyStringArg::from(nb::handle obj) {
  if (nb::isinstance<nb::str>(obj)) return {utf8_of(obj)};
  nb::object value = nb::steal(PyObject_GetAttrString(obj.ptr(), "value"));
  if (!value.is_valid()) {
    // Whatever reading `value` raised, the caller passed neither form.
    PyErr_Clear();
    raise_builtin(PyExc_TypeError, "expected str or enum value");
  }
  return {str_or_mismatch(value)};
}

std::optional<std::pair<std::int32_t, std::int32_t>> aware_to_eastern(nb::handle obj) {
  nb::object tzinfo = nb::steal(PyObject_GetAttrString(obj.ptr(), "tzinfo"));
  if (!tzinfo.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (tzinfo.is_none()) return std::nullopt;

  nb::object date_attr = nb::steal(PyObject_GetAttrString(obj.ptr(), "date"));
  if (!date_attr.is_valid()) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    raise_builtin(PyExc_ValueError, kTimeWithZone);
  }

  nb::object offset = obj.attr("utcoffset")();
  if (offset.is_none()) return std::nullopt;

  nb::object utc = nb::module_::import_("datetime").attr("timezone").attr("utc");
  nb::object u = obj.attr("astimezone")(utc);

  const std::int32_t year = read_i32(u, "year");
  const std::uint32_t month = read_u32(u, "month");
  const std::uint32_t day = read_u32(u, "day");
  const long long hour = read_long_long(u, "hour");
  const long long minute = read_long_long(u, "minute");
  const long long second = read_long_long(u, "second");
  const long long microsecond = read_long_long(u, "microsecond");

  // Unsigned arithmetic: odd objects may report any integers, and the range
  // check below must see a wrapped value rather than signed overflow.
  const auto days = static_cast<std::uint64_t>(vantrel::zelko::time::civil_to_epoch_days(year, month, day));
  const std::uint64_t seconds_of_day = static_cast<std::uint64_t>(hour) * 3600U +
                                       static_cast<std::uint64_t>(minute) * 60U + static_cast<std::uint64_t>(second);
  const std::uint64_t ms = days * 86'400'000ULL + seconds_of_day * 1000U +
                           static_cast<std::uint64_t>(static_cast<long long>(microsecond / 1000));
  if (ms > kLastSupportedMs) {
    nb::str shown = nb::repr(obj);
    raise_builtin(PyExc_ValueError, utf8_of(shown) + " is outside the supported date range");
  }
  return std::pair{vantrel::zelko::time::timestamp_to_date(ms), vantrel::zelko::time::timestamp_to_ms_of_day(ms)};
}

PyDateArg PyDateArg::from(nb::handle obj) {
  if (nb::isinstance<nb::str>(obj)) return {utf8_of(obj)};
  if (auto eastern = aware_to_eastern(obj)) return {std::to_string(eastern->first)};
  return {call_strftime(obj, "%Y%m%d")};
}

PyTimeArg PyTimeArg::from(nb::handle obj) {
  if (nb::isinstance<nb::str>(obj)) return {utf8_of(obj)};
  if (auto eastern = aware_to_eastern(obj)) {
    const std::int64_t ms = eastern->second;
    std::string out;
    out.reserve(12);
    append_padded(out, ms / 3'600'000, 2);
    out += ':';
    append_padded(out, (ms / 60'000) % 60, 2);
    out += ':';
    append_padded(out, (ms / 1'000) % 60, 2);
    out += '.';
    append_padded(out, ms % 1'000, 3);
    return {std::move(out)};
  }
  std::string s = call_strftime(obj, "%H:%M:%S.%f");
  const auto dot = s.find('.');
  if (dot != std::string::npos) {
    const std::string_view fraction = std::string_view(s).substr(dot + 1);
    if (fraction.size() >= 3 && all_ascii_digits(fraction)) s.resize(dot + 4);
  }
  return {std::move(s)};
}

PySymbols PySymbols::from(nb::handle obj) {
  if (nb::isinstance<nb::str>(obj)) return {{utf8_of(obj)}};
  bool sequence = PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr());
  if (!sequence) {
    nb::object abc = nb::module_::import_("collections.abc").attr("Sequence");
    const int is = PyObject_IsInstance(obj.ptr(), abc.ptr());
    if (is < 0) throw nb::python_error();
    sequence = is == 1;
  }
  if (!sequence) raise_type_mismatch(obj, "Sequence");
  PySymbols out;
  nb::object it = nb::steal(PyObject_GetIter(obj.ptr()));
  if (!it.is_valid()) throw nb::python_error();
  while (true) {
    nb::object item = nb::steal(PyIter_Next(it.ptr()));
    if (!item.is_valid()) {
      if (PyErr_Occurred() != nullptr) throw nb::python_error();
      break;
    }
    out.values.push_back(str_or_mismatch(item));
  }
  return out;
}

PyStringArg PyStringArg::extract(nb::handle obj, const char* param) {
  return with_param_note(param, [&] { return from(obj); });
}
PyDateArg PyDateArg::extract(nb::handle obj, const char* param) {
  return with_param_note(param, [&] { return from(obj); });
}
PyTimeArg PyTimeArg::extract(nb::handle obj, const char* param) {
  return with_param_note(param, [&] { return from(obj); });
}
PySymbols PySymbols::extract(nb::handle obj, const char* param) {
  return with_param_note(param, [&] { return from(obj); });
}

std::string string_arg(nb::handle value, const char* param) { return PyStringArg::extract(value, param).value; }
std::string date_arg(nb::handle value, const char* param) { return PyDateArg::extract(value, param).value; }
std::string time_arg(nb::handle value, const char* param) { return PyTimeArg::extract(value, param).value; }
std::vector<std::string> symbols_arg(nb::handle value, const char* param) {
  return PySymbols::extract(value, param).values;
}
std::string str_arg(nb::handle value, const char* param) {
  return with_param_note(param, [&] { return str_or_mismatch(value); });
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) noexcept {
  SipState s;
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(bytes[i + b]) << (8 * b);
    s.compress(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t b = 0; i + b < n; ++b) last |= static_cast<std::uint64_t>(bytes[i + b]) << (8 * b);
  s.compress(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::int64_t python_hash(std::span<const std::uint8_t> bytes) noexcept {
  const auto h = static_cast<std::int64_t>(siphash13(bytes));
  return h == -1 ? -2 : h;
}

}  // namespace vantrel_py::coerce
