#pragma once
// The tick classes, their typed lists and the converters from core rows.
//
// Every function here needs the interpreter lock and raises nb::python_error
// (the interpreter's exception, for example MemoryError) when an object
// cannot be made; none of them fails on the data itself.

#include <nanobind/nanobind.h>

#include <utility>
#include <vector>

#include "columns.hpp"
#include "zelko/types/tick.hpp"

namespace vantrel_py {

namespace nb = nanobind;

// One tick object made from one core row (the row rules: an absent optional
// column gives None, an expiration of 0 gives no contract). T is any of the
// 23 tick records.
template <class T>
nb::object make_tick_object(const T& row);

// Hands the rows to a new <Tick>List: the rows are moved, not copied, and the
// presence (column names, per-row symbols, single symbol) is kept with them.
template <class T>
nb::object make_tick_list(vantrel::columns::Ticks<T>&& ticks);

// A plain Python list holding one new tick object per row, in row order (the
// chunks handed to stream handlers, the option snapshot and calendar views).
template <class T>
nb::object make_tick_pylist(vantrel::columns::RowSegments<T>&& rows);

template <class T>
nb::object make_tick_pylist(std::vector<T>&& rows) {
  return make_tick_pylist<T>(vantrel::columns::RowSegments<T>(std::move(rows)));
}

// The same, for a whole result: its presence and symbols are dropped.
template <class T>
nb::object make_tick_pylist(vantrel::columns::Ticks<T>&& ticks) {
  return make_tick_pylist<T>(std::move(ticks.rows));
}

// Every template above exists for the 23 records of zelko::types::tick and no
// other (explicit instantiations in the generated sources).

}  // namespace vantrel_py
