#pragma once
// StringList: the typed list of texts the list endpoints return, with the
// list protocol and Arrow terminals of the tick lists, and its iterator.
//
// Both functions need the interpreter lock and raise nb::python_error when
// an object cannot be made.

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace vantrel_py {

namespace nb = nanobind;

// A StringList of texts whose Arrow exports name their one column `column`
// ("symbol", "date", "expiration" or "strike").
nb::object make_string_list(std::vector<std::string>&& values, std::string column);

// Adds StringList and StringListIter to the module, in that order (after the
// tick classes). The class objects are made once per process.
void register_string_list(nb::module_ m);

}  // namespace vantrel_py
