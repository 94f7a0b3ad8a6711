#pragma once
// C++ text as Python str.

#include <nanobind/nanobind.h>

#include <string_view>

namespace vantrel_py {

namespace nb = nanobind;

inline nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

// A new reference, bytes that are not UTF-8 replaced (U+FFFD); nullptr with
// the Python error set when the str cannot be made.
inline PyObject* text_to_python(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

}  // namespace vantrel_py
