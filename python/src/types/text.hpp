#pragma once
// C++ text as Python str, and the texts of reprs.

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace vantrel_py {

namespace nb = nanobind;

inline nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

// A new reference, bytes that are not UTF-8 replaced (U+FFFD); nullptr with
// the Python error set when the str cannot be made.
inline PyObject* text_to_python(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Appends the UTF-8 form of `c`; U+FFFD beyond the last code point.
void append_utf8(std::string& out, char32_t c);
// The repr form of text shared by every class of the module: in double
// quotes with backslash escapes, escaping also what prints nothing. A
// double's is util::shortest_decimal.
void append_quoted(std::string& out, std::string_view s);

}  // namespace vantrel_py
