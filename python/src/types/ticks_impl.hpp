#pragma once
// The one implementation of a tick class, its typed list and the list's
// iterator, instantiated once per tick record by the generated sources
// (python/ticks_generated_*.cpp), which also hold each record's descriptor
// `Py<T>`. Everything that does not depend on the record lives in ticks.cpp
// and works on a TickDesc.
//
// The classes are heap types of the module's kit (types/heap_type.hpp),
// built from type slots: construction, attribute getters, repr, mapping
// protocol, iteration; a list's repr and notebook table are drawn by the
// package's pure-Python renderer from what the list reports of itself.

#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "columns.hpp"
#include "module.hpp"
#include "runtime/arrow_handoff.hpp"
#include "types/compact_text.hpp"
#include "types/heap_type.hpp"
#include "types/text.hpp"
#include "types/ticks.hpp"
#include "zelko/types/tick.hpp"

namespace vantrel_py::ticks {

using heap_type::check_owner;
using heap_type::create_type;
using heap_type::dealloc;
using heap_type::make_instance;
using heap_type::Object;
using heap_type::raise;
using heap_type::report_foreign_drop;
using heap_type::require_type;
using heap_type::resolve_key;
using heap_type::Selection;
using heap_type::value_in;

namespace tk = vantrel::zelko::types::tick;

// How a column reads on the Python class. Optional kinds read as None.
enum class PyKind : std::uint8_t { I32, I64, F64, OptI32, OptF64, OptText, Text };

struct PyField {
  const char* name;    // the attribute and constructor keyword
  PyKind kind;
  std::uint8_t text;   // slot among the object's texts (Text, OptText)
  bool required;       // a keyword without default
  const char* annotation;  // the attribute's type as the stubs write it
  const char* arrow;       // the column's Arrow type, as the tick table names it
};

// A column as a list's display names it: a record column, or the list's
// own symbol column (no attribute).
struct DisplayColumn {
  const char* name;
  const char* attribute;  // nullptr: not a tick attribute
  const char* annotation;
  const char* arrow;
};

// A derived epoch-milliseconds attribute: `date` combined with a time of day.
struct PyStamp {
  const char* name;
  std::uint8_t time;   // field holding the Eastern milliseconds of day
  const char* doc;
};

struct TickDesc {
  const char* name;        // "QuoteTick"
  const char* qualname;    // "vantrel.QuoteTick", and the same for the list and iterator
  const char* list_qualname;
  const char* iter_qualname;
  const char* new_name;    // "QuoteTick.__new__()", as argument errors name it
  const char* list_name;   // "QuoteTickList"
  const char* list_new_name;
  const char* iter_name;   // "QuoteTickListIter"
  const char* unsendable;  // "vantrel::QuoteTickListIter"
  const char* doc;         // text signature, "--", description
  const char* list_doc;
  const char* iter_doc;
  std::span<const PyField> fields;
  std::span<const std::uint8_t> repr;  // fields the repr shows, in order
  std::span<const PyStamp> stamps;
  int date;                // field index of `date`, -1 when none
  int cancel;              // condition field of `is_cancelled`, -1 when none
  int cancel_lo, cancel_hi;
};

// Per record, generated: `desc`, the field and text counts, and the indexes
// of the contract tail's expiration and strike (-1 without a tail).
template <class T>
struct Py;

// Where each field of a tick object sits in its value bytes: 8-byte values
// first, then 16-byte texts, then 4-byte values, so every value is aligned
// and nothing pads between them. An I32 or OptI32 field takes 4 bytes (the
// constructor range-checks it), an I64, F64 or OptF64 field 8 and a text a
// CompactText: a trade object is 112 bytes instead of 200.
constexpr std::size_t width_of(PyKind k) noexcept {
  switch (k) {
    case PyKind::I32:
    case PyKind::OptI32: return 4;
    case PyKind::I64:
    case PyKind::F64:
    case PyKind::OptF64: return 8;
    case PyKind::OptText:
    case PyKind::Text: return sizeof(CompactText);
  }
  return 8;
}

constexpr bool is_text(PyKind k) noexcept { return k == PyKind::OptText || k == PyKind::Text; }

template <std::size_t N>
struct FieldLayout {
  std::array<std::uint16_t, N> at{};  // byte offset of field i
  std::size_t bytes = 0;              // of all values, a multiple of 4
};

template <std::size_t N>
constexpr FieldLayout<N> layout_of(std::span<const PyField> fields) {
  FieldLayout<N> out;
  std::size_t at = 0;
  for (const std::size_t width : {std::size_t{8}, sizeof(CompactText), std::size_t{4}}) {
    for (std::size_t i = 0; i < N; ++i) {
      if (width_of(fields[i].kind) != width) continue;
      out.at[i] = static_cast<std::uint16_t>(at);
      at += width;
    }
  }
  out.bytes = at;
  return out;
}

// The fields of one tick object, seen without its record type.
struct ValueRef {
  std::byte* data;         // the value bytes
  const std::uint16_t* at;  // indexed by field
};
struct ConstValueRef {
  std::uint64_t none;  // bit i set: field i is None
  const std::byte* data;
  const std::uint16_t* at;
};

constexpr std::uint64_t bit(std::size_t i) noexcept { return std::uint64_t{1} << i; }

// Field i of a value as its kind stores it.
inline std::int64_t int_field(const PyField& f, const std::byte* p) noexcept {
  if (f.kind == PyKind::I64) {
    std::int64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline double f64_field(const std::byte* p) noexcept {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline const CompactText& text_field(const std::byte* p) noexcept {
  return *std::launder(reinterpret_cast<const CompactText*>(p));
}
inline CompactText& text_field(std::byte* p) noexcept { return *std::launder(reinterpret_cast<CompactText*>(p)); }
inline void set_int_field(const PyField& f, std::byte* p, std::int64_t x) noexcept {
  if (f.kind == PyKind::I64) {
    std::memcpy(p, &x, sizeof x);
  } else {
    const auto v = static_cast<std::int32_t>(x);
    std::memcpy(p, &v, sizeof v);
  }
}

// What one tick object stores: its values packed by FieldLayout, and one
// None bit per field. All-zero is every field 0, 0.0 or the empty text.
template <class T>
struct TickValue {
  static constexpr std::size_t N = Py<T>::fields;
  static_assert(N <= 64, "one None bit per field");
  static constexpr FieldLayout<N> layout = layout_of<N>(Py<T>::desc.fields);
  using NoneBits = std::conditional_t<(N <= 32), std::uint32_t, std::uint64_t>;
  static constexpr auto text_offsets = [] {
    std::array<std::uint16_t, Py<T>::texts> out{};
    std::size_t k = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (is_text(Py<T>::desc.fields[i].kind)) out[k++] = layout.at[i];
    }
    return out;
  }();

  alignas(8) std::byte data[layout.bytes > 0 ? layout.bytes : 1];
  NoneBits none;

  TickValue() noexcept { std::memset(static_cast<void*>(this), 0, sizeof *this); }
  // Left unfilled for row_to_value, which writes every field and the None
  // bits: no zeroing pass before the row's own stores.
  struct Unfilled {};
  explicit TickValue(Unfilled) noexcept {}
  TickValue(TickValue&& other) noexcept {
    std::memcpy(static_cast<void*>(this), &other, sizeof *this);
    std::memset(static_cast<void*>(&other), 0, sizeof other);
  }
  TickValue& operator=(TickValue&&) = delete;
  ~TickValue() {
    for (const std::uint16_t at : text_offsets) text_field(data + at).release();
  }

  ValueRef ref() noexcept { return {data, layout.at.data()}; }
  ConstValueRef cref() const noexcept { return {none, data, layout.at.data()}; }
};

template <class T>
struct TickList {
  vantrel::columns::Ticks<T> ticks;
};

// Bound to the thread that made it: its cursor advances without a lock. It
// reads the rows of its list in place and holds the list alive; a list never
// changes its rows, so no copy is needed.
template <class T>
struct TickListIter {
  using Cursor = typename vantrel::columns::RowSegments<T>::const_iterator;
  nb::object list;
  Cursor cursor;
  Cursor end;
  std::thread::id owner = std::this_thread::get_id();

  TickListIter() = default;
  TickListIter(nb::object l, const vantrel::columns::RowSegments<T>& rows)
      : list(std::move(l)), cursor(rows.begin()), end(rows.end()) {}
  TickListIter(TickListIter&&) = default;
  TickListIter& operator=(TickListIter&&) = default;
  ~TickListIter();
};

// The class objects, set once at registration and kept for the process.
template <class T>
inline PyTypeObject* tick_type = nullptr;
template <class T>
inline PyTypeObject* list_type = nullptr;
template <class T>
inline PyTypeObject* iter_type = nullptr;

// ---- Record-independent pieces (ticks.cpp). They raise nb::python_error.

// Fills a zeroed value from the constructor's arguments; the None bits.
std::uint64_t parse_tick_arguments(const TickDesc& d, PyObject* args, PyObject* kwds, ValueRef out);
PyObject* field_to_python(const TickDesc& d, std::size_t i, ConstValueRef v);
PyObject* tick_repr(const TickDesc& d, ConstValueRef v);
PyObject* stamp_to_python(const TickDesc& d, std::size_t stamp, ConstValueRef v);
PyObject* cancelled_to_python(const TickDesc& d, ConstValueRef v);

// The list constructor's checks: None or "" is no right; else "C" or "P".
char32_t right_code(bool is_none, std::string_view text);
tk::CalendarStatus calendar_status(std::string_view text);

// The tick objects of a list constructor's `ticks` argument, checked to be
// instances of `tick`, in sequence order (empty when absent).
std::vector<nb::object> list_arguments(const TickDesc& d, PyTypeObject* tick, PyObject* args,
                                       PyObject* kwds);

// What a list shows of itself is rendered by the package's pure-Python
// display module (vantrel._display), imported on the first call: `function`
// of it called with the list. A new reference, or nullptr with the error set.
PyObject* call_display(const char* function, PyObject* list);

// The repr the display module draws, or, where that module cannot be
// imported (a copy of the module without its package folder), the plain
// `Name(N rows)`: a repr stays readable, in a debugger or a log line too.
PyObject* list_repr_or_plain(PyObject* list, const char* list_name, std::size_t len);

// The notebook table the display module draws, or None where that module
// cannot be imported: Jupyter then shows the repr instead of a formatter's
// traceback.
PyObject* list_html_or_none(PyObject* list);

// The distinct non-empty symbols of a list, in the order they first appear:
// the first few kept, all of them counted.
class SymbolTally {
 public:
  explicit SymbolTally(std::size_t keep) : keep_(keep) {}
  void add(std::string_view symbol);
  std::size_t count() const noexcept { return seen_.size(); }
  std::span<const std::string_view> first() const noexcept { return first_; }

 private:
  std::size_t keep_;
  std::string_view last_;
  bool any_ = false;
  std::unordered_set<std::string_view> seen_;
  std::vector<std::string_view> first_;
};

// One row a display shows: its index, a new tick object of it, and the
// list's symbol of it (nullptr when the list carries none).
struct DisplayRow {
  std::size_t index;
  nb::object tick;
  const std::string* symbol;
};

// The parts vantrel._display renders, as a dict: "columns", a tuple of
// (name, attribute or None, annotation, Arrow type) of what the list carries,
// its symbol column first when it has one (the columns of its Arrow export);
// "symbols", ((text, quoted text), ...) of the first distinct symbols;
// "symbol_count"; "rows", ((index, tick, symbol or None), ...); "date" and
// "time", the attributes of the rows' date and time of day that the list
// carries (None when it does not).
PyObject* display_parts(const TickDesc& d, std::span<const std::string_view> columns,
                        const vantrel::columns::ColumnPresence& presence, bool list_symbol,
                        std::span<DisplayRow> rows, const SymbolTally& symbols);

// The rows a display shows of `n`: the first and last `edge`, all when they
// overlap.
std::vector<std::size_t> display_row_indexes(std::size_t n, std::size_t edge);

extern const char* const kReprHtmlDoc;
extern const char* const kDisplayPartsDoc;

extern const char* const kToListDoc;
extern const char* const kToArrowDoc;
extern const char* const kToPandasDoc;
extern const char* const kToPolarsDoc;
extern const char* const kCancelledDoc;

// ---- Row <-> object. Fields correspond by position: the Python attribute
// order is the record's column order.

// Flattened: the per-field steps inline into one straight copy per record,
// each store at its constant offset. Every field is written (0 or the empty
// text under a None bit), so `out` may be unfilled. Every text slot is
// emptied before the first text is copied: when a copy throws
// (std::bad_alloc), `out` holds valid texts for its destructor.
template <class T>
[[gnu::flatten]] void row_to_value(const T& row, TickValue<T>& out) {
  constexpr auto& fields = Py<T>::desc.fields;
  constexpr auto& at = TickValue<T>::layout.at;
  for (const std::uint16_t text : TickValue<T>::text_offsets) std::memset(out.data + text, 0, sizeof(CompactText));
  std::uint64_t none = 0;
  std::size_t i = 0;
  tk::for_each_field<T>([&](const auto& fd) {
    using M = typename std::decay_t<decltype(fd)>::Member;
    const M& x = row.*(fd.ptr);
    std::byte* p = out.data + at[i];
    if constexpr (std::is_same_v<M, std::int32_t> || std::is_same_v<M, std::int64_t>) {
      set_int_field(fields[i], p, x);
    } else if constexpr (std::is_same_v<M, double>) {
      std::memcpy(p, &x, sizeof x);
    } else if constexpr (std::is_same_v<M, tk::OptionalI32>) {
      set_int_field(fields[i], p, x.present ? x.value : 0);
      if (!x.present) none |= bit(i);
    } else if constexpr (std::is_same_v<M, char32_t>) {
      if (x != 0 && x < 0x80) {
        const char c = static_cast<char>(x);
        text_field(p).assign(std::string_view(&c, 1));
      } else if (x != 0) {
        std::string utf8;
        append_utf8(utf8, x);
        text_field(p).assign(utf8);
      } else if (fields[i].kind == PyKind::OptText) {
        none |= bit(i);
      }
    } else if constexpr (std::is_same_v<M, tk::CalendarStatus>) {
      text_field(p).assign(tk::calendar_status_text(x));
    } else {
      static_assert(std::is_same_v<M, std::string>);
      text_field(p).assign(x);
    }
    ++i;
  });
  if constexpr (Py<T>::expiration >= 0) {
    // The strike's presence follows the expiration, not its own value.
    if (row.expiration == 0) none |= bit(Py<T>::expiration) | bit(Py<T>::strike);
  }
  out.none = static_cast<typename TickValue<T>::NoneBits>(none);
}

template <class T>
[[gnu::flatten]] void value_to_row(const TickValue<T>& in, T& row) {
  constexpr auto& fields = Py<T>::desc.fields;
  constexpr auto& at = TickValue<T>::layout.at;
  std::size_t i = 0;
  tk::for_each_field<T>([&](const auto& fd) {
    using M = typename std::decay_t<decltype(fd)>::Member;
    M& x = row.*(fd.ptr);
    const bool none = (in.none & bit(i)) != 0;
    const std::byte* p = in.data + at[i];
    if constexpr (std::is_same_v<M, std::int32_t>) {
      x = none ? 0 : static_cast<std::int32_t>(int_field(fields[i], p));
    } else if constexpr (std::is_same_v<M, std::int64_t>) {
      x = int_field(fields[i], p);
    } else if constexpr (std::is_same_v<M, double>) {
      x = none ? 0.0 : f64_field(p);
    } else if constexpr (std::is_same_v<M, tk::OptionalI32>) {
      x = none ? tk::OptionalI32{} : tk::OptionalI32::some(static_cast<std::int32_t>(int_field(fields[i], p)));
    } else if constexpr (std::is_same_v<M, char32_t>) {
      x = right_code(none, text_field(p).view());
    } else if constexpr (std::is_same_v<M, tk::CalendarStatus>) {
      x = calendar_status(text_field(p).view());
    } else {
      static_assert(std::is_same_v<M, std::string>);
      x = text_field(p).view();
    }
    ++i;
  });
}

// ---- Tick class slots.

template <class T>
TickValue<T>& value_of(PyObject* self) {
  return value_in<TickValue<T>>(self);
}

template <class T>
PyObject* tick_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  try {
    // Filled in place: the object is complete (if partly filled) at every
    // step, so a failure releases it normally.
    nb::object o = make_instance<TickValue<T>>(type);
    TickValue<T>& value = value_of<T>(o.ptr());
    value.none = static_cast<typename TickValue<T>::NoneBits>(parse_tick_arguments(Py<T>::desc, args, kwds, value.ref()));
    return o.release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// Construction is complete in __new__; __init__ accepts what __new__ took.
inline int accept_init(PyObject*, PyObject*, PyObject*) { return 0; }

template <class T>
PyObject* tick_get_field(PyObject* self, void* closure) {
  return field_to_python(Py<T>::desc, reinterpret_cast<std::uintptr_t>(closure), value_of<T>(self).cref());
}

template <class T>
PyObject* tick_get_stamp(PyObject* self, void* closure) {
  return stamp_to_python(Py<T>::desc, reinterpret_cast<std::uintptr_t>(closure), value_of<T>(self).cref());
}

template <class T>
PyObject* tick_get_cancelled(PyObject* self, void*) {
  return cancelled_to_python(Py<T>::desc, value_of<T>(self).cref());
}

template <class T>
PyObject* tick_repr_slot(PyObject* self) {
  return tick_repr(Py<T>::desc, value_of<T>(self).cref());
}

}  // namespace vantrel_py::ticks

namespace vantrel_py {

namespace ticks {

// A new tick object of `type` (the class of T) holding `row`; nullptr with
// the Python error set when it cannot be made. Only a text past 15 bytes
// allocates beyond the object; its failure is a MemoryError.
template <class T>
[[gnu::flatten]] inline PyObject* new_tick(PyTypeObject* type, const T& row) noexcept {
  PyObject* o = PyObject_New(PyObject, type);
  if (o == nullptr) return nullptr;
  static_assert(std::is_nothrow_default_constructible_v<TickValue<T>>);
  auto* value = new (&reinterpret_cast<Object<TickValue<T>>*>(o)->value)
      TickValue<T>(typename TickValue<T>::Unfilled{});
  try {
    row_to_value(row, *value);
  } catch (...) {
    Py_DECREF(o);
    PyErr_NoMemory();
    return nullptr;
  }
  return o;
}

// A new list of one tick object per row, the class looked up once; nullptr
// with the Python error set.
template <class T>
PyObject* new_tick_pylist(const vantrel::columns::RowSegments<T>& rows) noexcept {
  PyTypeObject* type = tick_type<T>;
  if (type == nullptr) {
    PyErr_Format(PyExc_RuntimeError, "vantrel: class %s is not registered", Py<T>::desc.name);
    return nullptr;
  }
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
  if (list == nullptr) return nullptr;
  constexpr std::size_t kAhead = 8;  // rows fetched ahead of the one read
  Py_ssize_t at = 0;
  for (std::size_t k = 0; k < rows.run_count(); ++k) {
    const std::span<const T> run = rows.run(k);
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (i + kAhead < run.size()) {
        const auto* ahead = reinterpret_cast<const char*>(&run[i + kAhead]);
        for (std::size_t b = 0; b < sizeof(T); b += 64) __builtin_prefetch(ahead + b);
      }
      PyObject* o = new_tick(type, run[i]);
      if (o == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SetItem(list, at++, o);
    }
  }
  return list;
}

}  // namespace ticks

template <class T>
nb::object make_tick_object(const T& row) {
  using namespace ticks;
  PyTypeObject* type = require_type(tick_type<T>, Py<T>::desc.name);
  PyObject* o = new_tick(type, row);
  if (o == nullptr) throw nb::python_error();
  return nb::steal(o);
}

}  // namespace vantrel_py

namespace vantrel_py::ticks {

// ---- List class slots.

template <class T>
const TickList<T>& list_of(PyObject* self) {
  return value_in<TickList<T>>(self);
}

template <class T>
PyObject* list_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  try {
    const TickDesc& d = Py<T>::desc;
    std::vector<nb::object> objects =
        list_arguments(d, require_type(tick_type<T>, d.name), args, kwds);
    std::vector<T> rows(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) value_to_row(value_of<T>(objects[i].ptr()), rows[i]);
    objects.clear();
    vantrel::columns::Ticks<T> ticks;
    ticks.rows = std::move(rows);
    ticks.presence = vantrel::columns::WireColumns<T>::all_columns();
    return make_instance(type, TickList<T>{std::move(ticks)}).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class T>
Py_ssize_t list_len(PyObject* self) {
  return static_cast<Py_ssize_t>(list_of<T>(self).ticks.rows.size());
}

template <class T>
int list_bool(PyObject* self) {
  return list_of<T>(self).ticks.rows.empty() ? 0 : 1;
}

template <class T>
PyObject* list_getitem(PyObject* self, PyObject* key) {
  try {
    const auto& ticks = list_of<T>(self).ticks;
    const std::size_t len = ticks.rows.size();
    Selection sel;
    std::size_t index = 0;
    if (!resolve_key(Py<T>::desc.list_name, key, len, sel, index)) {
      return make_tick_object(ticks.rows[index]).release().ptr();
    }
    std::vector<T> rows;
    rows.reserve(static_cast<std::size_t>(sel.count));
    for (Py_ssize_t k = 0, at = sel.start; k < sel.count; ++k, at += sel.step) {
      rows.push_back(ticks.rows[static_cast<std::size_t>(at)]);
    }
    vantrel::columns::Ticks<T> out;
    out.rows = std::move(rows);
    out.presence.columns = ticks.presence.columns;
    out.presence.common_symbol = ticks.presence.common_symbol;
    if (ticks.presence.symbols) {
      const auto& symbols = *ticks.presence.symbols;
      std::vector<std::string> picked;
      picked.reserve(static_cast<std::size_t>(sel.count));
      for (Py_ssize_t k = 0, at = sel.start; k < sel.count; ++k, at += sel.step) {
        // A symbol list shorter than the rows is never made; keep slicing
        // safe should one appear.
        picked.push_back(static_cast<std::size_t>(at) < symbols.size() ? symbols[static_cast<std::size_t>(at)]
                                                                       : std::string());
      }
      out.presence = std::move(out.presence).with_symbols(std::move(picked));
    }
    return make_instance(Py_TYPE(self), TickList<T>{std::move(out)}).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class T>
PyObject* list_iter(PyObject* self) {
  try {
    PyTypeObject* type = require_type(iter_type<T>, Py<T>::desc.iter_name);
    return make_instance(type, TickListIter<T>(nb::borrow(self), list_of<T>(self).ticks.rows)).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class T>
PyObject* list_repr_slot(PyObject* self) {
  return list_repr_or_plain(self, Py<T>::desc.list_name, list_of<T>(self).ticks.rows.size());
}

template <class T>
PyObject* list_repr_html(PyObject* self, PyObject*) {
  return list_html_or_none(self);
}

// A record that holds its own symbol (OptionContract) has no list symbol:
// its distinct symbols are those of its rows.
template <class T>
concept OwnSymbol = requires(const T& row) {
  { row.symbol } -> std::convertible_to<std::string_view>;
};

template <class T>
PyObject* list_display_parts(PyObject* self, PyObject* args) {
  try {
    Py_ssize_t edge = 0, keep = 0;
    if (!PyArg_ParseTuple(args, "nn:_display_parts", &edge, &keep)) return nullptr;
    const auto& ticks = list_of<T>(self).ticks;
    const auto& presence = ticks.presence;
    SymbolTally symbols(static_cast<std::size_t>(std::max<Py_ssize_t>(keep, 0)));
    // The rule of the Arrow export: a list symbol is shown beside rows that
    // do not hold one, per row or shared.
    bool list_symbol = false;
    if constexpr (OwnSymbol<T>) {
      for (const T& row : ticks.rows) symbols.add(row.symbol);
    } else if (presence.symbols) {
      list_symbol = true;
      // Only the rows' own: a longer symbol list is never made either.
      const std::size_t n = std::min(presence.symbols->size(), ticks.rows.size());
      for (std::size_t i = 0; i < n; ++i) symbols.add((*presence.symbols)[i]);
    } else if (presence.common_symbol) {
      list_symbol = true;
      symbols.add(*presence.common_symbol);
    }
    std::vector<DisplayRow> rows;
    for (const std::size_t i :
         display_row_indexes(ticks.rows.size(), static_cast<std::size_t>(std::max<Py_ssize_t>(edge, 0)))) {
      const std::string* symbol = nullptr;
      if (list_symbol && presence.symbols) {
        // A symbol list shorter than the rows is never made; should one
        // appear, its rows past it show no symbol.
        static const std::string kNone;
        symbol = i < presence.symbols->size() ? &(*presence.symbols)[i] : &kNone;
      } else if (list_symbol) {
        symbol = &*presence.common_symbol;
      }
      rows.push_back({i, make_tick_object(ticks.rows[i]), symbol});
    }
    const auto& columns = tk::TickTraits<T>::columns;
    return display_parts(Py<T>::desc, std::span<const std::string_view>(columns.data(), columns.size()), presence,
                         list_symbol, rows, symbols);
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class T>
PyObject* list_to_list(PyObject* self, PyObject*) {
  return new_tick_pylist(list_of<T>(self).ticks.rows);
}

// The Arrow terminals. The rows and presence are only read; the caller's
// reference keeps the list alive while the batch is built without the lock.
template <class T>
nb::object list_table(PyObject* self) {
  const auto& ticks = list_of<T>(self).ticks;
  return arrow_handoff::tick_rows_to_arrow_table_projected<T>(ticks.rows, ticks.presence);
}

template <class T>
PyObject* list_to_arrow(PyObject* self, PyObject*) {
  try {
    return list_table<T>(self).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class T>
PyObject* list_to_pandas(PyObject* self, PyObject*) {
  try {
    return arrow_handoff::pyarrow_table_to_pandas(list_table<T>(self)).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class T>
PyObject* list_to_polars(PyObject* self, PyObject*) {
  try {
    return arrow_handoff::pyarrow_table_to_polars(list_table<T>(self)).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// ---- Iterator class slots.

template <class T>
TickListIter<T>::~TickListIter() {
  if (owner != std::this_thread::get_id()) report_foreign_drop(Py<T>::desc.unsendable);
}

template <class T>
PyObject* iter_self(PyObject* self) {
  try {
    check_owner(value_in<TickListIter<T>>(self).owner, Py<T>::desc.unsendable);
    return Py_NewRef(self);
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class T>
PyObject* iter_next(PyObject* self) {
  try {
    auto& it = value_in<TickListIter<T>>(self);
    check_owner(it.owner, Py<T>::desc.unsendable);
    if (it.cursor == it.end) return nullptr;  // StopIteration
    return make_tick_object(*it.cursor++).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// ---- Registration: the tick class, its list class and the list's iterator
// class, each added to the module under its name.

template <class T>
void register_tick_type(nb::module_ m) {
  const TickDesc& d = Py<T>::desc;

  if (tick_type<T> == nullptr) {
    // Kept for the process: the class object points into this table.
    static std::vector<PyGetSetDef> getset = [&] {
      std::vector<PyGetSetDef> g;
      for (std::size_t i = 0; i < d.fields.size(); ++i) {
        g.push_back({d.fields[i].name, &tick_get_field<T>, nullptr, nullptr,
                     reinterpret_cast<void*>(static_cast<std::uintptr_t>(i))});
      }
      for (std::size_t i = 0; i < d.stamps.size(); ++i) {
        g.push_back({d.stamps[i].name, &tick_get_stamp<T>, nullptr, d.stamps[i].doc,
                     reinterpret_cast<void*>(static_cast<std::uintptr_t>(i))});
      }
      if (d.cancel >= 0) {
        g.push_back({"is_cancelled", &tick_get_cancelled<T>, nullptr, kCancelledDoc, nullptr});
      }
      g.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
      return g;
    }();
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(d.doc)},
        {Py_tp_new, reinterpret_cast<void*>(&tick_new<T>)},
        {Py_tp_init, reinterpret_cast<void*>(&accept_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<TickValue<T>>)},
        {Py_tp_repr, reinterpret_cast<void*>(&tick_repr_slot<T>)},
        {Py_tp_getset, getset.data()},
        {0, nullptr}};
    tick_type<T> = create_type(d.qualname, sizeof(Object<TickValue<T>>), true, slots);
  }
  add(m, d.name, reinterpret_cast<PyObject*>(tick_type<T>));

  if (list_type<T> == nullptr) {
    static PyMethodDef methods[] = {
        {"to_list", &list_to_list<T>, METH_NOARGS, kToListDoc},
        {"to_arrow", &list_to_arrow<T>, METH_NOARGS, kToArrowDoc},
        {"to_pandas", &list_to_pandas<T>, METH_NOARGS, kToPandasDoc},
        {"to_polars", &list_to_polars<T>, METH_NOARGS, kToPolarsDoc},
        {"_repr_html_", &list_repr_html<T>, METH_NOARGS, kReprHtmlDoc},
        {"_display_parts", &list_display_parts<T>, METH_VARARGS, kDisplayPartsDoc},
        {nullptr, nullptr, 0, nullptr}};
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(d.list_doc)},
        {Py_tp_new, reinterpret_cast<void*>(&list_new<T>)},
        {Py_tp_init, reinterpret_cast<void*>(&accept_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<TickList<T>>)},
        {Py_tp_repr, reinterpret_cast<void*>(&list_repr_slot<T>)},
        {Py_mp_length, reinterpret_cast<void*>(&list_len<T>)},
        {Py_mp_subscript, reinterpret_cast<void*>(&list_getitem<T>)},
        {Py_nb_bool, reinterpret_cast<void*>(&list_bool<T>)},
        {Py_tp_iter, reinterpret_cast<void*>(&list_iter<T>)},
        {Py_tp_methods, methods},
        {0, nullptr}};
    list_type<T> = create_type(d.list_qualname, sizeof(Object<TickList<T>>), true, slots);
  }
  add(m, d.list_name, reinterpret_cast<PyObject*>(list_type<T>));

  if (iter_type<T> == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(d.iter_doc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<TickListIter<T>>)},
        {Py_tp_iter, reinterpret_cast<void*>(&iter_self<T>)},
        {Py_tp_iternext, reinterpret_cast<void*>(&iter_next<T>)},
        {0, nullptr}};
    iter_type<T> = create_type(d.iter_qualname, sizeof(Object<TickListIter<T>>), false, slots);
  }
  add(m, d.iter_name, reinterpret_cast<PyObject*>(iter_type<T>));
}

}  // namespace vantrel_py::ticks

namespace vantrel_py {

template <class T>
nb::object make_tick_list(vantrel::columns::Ticks<T>&& ticks) {
  using namespace ticks;
  PyTypeObject* type = require_type(list_type<T>, Py<T>::desc.list_name);
  return make_instance(type, TickList<T>{std::move(ticks)});
}

template <class T>
nb::object make_tick_pylist(vantrel::columns::RowSegments<T>&& rows) {
  const vantrel::columns::RowSegments<T> taken = std::move(rows);
  nb::object out = nb::steal(ticks::new_tick_pylist(taken));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

}  // namespace vantrel_py
